// Kernel services of the platform: pool, lists, spin locks and IRQL, dispatcher objects
// (events, semaphores, threads), interlocked counters, handles, the one clock, DbgPrint.
//
// Structures that drivers embed in zero-filled extensions (KSPIN_LOCK, KEVENT, KSEMAPHORE,
// LIST_ENTRY) are plain data: they work after their KeInitializeXxx call on zeroed memory and
// own nothing, so there is nothing to destroy.
//
// The sections marked "test and tool controls" are not platform calls: they let the tests and
// the tool observe the platform (pool accounting, the clock, faults) and inject failures.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/ntstatus.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------------------------
// Basic kernel types
// ---------------------------------------------------------------------------------------------

using CCHAR = CHAR;
using CSHORT = SHORT;
using PCHAR = CHAR*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PHANDLE = HANDLE*;
using PBOOLEAN = BOOLEAN*;
using PKIRQL = KIRQL*;
using PLARGE_INTEGER = LARGE_INTEGER*;
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using ACCESS_MASK = ULONG;

enum KPROCESSOR_MODE : CHAR { KernelMode = 0, UserMode = 1 };
enum KWAIT_REASON { Executive = 0 };

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

inline constexpr KPRIORITY LOW_PRIORITY = 0;
inline constexpr KPRIORITY NORMAL_PRIORITY = 8;  // what a new system thread starts with
inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
inline constexpr KPRIORITY HIGH_PRIORITY = 31;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;

inline constexpr CCHAR IO_NO_INCREMENT = 0;

// ---------------------------------------------------------------------------------------------
// Memory: pool and Rtl helpers
// ---------------------------------------------------------------------------------------------

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Pool tag from its four characters as they read in a pool dump ("VSKC"): the first character
// is the lowest byte.
constexpr ULONG MakePoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Allocates `bytes` from the pool under `tag`. Never blocks; returns nullptr when out of memory
// or when an injected fault hits. The memory is NOT zeroed (it is filled with 0xCD). PagedPool
// at DISPATCH_LEVEL or above is reported as a platform fault (the allocation still succeeds).
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T bytes, ULONG tag);
// Frees a pool block. A block the pool does not know (double free, foreign pointer) or a tag
// that differs from the allocation's is reported as a platform fault.
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

inline void RtlZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
  std::memset(destination, fill, length);
}
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  std::memmove(destination, source, length);
}
// Number of leading bytes that match.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* pa = static_cast<const UCHAR*>(a);
  const auto* pb = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < length && pa[i] == pb[i]) ++i;
  return i;
}
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T length) {
  return std::memcmp(a, b, length) == 0;
}

// Counted strings. RtlInitUnicodeString points the string at a NUL-terminated buffer (not
// copied); Length excludes the NUL, MaximumLength includes it.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Case-insensitive (ASCII letters) or exact comparison of two counted strings.
bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

// --- test and tool controls: pool accounting and fault injection ----------------------------

// Live (allocated and not yet freed) blocks and bytes under one tag, and over all tags.
ULONG PoolLiveCount(ULONG tag);
SIZE_T PoolLiveBytes(ULONG tag);
ULONG PoolTotalLiveCount();
// Allocations ever made under a tag (successful ones), to prove a path allocates nothing.
ULONG PoolAllocationCount(ULONG tag);
ULONG PoolTotalAllocationCount();
// Arms a one-shot fault: the nth matching allocation from now (1 = the next) returns nullptr.
// tag 0 matches every tag. A new call replaces the previous one.
void PoolFailAllocation(ULONG nth, ULONG tag = 0);
void PoolClearFault();

// ---------------------------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------------------------

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Address of the structure of `type` whose member `field` is at `address`.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Unlinks the entry; returns TRUE when the list it was on is now empty.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev ? TRUE : FALSE;
}
// Unlinks and returns the first entry; on an empty list returns the head itself.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

// ---------------------------------------------------------------------------------------------
// Spin locks and IRQL
// ---------------------------------------------------------------------------------------------

// A real lock (usable from many threads); zero is the unlocked state.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

// IRQL is bookkeeping per thread: nothing is masked, but raising, lowering and the calls that
// are invalid above a level are checked and misuse is reported as a platform fault.
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KfRaiseIrql(KIRQL newIrql);
void KfLowerIrql(KIRQL newIrql);

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Spins until the lock is free; raises to DISPATCH_LEVEL and returns the previous level.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
// For callers already at DISPATCH_LEVEL: no IRQL change.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// Interlocked list operations: the list change happens under `lock`. Insert returns the entry
// that was first before (nullptr when the list was empty); remove returns nullptr when empty.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

// ---------------------------------------------------------------------------------------------
// Interlocked counters
// ---------------------------------------------------------------------------------------------

// Each returns the new value (Increment, Decrement, Add) or the previous value (Exchange,
// CompareExchange, ExchangeAdd), with sequentially consistent ordering.
LONG InterlockedIncrement(volatile LONG* target);
LONG InterlockedDecrement(volatile LONG* target);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects: events, semaphores, threads
// ---------------------------------------------------------------------------------------------

// Object types as the header records them.
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  SemaphoreObject = 5,
  ThreadObject = 6,
};

struct DISPATCHER_HEADER {
  UCHAR Type;  // KOBJECTS
  UCHAR Reserved[3];
  LONG SignalState;  // > 0: signalled (a semaphore: its count); changed atomically
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

// A system thread (or the record of a foreign thread that called into the platform). Waitable:
// signalled when the thread has ended. Reached through ObReferenceObjectByHandle or
// KeGetCurrentThread; never allocated by drivers.
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Signals the event; returns its previous state. A synchronization event releases one waiter
// and clears again; a notification event releases all and stays signalled.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Clears the event; KeResetEvent returns the previous state.
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Adds `adjustment` to the count; returns the previous count. Exceeding the limit is reported
// as a platform fault and leaves the count unchanged.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Waits for an event, a semaphore or a thread. `timeout` nullptr: no time limit (a real
// blocking wait, in both clock modes). Otherwise in 100 ns units, negative = relative, positive
// = absolute system time, 0 = poll. Returns STATUS_SUCCESS or STATUS_TIMEOUT. A satisfied
// wait consumes a synchronization event or one count of a semaphore. Under the virtual clock a
// timed wait that is not satisfied at once times out at once (after the wait grace, if one is
// set; see SetVirtualWaitGrace) and its interval is added to the virtual time. A wait with a non-zero timeout at DISPATCH_LEVEL is reported as a fault.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

// ---------------------------------------------------------------------------------------------
// Object manager and handles
// ---------------------------------------------------------------------------------------------

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
// Object types for ObReferenceObjectByHandle (pass *PsThreadType, as on the platform).
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoFileObjectType;

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

// What a HANDLE stands for. Every kind of handle (thread, registry key, file) derives from this;
// the handle table owns the object from PlatformInsertHandle until ZwClose and the last
// PlatformReleaseHandle.
struct PlatformHandle {
  PlatformHandle() = default;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  virtual ~PlatformHandle();
  // Called once, by ZwClose, before the table lets go of the object; its status is ZwClose's.
  virtual NTSTATUS Close();
  // The referenced object behind the handle for ObReferenceObjectByHandle, or nullptr when the
  // handle is not of that type (nullptr type: any). The default has no object.
  virtual PVOID ReferenceObject(POBJECT_TYPE type);

  LONG HandleReferences = 0;  // owned by the handle table
};

// Enters an object into the handle table and returns its handle. Never fails.
HANDLE PlatformInsertHandle(PlatformHandle* object);
// The live object behind a handle with one extra reference (nullptr for a handle that is not
// open); give it back with PlatformReleaseHandle. Safe against a concurrent ZwClose.
PlatformHandle* PlatformReferenceHandle(HANDLE handle);
void PlatformReleaseHandle(PlatformHandle* object);
// Number of open handles (test control).
ULONG PlatformOpenHandleCount();

// Closes any handle. STATUS_INVALID_HANDLE for one that is not open.
NTSTATUS ZwClose(HANDLE handle);

// Gives the object behind a handle with a reference (release with ObDereferenceObject).
// STATUS_INVALID_HANDLE, or STATUS_OBJECT_TYPE_MISMATCH when it is not of `objectType`.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID handleInformation);
// Reference counting of threads and device objects. Dereferencing an object the platform does
// not know is reported as a platform fault.
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);

// ---------------------------------------------------------------------------------------------
// System threads
// ---------------------------------------------------------------------------------------------

using KSTART_ROUTINE = void(PVOID startContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// Starts a system thread at PASSIVE_LEVEL and NORMAL_PRIORITY running startRoutine(context)
// and returns its handle (close with ZwClose; the thread runs on regardless). Does not wait
// for the thread. STATUS_INSUFFICIENT_RESOURCES when creation fails (or a fault is armed).
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext);
// Ends the calling system thread (does not return). Returning from the start routine does the
// same with STATUS_SUCCESS. Called on a thread the platform did not start: a platform fault,
// and it returns.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
// Sets a thread's priority (bookkeeping; the host scheduler is not changed); returns the old.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// --- test and tool controls: threads -----------------------------------------------------------

// The nth thread creation from now (1 = the next) fails; 0 disarms.
void PsFailThreadCreation(ULONG nth);
// System threads started and not yet ended.
ULONG PsLiveSystemThreadCount();
// Exit status of an ended thread (STATUS_PENDING while it runs).
NTSTATUS PsThreadExitStatus(PKTHREAD thread);

// ---------------------------------------------------------------------------------------------
// Time: the one clock
// ---------------------------------------------------------------------------------------------

// Busy-waits (real clock) or advances the virtual time (virtual clock). Never a fault.
void KeStallExecutionProcessor(ULONG microseconds);
// Sleeps for `interval` (100 ns units, negative = relative, positive = absolute system time).
// Under the virtual clock it returns at once and adds the interval to the virtual time.
// Returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Counter in ticks of *frequency (10 MHz: one tick is 100 ns); under the virtual clock it reads
// the virtual time.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
// 100 ns units since 1601-01-01; under the virtual clock a fixed start plus the virtual time.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);

// --- test and tool controls: the clock --------------------------------------------------------

enum class ClockMode { Real, Virtual };

void SetClockMode(ClockMode mode);
ClockMode GetClockMode();

// What the clock has been asked to do since the last ClockResetStatistics (in both modes).
struct ClockStatistics {
  LONGLONG DelayedTime;   // 100 ns units: delays + stalls + timed-out timed waits
  ULONG Delays;           // KeDelayExecutionThread calls
  ULONG Stalls;           // KeStallExecutionProcessor calls
  LONGLONG StalledTime;   // 100 ns units of the stalls alone
  ULONG TimedOutWaits;    // timed waits that ended in STATUS_TIMEOUT
};
ClockStatistics GetClockStatistics();
void ClockResetStatistics();
// Virtual time in 100 ns units since the virtual clock was last reset.
LONGLONG VirtualClockNow();
// Moves the virtual time on (e.g. to stand for work a test does not model).
void VirtualClockAdvance(LONGLONG ticks);
// Under the virtual clock, a timed wait first gives other threads up to this much real time to
// satisfy it before it times out (0, the default: it times out at once). A suite whose threads
// hand work to one another while one of them waits with a bound sets it, so that the bound
// passes only for work that really stalled. Kept across clock modes.
void SetVirtualWaitGrace(ULONG microseconds);
ULONG VirtualWaitGrace();

// Switches to the virtual clock with zeroed time and statistics for its lifetime, then
// restores the previous mode.
class VirtualClockScope {
 public:
  VirtualClockScope();
  ~VirtualClockScope();
  VirtualClockScope(const VirtualClockScope&) = delete;
  VirtualClockScope& operator=(const VirtualClockScope&) = delete;

 private:
  ClockMode previous_;
};

// ---------------------------------------------------------------------------------------------
// Debugger output and platform faults
// ---------------------------------------------------------------------------------------------

// Components and levels of DbgPrintEx. The platform's ladder runs from ERROR (always wanted) to
// INFO, its chattiest: the drivers print their errors and warnings at the first two, the steps
// a developer follows at TRACE and the detail below them at INFO.
inline constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
inline constexpr ULONG DPFLTR_IHVSTREAMING_ID = 80;
inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;

// printf-style message to the kernel debugger: unless the filter drops its level, appended to
// the capture buffer and handed to the hook (if any). Returns STATUS_SUCCESS. DbgPrint prints
// at DPFLTR_INFO_LEVEL.
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- test and tool controls: debugger output and faults -------------------------------------

// What was printed since the last clear, as far as the capture buffer holds it: it keeps the
// last DbgPrintCaptureLimit bytes or more, so that a long-lived process does not grow.
inline constexpr size_t DbgPrintCaptureLimit = 256 * 1024;
std::string DbgPrintCaptured();
// A mark of everything printed so far, and what the buffer still holds of what came after it.
unsigned long long DbgPrintCapturedMark();
std::string DbgPrintCapturedSince(unsigned long long mark);
void DbgPrintClear();
using DbgPrintHook = void (*)(ULONG componentId, ULONG level, const char* text, void* context);
void SetDbgPrintHook(DbgPrintHook hook, void* context);
// Messages above `level` are dropped before they are formatted (default: DPFLTR_INFO_LEVEL,
// everything).
void SetDbgPrintFilter(ULONG level);

// A platform fault is misuse of the platform that the real system would punish (double
// completion of a request, a double free, a wait at the wrong level...). It is counted and
// written to stderr; tests assert that none happened.
void ReportPlatformFault(const char* format, ...) __attribute__((format(printf, 1, 2)));
ULONG PlatformFaultCount();
std::string PlatformFaultLog();  // one line per fault
void PlatformClearFaults();
