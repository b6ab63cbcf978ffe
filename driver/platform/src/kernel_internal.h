// What the platform's own sources share behind the public headers: thread records, the clock's
// helpers for timed waits, IRQL changes made by the platform itself, the object registry used
// by ObReferenceObject / ObDereferenceObject, the pool's deferred release, and the typed view
// of a handle's object.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/kernel.h"

// Atomic view of a LONG field of a platform structure.
inline std::atomic_ref<LONG> AtomicLong(LONG& value) { return std::atomic_ref<LONG>(value); }

struct KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread has ended
  LONG References;           // system threads only: the thread itself, handles, Ob references
  KPRIORITY Priority;        // atomic
  NTSTATUS ExitStatus;       // STATUS_PENDING while running
  bool SystemThread;
  PKSTART_ROUTINE StartRoutine;
  PVOID StartContext;
};

// Clock helpers for the waits of sync.cpp.
inline constexpr LONGLONG kTicksPerSecond = 10'000'000;  // 100 ns units
bool ClockIsVirtual();
// Relative length in 100 ns ticks of a platform interval (negative relative, positive absolute).
LONGLONG ClockIntervalTicks(const LARGE_INTEGER& interval);
// A timed wait gave up after `ticks`: counted, and added to the virtual time when virtual.
void ClockAccountTimedOutWait(LONGLONG ticks);

// Sets the calling thread's IRQL without the raise/lower checks (the platform's own moves,
// e.g. running hardware at passive level); returns the previous level.
KIRQL PlatformSwapIrql(KIRQL irql);

// Signals a thread record as ended and wakes its waiters.
void SignalThreadEnded(KTHREAD* thread);

// Objects ObReferenceObject / ObDereferenceObject know.
enum class ObjectKind { Thread, Device };
void ObRegisterObject(void* object, ObjectKind kind);
void ObUnregisterObject(void* object);
// Implemented by the owners of the kinds.
void ThreadReference(KTHREAD* thread);
void ThreadDereference(KTHREAD* thread);
void DeviceReference(void* device);
void DeviceDereference(void* device);

// Accounts a pool block as freed now but keeps its memory readable for a while (the I/O
// manager uses it for requests so that a late second completion can still be recognised).
void PoolFreeDeferred(PVOID block, ULONG tag);

// Raw spin lock acquisition without IRQL change.
void SpinLockAcquireRaw(PKSPIN_LOCK lock);
void SpinLockReleaseRaw(PKSPIN_LOCK lock);

// The object of kind T behind a handle, holding a handle reference for as long as it lives.
// Status(): STATUS_SUCCESS, STATUS_INVALID_HANDLE for a handle that is not open, or
// STATUS_OBJECT_TYPE_MISMATCH for an object of another kind.
template <class T>
class TypedHandleReference {
 public:
  explicit TypedHandleReference(HANDLE handle) : object_(PlatformReferenceHandle(handle)) {
    if (object_) typed_ = dynamic_cast<T*>(object_);
  }
  ~TypedHandleReference() {
    if (object_) PlatformReleaseHandle(object_);
  }
  TypedHandleReference(const TypedHandleReference&) = delete;
  TypedHandleReference& operator=(const TypedHandleReference&) = delete;

  NTSTATUS Status() const {
    if (!object_) return STATUS_INVALID_HANDLE;
    return typed_ ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
  }
  T* operator->() const { return typed_; }

 private:
  PlatformHandle* object_ = nullptr;
  T* typed_ = nullptr;
};
