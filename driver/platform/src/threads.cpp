// System threads, the handle table behind ZwClose, and the object references of the object
// manager (ObReferenceObjectByHandle, ObReferenceObject, ObDereferenceObject).
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kernel_internal.h"

// Runs system threads on std::thread, tracks open handles and counts references to kernel objects.
// PsCreateSystemThread gives a thread record two references: ThreadMain drops one when the routine
// ends, the ThreadHandle drops the other when it is destroyed, and the last drop deletes the
// record. A handle value must be found in the open set before it is used, and its own count keeps
// it alive while a call works on it. Object pointers go through a separate registry that tells
// threads from devices. No table mutex is held while a handle's virtual methods run.
struct OBJECT_TYPE {
  const char* Name;
};

namespace {

// Type checks compare the addresses of these records, not their names.
OBJECT_TYPE gThreadType{"Thread"};
OBJECT_TYPE gFileType{"File"};
POBJECT_TYPE gThreadTypePointer = &gThreadType;
POBJECT_TYPE gFileTypePointer = &gFileType;

// Unwinds a system thread out of PsTerminateSystemThread to its start wrapper.
struct ThreadTermination {};

// Null until ThreadMain sets it or KeGetCurrentThread makes a record for a foreign thread.
thread_local KTHREAD* tCurrentThread = nullptr;

struct ThreadState {
  std::mutex Mutex;
  // Creations left until a forced failure, 0 for none; guarded by Mutex.
  ULONG FailCountdown = 0;
  std::atomic<ULONG> Live{0};
};

ThreadState& Threads() {
  static ThreadState* state = new ThreadState;  // never destroyed: threads may outlive main
  return *state;
}

struct HandleTable {
  std::mutex Mutex;
  // Membership makes a handle value valid; the table owns one HandleReferences count for each
  // member.
  std::unordered_set<PlatformHandle*> Open;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

struct ObjectRegistry {
  std::mutex Mutex;
  std::unordered_map<void*, ObjectKind> Objects;
};

ObjectRegistry& Objects() {
  static ObjectRegistry* registry = new ObjectRegistry;
  return *registry;
}

// The handle a system thread's creator gets.
struct ThreadHandle final : PlatformHandle {
  // Takes over a reference its creator has already counted, so it adds none.
  explicit ThreadHandle(KTHREAD* thread) : Thread(thread) {}
  ~ThreadHandle() override { ThreadDereference(Thread); }
  // A null type accepts the thread unchecked; on success the caller owns a new reference, which
  // outlives this handle.
  PVOID ReferenceObject(POBJECT_TYPE type) override {
    if (type != nullptr && type != gThreadTypePointer) return nullptr;
    ThreadReference(Thread);
    return Thread;
  }
  KTHREAD* Thread;
};

// Owns the running thread's reference from start to end. The routine ends either by returning,
// which gives STATUS_SUCCESS, or by ThreadTermination, which gives the status stored before the
// throw.
void ThreadMain(KTHREAD* thread) {
  tCurrentThread = thread;
  PlatformSwapIrql(PASSIVE_LEVEL);
  NTSTATUS status = STATUS_SUCCESS;
  try {
    thread->StartRoutine(thread->StartContext);
  } catch (const ThreadTermination&) {
    status = AtomicLong(thread->ExitStatus).load();
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    ReportPlatformFault("system thread %p ended at IRQL %u", static_cast<void*>(thread), KeGetCurrentIrql());
  // Status and live count are settled before the signal, so a waiter that wakes sees both in their
  // final state.
  AtomicLong(thread->ExitStatus).store(status);
  Threads().Live.fetch_sub(1);
  SignalThreadEnded(thread);
  tCurrentThread = nullptr;
  // Must come last: with the handle already closed this deletes the record.
  ThreadDereference(thread);
}

}  // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePointer;
POBJECT_TYPE* IoFileObjectType = &gFileTypePointer;

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------

PlatformHandle::~PlatformHandle() = default;

NTSTATUS PlatformHandle::Close() { return STATUS_SUCCESS; }

PVOID PlatformHandle::ReferenceObject(POBJECT_TYPE /*type*/) { return nullptr; }

// The count of 1 belongs to the table and is given up by ZwClose. The handle value is the object's
// own address.
HANDLE PlatformInsertHandle(PlatformHandle* object) {
  AtomicLong(object->HandleReferences).store(1);
  HandleTable& table = Handles();
  std::lock_guard lock(table.Mutex);
  table.Open.insert(object);
  return object;
}

// The value is only compared until it is found, so an unknown handle is never dereferenced. Adding
// the count under the lock keeps ZwClose from dropping the table's count in between. Pair with
// PlatformReleaseHandle.
PlatformHandle* PlatformReferenceHandle(HANDLE handle) {
  HandleTable& table = Handles();
  std::lock_guard lock(table.Mutex);
  auto it = table.Open.find(static_cast<PlatformHandle*>(handle));
  if (it == table.Open.end()) return nullptr;
  AtomicLong((*it)->HandleReferences).fetch_add(1);
  return *it;
}

void PlatformReleaseHandle(PlatformHandle* object) {
  if (AtomicLong(object->HandleReferences).fetch_sub(1) == 1) delete object;
}

ULONG PlatformOpenHandleCount() {
  HandleTable& table = Handles();
  std::lock_guard lock(table.Mutex);
  return static_cast<ULONG>(table.Open.size());
}

// Erasing under the lock lets just one of two racing closes succeed; the other gets
// STATUS_INVALID_HANDLE. The object itself lives on until calls that still hold a count release
// it.
NTSTATUS ZwClose(HANDLE handle) {
  PlatformHandle* object = nullptr;
  {
    HandleTable& table = Handles();
    std::lock_guard lock(table.Mutex);
    auto it = table.Open.find(static_cast<PlatformHandle*>(handle));
    if (it == table.Open.end()) return STATUS_INVALID_HANDLE;
    object = *it;
    table.Open.erase(it);
  }
  const NTSTATUS status = object->Close();
  PlatformReleaseHandle(object);
  return status;
}

// Leaves *object unwritten on failure. A handle whose class keeps the default ReferenceObject ends
// in STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK /*desiredAccess*/,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE /*accessMode*/,
                                   PVOID* object, PVOID /*handleInformation*/) {
  PlatformHandle* entry = PlatformReferenceHandle(handle);
  if (entry == nullptr) return STATUS_INVALID_HANDLE;
  PVOID referenced = entry->ReferenceObject(objectType);
  PlatformReleaseHandle(entry);
  if (referenced == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
  *object = referenced;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Object references
// ---------------------------------------------------------------------------------------------

void ObRegisterObject(void* object, ObjectKind kind) {
  ObjectRegistry& registry = Objects();
  std::lock_guard lock(registry.Mutex);
  // Registering an address again replaces its kind.
  registry.Objects[object] = kind;
}

void ObUnregisterObject(void* object) {
  ObjectRegistry& registry = Objects();
  std::lock_guard lock(registry.Mutex);
  registry.Objects.erase(object);
}

namespace {
// Copies the kind out and drops the lock, because a final ThreadDereference takes the same mutex
// to unregister. The lookup does not keep the object alive: callers must already hold a reference.
bool LookupObject(void* object, ObjectKind* kind) {
  ObjectRegistry& registry = Objects();
  std::lock_guard lock(registry.Mutex);
  auto it = registry.Objects.find(object);
  if (it == registry.Objects.end()) return false;
  *kind = it->second;
  return true;
}
}  // namespace

void ObReferenceObject(PVOID object) {
  ObjectKind kind;
  if (!LookupObject(object, &kind)) {
    ReportPlatformFault("ObReferenceObject on an unknown object %p", object);
    return;
  }
  if (kind == ObjectKind::Thread)
    ThreadReference(static_cast<KTHREAD*>(object));
  else
    DeviceReference(object);
}

void ObDereferenceObject(PVOID object) {
  ObjectKind kind;
  if (!LookupObject(object, &kind)) {
    ReportPlatformFault("ObDereferenceObject on an unknown object %p", object);
    return;
  }
  if (kind == ObjectKind::Thread)
    ThreadDereference(static_cast<KTHREAD*>(object));
  else
    DeviceDereference(object);
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

void ThreadReference(KTHREAD* thread) { AtomicLong(thread->References).fetch_add(1); }

void ThreadDereference(KTHREAD* thread) {
  // fetch_sub returns the old count, so 1 means this was the last reference.
  if (AtomicLong(thread->References).fetch_sub(1) != 1) return;
  // Unregister before the delete; afterwards a new object could reuse the address and lose its
  // entry.
  ObUnregisterObject(thread);
  delete thread;
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG /*desiredAccess*/,
                              POBJECT_ATTRIBUTES /*objectAttributes*/, HANDLE /*processHandle*/,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  ThreadState& threads = Threads();
  {
    std::lock_guard lock(threads.Mutex);
    // With a countdown of 3, two creations pass (3 to 2, 2 to 1) and the third reaches 0 and
    // fails; at 0 the check is off.
    if (threads.FailCountdown != 0 && --threads.FailCountdown == 0)
      return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* thread = new (std::nothrow) KTHREAD{};
  if (thread == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  thread->Header.Type = ThreadObject;
  thread->References = 2;  // the running thread and the handle
  thread->Priority = NORMAL_PRIORITY;
  thread->ExitStatus = STATUS_PENDING;
  thread->SystemThread = true;
  thread->StartRoutine = startRoutine;
  thread->StartContext = startContext;
  // Registered before the start, since the routine may reference its own thread object at once.
  ObRegisterObject(thread, ObjectKind::Thread);
  auto* handle = new (std::nothrow) ThreadHandle(thread);
  if (handle == nullptr) {
    ObUnregisterObject(thread);
    // Nothing else has seen the record yet, so it is deleted directly, whatever its count.
    delete thread;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Counted before the start: a short thread could otherwise subtract first and wrap the unsigned
  // counter.
  threads.Live.fetch_add(1);
  try {
    std::thread(ThreadMain, thread).detach();
  } catch (const std::system_error&) {
    threads.Live.fetch_sub(1);
    // ThreadMain will never drop its share, so deleting the handle now takes the count from 1 to 0
    // and frees the record too.
    AtomicLong(thread->References).store(1);  // only the handle's reference is left
    delete handle;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *threadHandle = PlatformInsertHandle(handle);
  if (clientId != nullptr) {
    clientId->UniqueProcess = nullptr;
    // The thread id is the address of the KTHREAD.
    clientId->UniqueThread = thread;
  }
  return STATUS_SUCCESS;
}

// Does not return on a system thread. The exception must reach ThreadMain, so code in between must
// not swallow it.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  KTHREAD* thread = tCurrentThread;
  if (thread == nullptr || !thread->SystemThread) {
    ReportPlatformFault("PsTerminateSystemThread on a thread the platform did not start");
    return STATUS_INVALID_PARAMETER;
  }
  // The exception carries no data; ThreadMain reads the status from here.
  AtomicLong(thread->ExitStatus).store(exitStatus);
  throw ThreadTermination{};
}

PKTHREAD KeGetCurrentThread() {
  if (tCurrentThread == nullptr) {
    // A thread the platform did not start (a test's, the host's): a record for its lifetime.
    thread_local KTHREAD foreign{};
    foreign.Header.Type = ThreadObject;
    foreign.Priority = NORMAL_PRIORITY;
    foreign.ExitStatus = STATUS_PENDING;
    // Cached, so later calls on this thread skip the setup. SystemThread is not set, which makes
    // PsTerminateSystemThread refuse such a thread.
    tCurrentThread = &foreign;
  }
  return tCurrentThread;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

// Only records the value and returns the previous one; the host's scheduling is not changed.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  return AtomicLong(thread->Priority).exchange(priority);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return AtomicLong(thread->Priority).load(); }

// Makes the nth creation from now fail once: 1 means the next, 0 cancels.
void PsFailThreadCreation(ULONG nth) {
  ThreadState& threads = Threads();
  std::lock_guard lock(threads.Mutex);
  threads.FailCountdown = nth;
}

ULONG PsLiveSystemThreadCount() { return Threads().Live.load(); }

// STATUS_PENDING until a status is stored. PsTerminateSystemThread stores it before unwinding, so
// only the thread's signal proves that it has ended.
NTSTATUS PsThreadExitStatus(PKTHREAD thread) { return AtomicLong(thread->ExitStatus).load(); }
