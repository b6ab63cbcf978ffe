// Synchronisation services: IRQL bookkeeping, spin locks, interlocked counters and lists, and
// the dispatcher objects (events, semaphores, thread objects) with their waits.
//
// Dispatcher objects own nothing: waiters sleep on one of a fixed set of mutex/condition pairs
// chosen by the object's address, so an object in a zero-filled extension needs no destroy call.
#include <condition_variable>
#include <mutex>
#include <optional>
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
  ULONG Sleepers = 0;  // threads blocked on Changed; guarded by Mutex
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

// Wakes the stripe's sleepers, if any: a waiter still spinning sees the signal itself, so a
// signal to a running thread costs no wake-up.
void WakeSleepers(WaitStripe& stripe, std::unique_lock<std::mutex>& lock) {
  const bool sleepers = stripe.Sleepers != 0;
  lock.unlock();
  if (sleepers) stripe.Changed.notify_all();
}

void SetSignal(DISPATCHER_HEADER* header, LONG value) {
  WaitStripe& stripe = StripeFor(header);
  std::unique_lock lock(stripe.Mutex);
  AtomicLong(header->SignalState).store(value);
  WakeSleepers(stripe, lock);
}

// A wait watches the object for a few hundred pause instructions (a few microseconds) before
// it sleeps, so a signal that is about to come costs no sleep and no wake-up. Longer spins
// were measured to cost more than they save once the machine has fewer idle processors than
// spinning threads.
constexpr int kSpinChecks = 64;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches the object's state without the stripe lock for a moment; true when it looked
// signalled.
bool SpinForSignal(DISPATCHER_HEADER* header) {
  auto state = AtomicLong(header->SignalState);
  for (int i = 0; i < kSpinChecks; ++i) {
    if (state.load(std::memory_order_relaxed) > 0) return true;
    CpuRelax();
  }
  return false;
}

// Blocks on the stripe until the object is acquired or `deadline` passes; lock held.
bool SleepForSignal(WaitStripe& stripe, std::unique_lock<std::mutex>& lock, DISPATCHER_HEADER* header,
                    const std::chrono::steady_clock::time_point* deadline) {
  ++stripe.Sleepers;
  bool acquired;
  if (deadline == nullptr) {
    stripe.Changed.wait(lock, [header] { return TryAcquire(header); });
    acquired = true;
  } else {
    acquired = stripe.Changed.wait_until(lock, *deadline, [header] { return TryAcquire(header); });
  }
  --stripe.Sleepers;
  return acquired;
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
  std::unique_lock lock(stripe.Mutex);
  const LONG previous = AtomicLong(event->Header.SignalState).exchange(1);
  WakeSleepers(stripe, lock);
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
  std::unique_lock lock(stripe.Mutex);
  auto state = AtomicLong(semaphore->Header.SignalState);
  const LONG previous = state.load();
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment) {
    lock.unlock();
    ReportPlatformFault("semaphore %p: release by %d from %d exceeds its limit %d",
                        static_cast<void*>(semaphore), adjustment, previous, semaphore->Limit);
    return previous;
  }
  state.store(previous + adjustment);
  WakeSleepers(stripe, lock);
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
  if (poll) return STATUS_TIMEOUT;
  using std::chrono::steady_clock;
  const LONGLONG ticks = timeout != nullptr ? ClockIntervalTicks(*timeout) : 0;
  // The real-time length of the wait: none (only the virtual clock's grace, if any) for a
  // timed wait under the virtual clock; unbounded for a wait without a time limit.
  std::optional<steady_clock::time_point> deadline;
  if (timeout != nullptr) {
    if (ClockIsVirtual() || ticks == 0) {
      const ULONG grace = ClockIsVirtual() && ticks != 0 ? VirtualWaitGrace() : 0;
      deadline = steady_clock::now() + std::chrono::microseconds(grace);
    } else {
      deadline = steady_clock::now() + std::chrono::nanoseconds(ticks * 100);
    }
  }
  for (;;) {
    lock.unlock();
    const bool seen = SpinForSignal(header);
    lock.lock();
    if (TryAcquire(header)) return STATUS_SUCCESS;
    if (!seen) break;  // nothing came; (or another waiter took what was seen: look again)
  }
  if (SleepForSignal(stripe, lock, header, deadline ? &*deadline : nullptr)) return STATUS_SUCCESS;
  lock.unlock();
  ClockAccountTimedOutWait(ticks);
  return STATUS_TIMEOUT;
}
