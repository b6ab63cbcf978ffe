// Synchronisation services: IRQL bookkeeping, spin locks, interlocked counters and lists, and
// the dispatcher objects (events, semaphores, thread objects) with their waits.
//
// Dispatcher objects own nothing: waiters sleep on one of a fixed set of mutex/condition pairs
// chosen by the object's address, so an object in a zero-filled extension needs no destroy call.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_internal.h"

namespace {

thread_local KIRQL tIrql = PASSIVE_LEVEL;

// Identifies the owner of a spin lock (never 0).
ULONG_PTR SelfToken() {
  thread_local char token;
  return reinterpret_cast<ULONG_PTR>(&token) | 1;
}

struct WaitStripe {
  std::mutex Mutex;
  std::condition_variable Changed;
};
constexpr SIZE_T kStripeCount = 64;

WaitStripe& StripeFor(const void* object) {
  static WaitStripe* stripes = new WaitStripe[kStripeCount];  // never destroyed
  const auto address = reinterpret_cast<ULONG_PTR>(object);
  return stripes[((address >> 4) ^ (address >> 12)) % kStripeCount];
}

// Consumes the object's signal when it has one; called with the stripe held.
bool TryAcquire(DISPATCHER_HEADER* header) {
  auto state = AtomicLong(header->SignalState);
  switch (header->Type) {
    case EventSynchronizationObject:
      return state.exchange(0) > 0;
    case SemaphoreObject: {
      LONG count = state.load();
      if (count <= 0) return false;
      state.store(count - 1);
      return true;
    }
    default:  // notification events and threads stay signalled
      return state.load() > 0;
  }
}

void SetSignal(DISPATCHER_HEADER* header, LONG value) {
  WaitStripe& stripe = StripeFor(header);
  {
    std::lock_guard lock(stripe.Mutex);
    AtomicLong(header->SignalState).store(value);
  }
  stripe.Changed.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return tIrql; }

KIRQL PlatformSwapIrql(KIRQL irql) {
  KIRQL old = tIrql;
  tIrql = irql;
  return old;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) { *oldIrql = KfRaiseIrql(newIrql); }

void KeLowerIrql(KIRQL newIrql) { KfLowerIrql(newIrql); }

KIRQL KfRaiseIrql(KIRQL newIrql) {
  KIRQL old = tIrql;
  if (newIrql < old) ReportPlatformFault("IRQL: raise from %u to lower level %u", old, newIrql);
  tIrql = newIrql;
  return old;
}

void KfLowerIrql(KIRQL newIrql) {
  if (newIrql > tIrql) ReportPlatformFault("IRQL: lower from %u to higher level %u", tIrql, newIrql);
  tIrql = newIrql;
}

// ---------------------------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------------------------

void KeInitializeSpinLock(PKSPIN_LOCK lock) { std::atomic_ref<ULONG_PTR>(*lock).store(0); }

void SpinLockAcquireRaw(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR self = SelfToken();
  if (word.load(std::memory_order_relaxed) == self) {
    // The real system would deadlock here; report and carry on as if nested.
    ReportPlatformFault("spin lock %p acquired again by its owner", static_cast<void*>(lock));
    return;
  }
  unsigned spins = 0;
  for (;;) {
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, self, std::memory_order_acquire)) return;
    while (word.load(std::memory_order_relaxed) != 0) {
      if (++spins > 64) std::this_thread::yield();
    }
  }
}

void SpinLockReleaseRaw(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != SelfToken())
    ReportPlatformFault("spin lock %p released by a thread that does not hold it",
                        static_cast<void*>(lock));
  word.store(0, std::memory_order_release);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  *oldIrql = KfRaiseIrql(DISPATCH_LEVEL);
  SpinLockAcquireRaw(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
  SpinLockReleaseRaw(lock);
  KfLowerIrql(oldIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (tIrql < DISPATCH_LEVEL) ReportPlatformFault("spin lock: DPC-level acquire at IRQL %u", tIrql);
  SpinLockAcquireRaw(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { SpinLockReleaseRaw(lock); }

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  SpinLockAcquireRaw(lock);
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertTailList(head, entry);
  SpinLockReleaseRaw(lock);
  return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  SpinLockAcquireRaw(lock);
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertHeadList(head, entry);
  SpinLockReleaseRaw(lock);
  return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  SpinLockAcquireRaw(lock);
  PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  SpinLockReleaseRaw(lock);
  return entry;
}

// ---------------------------------------------------------------------------------------------
// Interlocked counters
// ---------------------------------------------------------------------------------------------

namespace {
std::atomic_ref<LONG> Counter(volatile LONG* target) { return std::atomic_ref<LONG>(*const_cast<LONG*>(target)); }
std::atomic_ref<PVOID> PointerSlot(PVOID volatile* target) {
  return std::atomic_ref<PVOID>(*const_cast<PVOID*>(target));
}
}  // namespace

LONG InterlockedIncrement(volatile LONG* target) { return Counter(target).fetch_add(1) + 1; }
LONG InterlockedDecrement(volatile LONG* target) { return Counter(target).fetch_sub(1) - 1; }
LONG InterlockedExchange(volatile LONG* target, LONG value) { return Counter(target).exchange(value); }
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  Counter(target).compare_exchange_strong(comparand, exchange);
  return comparand;
}
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) { return Counter(target).fetch_add(value); }
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return PointerSlot(target).exchange(value);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  PointerSlot(target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

// ---------------------------------------------------------------------------------------------
// Events and semaphores
// ---------------------------------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type = type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
  AtomicLong(event->Header.SignalState).store(state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY /*increment*/, BOOLEAN /*wait*/) {
  WaitStripe& stripe = StripeFor(&event->Header);
  LONG previous;
  {
    std::lock_guard lock(stripe.Mutex);
    previous = AtomicLong(event->Header.SignalState).exchange(1);
  }
  stripe.Changed.notify_all();
  return previous;
}

LONG KeResetEvent(PRKEVENT event) {
  WaitStripe& stripe = StripeFor(&event->Header);
  std::lock_guard lock(stripe.Mutex);
  return AtomicLong(event->Header.SignalState).exchange(0);
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) { return AtomicLong(event->Header.SignalState).load(); }

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  semaphore->Header.Type = SemaphoreObject;
  semaphore->Limit = limit;
  AtomicLong(semaphore->Header.SignalState).store(count);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY /*increment*/, LONG adjustment,
                        BOOLEAN /*wait*/) {
  WaitStripe& stripe = StripeFor(&semaphore->Header);
  LONG previous;
  {
    std::lock_guard lock(stripe.Mutex);
    auto state = AtomicLong(semaphore->Header.SignalState);
    previous = state.load();
    if (adjustment <= 0 || previous > semaphore->Limit - adjustment) {
      ReportPlatformFault("semaphore %p: release by %d from %d exceeds its limit %d",
                          static_cast<void*>(semaphore), adjustment, previous, semaphore->Limit);
      return previous;
    }
    state.store(previous + adjustment);
  }
  stripe.Changed.notify_all();
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) { return AtomicLong(semaphore->Header.SignalState).load(); }

void SignalThreadEnded(KTHREAD* thread) { SetSignal(&thread->Header, 1); }

// ---------------------------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON /*waitReason*/,
                               KPROCESSOR_MODE /*waitMode*/, BOOLEAN /*alertable*/,
                               PLARGE_INTEGER timeout) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  const bool poll = timeout != nullptr && timeout->QuadPart == 0;
  if (!poll && tIrql >= DISPATCH_LEVEL)
    ReportPlatformFault("wait on %p at IRQL %u", object, tIrql);

  WaitStripe& stripe = StripeFor(header);
  std::unique_lock lock(stripe.Mutex);
  if (TryAcquire(header)) return STATUS_SUCCESS;
  if (timeout == nullptr) {
    stripe.Changed.wait(lock, [header] { return TryAcquire(header); });
    return STATUS_SUCCESS;
  }
  if (poll) return STATUS_TIMEOUT;
  const LONGLONG ticks = ClockIntervalTicks(*timeout);
  if (ClockIsVirtual() || ticks == 0) {
    const ULONG grace = ClockIsVirtual() && ticks != 0 ? VirtualWaitGrace() : 0;
    if (grace != 0 && stripe.Changed.wait_for(lock, std::chrono::microseconds(grace),
                                              [header] { return TryAcquire(header); }))
      return STATUS_SUCCESS;
    lock.unlock();
    ClockAccountTimedOutWait(ticks);
    return STATUS_TIMEOUT;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ticks * 100);
  if (stripe.Changed.wait_until(lock, deadline, [header] { return TryAcquire(header); }))
    return STATUS_SUCCESS;
  lock.unlock();
  ClockAccountTimedOutWait(ticks);
  return STATUS_TIMEOUT;
}
