// The one clock behind every delay, stall, timed wait and counter read: real time by default,
// or virtual time, where nothing sleeps and the time moves only by what was asked for.
#include <thread>

#include "kernel_internal.h"

namespace {

// Gives delays, stalls, timed-out waits and time queries one shared, process-wide clock counted in
// 100 ns ticks. In virtual mode the time is a counter that moves only when ticks are added, so a
// delay returns at once; in real mode the same calls sleep or spin on the host's clocks. The state
// is a set of separate atomics without a lock, so a statistics snapshot taken while other threads
// run may mix values from slightly different moments. VirtualClockScope starts a virtual run from
// zero and puts the previous mode back when it ends.
constexpr LONGLONG kSecondsFrom1601To1970 = 11'644'473'600;
// System time the virtual clock starts at: 2004-01-01 00:00 UTC.
constexpr LONGLONG kVirtualSystemTimeStart = (kSecondsFrom1601To1970 + 1'072'915'200) * kTicksPerSecond;
// Stalls up to this long spin; longer ones sleep (the box's one-second stalls need no CPU).
constexpr LONGLONG kLongestSpinTicks = 1'000;  // 100 us

struct ClockState {
  std::atomic<bool> Virtual{false};
  std::atomic<LONGLONG> VirtualNow{0};
  std::atomic<LONGLONG> DelayedTime{0};
  std::atomic<ULONG> Delays{0};
  std::atomic<ULONG> Stalls{0};
  std::atomic<LONGLONG> StalledTime{0};
  std::atomic<ULONG> TimedOutWaits{0};
  std::atomic<ULONG> WaitGrace{0};  // microseconds of real time
};

// Because the state outlives static destruction, threads still running at process exit can go on
// using it.
ClockState& Clock() {
  static ClockState* state = new ClockState;  // never destroyed
  return *state;
}

// The steady clock does not jump when the host's time is set. Its epoch is arbitrary, so only
// differences between two readings mean something.
LONGLONG RealTicks() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

LONGLONG SystemTimeNow() {
  ClockState& clock = Clock();
  if (clock.Virtual.load()) return kVirtualSystemTimeStart + clock.VirtualNow.load();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return kSecondsFrom1601To1970 * kTicksPerSecond +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// Lets `ticks` pass: advances the virtual time, or sleeps / spins in real time.
void Pass(LONGLONG ticks, bool spin) {
  if (ticks <= 0) return;
  ClockState& clock = Clock();
  if (clock.Virtual.load()) {
    clock.VirtualNow.fetch_add(ticks);
    return;
  }
  // A 50 us stall is 500 ticks and spins; a one-second stall is 10,000,000 ticks and sleeps.
  if (spin && ticks <= kLongestSpinTicks) {
    const LONGLONG end = RealTicks() + ticks;
    while (RealTicks() < end) {
    }
    return;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(ticks * 100));
}

}  // namespace

bool ClockIsVirtual() { return Clock().Virtual.load(); }

LONGLONG ClockIntervalTicks(const LARGE_INTEGER& interval) {
  // A negative interval is relative: -10,000 gives 10,000 ticks, or 1 ms. Otherwise it is an
  // absolute system time, and one already past gives 0.
  if (interval.QuadPart < 0) return -interval.QuadPart;
  const LONGLONG remaining = interval.QuadPart - SystemTimeNow();
  return remaining > 0 ? remaining : 0;
}

void ClockAccountTimedOutWait(LONGLONG ticks) {
  ClockState& clock = Clock();
  clock.TimedOutWaits.fetch_add(1);
  clock.DelayedTime.fetch_add(ticks);
  // In real mode only the counters change here.
  if (clock.Virtual.load()) clock.VirtualNow.fetch_add(ticks);
}

void KeStallExecutionProcessor(ULONG microseconds) {
  // Widened before multiplying, since a 32-bit product would wrap above 429,496,729 us.
  const LONGLONG ticks = static_cast<LONGLONG>(microseconds) * 10;
  ClockState& clock = Clock();
  clock.Stalls.fetch_add(1);
  clock.StalledTime.fetch_add(ticks);
  clock.DelayedTime.fetch_add(ticks);
  Pass(ticks, true);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*waitMode*/, BOOLEAN /*alertable*/,
                                PLARGE_INTEGER interval) {
  // The fault is only logged; the delay still takes place.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    ReportPlatformFault("delay at IRQL %u", KeGetCurrentIrql());
  const LONGLONG ticks = ClockIntervalTicks(*interval);
  ClockState& clock = Clock();
  clock.Delays.fetch_add(1);
  clock.DelayedTime.fetch_add(ticks);
  Pass(ticks, false);
  return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
  if (performanceFrequency != nullptr) performanceFrequency->QuadPart = kTicksPerSecond;
  ClockState& clock = Clock();
  LARGE_INTEGER now;
  now.QuadPart = clock.Virtual.load() ? clock.VirtualNow.load() : RealTicks();
  return now;
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = SystemTimeNow(); }

void SetClockMode(ClockMode mode) { Clock().Virtual.store(mode == ClockMode::Virtual); }

ClockMode GetClockMode() { return Clock().Virtual.load() ? ClockMode::Virtual : ClockMode::Real; }

ClockStatistics GetClockStatistics() {
  ClockState& clock = Clock();
  return ClockStatistics{clock.DelayedTime.load(), clock.Delays.load(), clock.Stalls.load(),
                         clock.StalledTime.load(), clock.TimedOutWaits.load()};
}

void ClockResetStatistics() {
  ClockState& clock = Clock();
  clock.DelayedTime.store(0);
  clock.Delays.store(0);
  clock.Stalls.store(0);
  clock.StalledTime.store(0);
  clock.TimedOutWaits.store(0);
}

void SetVirtualWaitGrace(ULONG microseconds) { Clock().WaitGrace.store(microseconds); }

ULONG VirtualWaitGrace() { return Clock().WaitGrace.load(); }

LONGLONG VirtualClockNow() { return Clock().VirtualNow.load(); }

void VirtualClockAdvance(LONGLONG ticks) {
  if (ticks > 0) Clock().VirtualNow.fetch_add(ticks);
}

// The counter and statistics are cleared before the mode changes, so the first virtual reading
// does not continue an earlier run.
VirtualClockScope::VirtualClockScope() : previous_(GetClockMode()) {
  Clock().VirtualNow.store(0);
  ClockResetStatistics();
  SetClockMode(ClockMode::Virtual);
}

// Only the mode is restored; the statistics and virtual time stay readable after the scope.
VirtualClockScope::~VirtualClockScope() { SetClockMode(previous_); }
