// The power manager's request service (PoRequestPowerIrp) and the system worker thread that
// runs work items.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_internal.h"
#include "platform/io.h"

// Runs two independent services. PoRequestPowerIrp hands a request to the installed hook if there
// is one; otherwise it builds an IRP, sends it to the top of the device stack and leaves
// PowerRequestDone to report the result and free both request and IRP. Work items pass through one
// shared queue: IoQueueWorkItem links an item and starts the worker on first use, WorkerThread
// runs routines one at a time with the lock released, and IoWaitForWorkItems blocks until nothing
// is queued or running. An item's device stays referenced from queueing until its routine has
// returned.
struct IO_WORKITEM {
  PDEVICE_OBJECT DeviceObject;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  // Guarded by the queue's mutex; true only while Link is in the list.
  bool Queued;
  LIST_ENTRY Link;
};

namespace {

constexpr ULONG kPowerTag = MakePoolTag("Powr");
constexpr ULONG kWorkItemTag = MakePoolTag("IoWk");

struct PowerRequest {
  PDEVICE_OBJECT Device;
  UCHAR MinorFunction;
  POWER_STATE State;
  PREQUEST_POWER_COMPLETE Completion;
  PVOID Context;
};

struct PowerHook {
  std::mutex Mutex;
  PoRequestPowerIrpHook Hook = nullptr;
  PVOID Context = nullptr;
};

PowerHook& Hook() {
  static PowerHook* hook = new PowerHook;  // never destroyed
  return *hook;
}

NTSTATUS PowerRequestDone(PDEVICE_OBJECT /*device*/, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  IO_STATUS_BLOCK status = irp->IoStatus;
  if (request->Completion != nullptr)
    request->Completion(request->Device, request->MinorFunction, request->State, request->Context, &status);
  ExFreePoolWithTag(request, kPowerTag);
  IoFreeIrp(irp);
  // Stops completion processing here, because the IRP has just been freed and must not be touched
  // again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

struct WorkQueue {
  std::mutex Mutex;
  std::condition_variable Changed;
  LIST_ENTRY Items;
  bool Started = false;
  bool Running = false;
};

WorkQueue& Work() {
  static WorkQueue* queue = [] {
    auto* q = new WorkQueue;  // never destroyed: its thread runs until the process ends
    InitializeListHead(&q->Items);
    return q;
  }();
  return *queue;
}

void WorkerThread() {
  WorkQueue& queue = Work();
  std::unique_lock lock(queue.Mutex);
  for (;;) {
    queue.Changed.wait(lock, [&] { return !IsListEmpty(&queue.Items); });
    auto* item = CONTAINING_RECORD(RemoveHeadList(&queue.Items), IO_WORKITEM, Link);
    // The routine may free or queue the item again: take what is needed first.
    PDEVICE_OBJECT device = item->DeviceObject;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    // Cleared before the routine runs, so the routine may queue or free its own item. Running is
    // set under the same hold of the lock, so a waiter cannot find the queue empty and idle while
    // this item is still to run.
    item->Queued = false;
    queue.Running = true;
    lock.unlock();
    routine(device, context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      ReportPlatformFault("work item routine returned at IRQL %u", KeGetCurrentIrql());
      PlatformSwapIrql(PASSIVE_LEVEL);
    }
    // Dropped before Running is cleared, so the references of finished items are gone when
    // IoWaitForWorkItems returns.
    ObDereferenceObject(device);
    lock.lock();
    queue.Running = false;
    queue.Changed.notify_all();
  }
}

}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp) {
  PoRequestPowerIrpHook hook;
  PVOID hookContext;
  {
    PowerHook& h = Hook();
    std::lock_guard lock(h.Mutex);
    hook = h.Hook;
    hookContext = h.Context;
  }
  // Called with the lock released, so a hook may install another one. It also bypasses the minor
  // function check below.
  if (hook != nullptr) return hook(device, minorFunction, powerState, completion, context, irp, hookContext);

  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
      minorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  auto* request = static_cast<PowerRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), kPowerTag));
  // Sized for the top device, so the next stack location filled in below is the one the top driver
  // will see.
  PIRP powerIrp = request != nullptr ? IoAllocateIrp(top->StackSize, FALSE) : nullptr;
  if (powerIrp == nullptr) {
    if (request != nullptr) ExFreePoolWithTag(request, kPowerTag);
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *request = PowerRequest{device, minorFunction, powerState, completion, context};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(powerIrp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  if (minorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = powerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = powerState;
  }
  powerIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(powerIrp, PowerRequestDone, request, TRUE, TRUE, TRUE);
  // Stored before the send, because PowerRequestDone can run inside PoCallDriver and the caller's
  // completion routine may look at it.
  if (irp != nullptr) *irp = powerIrp;
  PoCallDriver(top, powerIrp);
  ObDereferenceObject(top);
  return STATUS_PENDING;
}

void SetPoRequestPowerIrpHook(PoRequestPowerIrpHook hook, PVOID hookContext) {
  PowerHook& h = Hook();
  std::lock_guard lock(h.Mutex);
  h.Hook = hook;
  h.Context = hookContext;
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
  if (item == nullptr) return nullptr;
  *item = IO_WORKITEM{deviceObject, nullptr, nullptr, false, {nullptr, nullptr}};
  return item;
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE /*queueType*/,
                     PVOID context) {
  WorkQueue& queue = Work();
  std::lock_guard lock(queue.Mutex);
  if (item->Queued) {
    ReportPlatformFault("work item %p queued while it is still queued", static_cast<void*>(item));
    return;
  }
  ObReferenceObject(item->DeviceObject);
  item->Routine = routine;
  item->Context = context;
  item->Queued = true;
  InsertTailList(&queue.Items, &item->Link);
  if (!queue.Started) {
    queue.Started = true;
    std::thread(WorkerThread).detach();
  }
  // The worker and the waiters share one condition variable; waking just one thread could pick a
  // waiter and leave the item unserved.
  queue.Changed.notify_all();
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  {
    WorkQueue& queue = Work();
    std::lock_guard lock(queue.Mutex);
    if (item->Queued) {
      ReportPlatformFault("work item %p freed while it is queued", static_cast<void*>(item));
      return;
    }
  }
  ExFreePoolWithTag(item, kWorkItemTag);
}

void IoWaitForWorkItems() {
  WorkQueue& queue = Work();
  std::unique_lock lock(queue.Mutex);
  // A work routine must not call this: Running stays true until it returns, so it would wait for
  // itself. A routine that queues its item again keeps waiters blocked, since the item is listed
  // before Running is cleared.
  queue.Changed.wait(lock, [&] { return IsListEmpty(&queue.Items) && !queue.Running; });
}
