// The one clock: virtual time counts delays, stalls and timed-out waits without sleeping and
// the performance counter follows it; real time keeps working as a real clock.
#include <chrono>
#include <thread>

#include "platform_fixture.h"

namespace {

using ClockTest = PlatformTest;

LARGE_INTEGER Interval(LONGLONG quadPart) {
  LARGE_INTEGER t;
  t.QuadPart = quadPart;
  return t;
}

TEST_F(ClockTest, VirtualDelaysAndStallsAddUpAndMoveTheCounter) {
  struct Step {
    bool Stall;
    LONGLONG Amount;  // stall: microseconds; delay: interval in 100 ns (negative = relative)
    LONGLONG Ticks;   // the time it stands for
  };
  const Step steps[] = {
      {false, -100'000, 100'000},     // the transport's 10 ms retry pause
      {true, 1'000'000, 10'000'000},  // the loader's one-second stall
      {false, -1, 1},
      {true, 0, 0},
  };
  VirtualClockScope clock;
  EXPECT_EQ(GetClockMode(), ClockMode::Virtual);
  LARGE_INTEGER frequency;
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  LONGLONG expected = 0;
  for (const Step& s : steps) {
    if (s.Stall) {
      KeStallExecutionProcessor(static_cast<ULONG>(s.Amount));
    } else {
      LARGE_INTEGER interval = Interval(s.Amount);
      EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    }
    expected += s.Ticks;
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - start, expected);
  }
  const ClockStatistics stats = GetClockStatistics();
  EXPECT_EQ(stats.DelayedTime, expected);
  EXPECT_EQ(stats.Delays, 2u);
  EXPECT_EQ(stats.Stalls, 2u);
  EXPECT_EQ(stats.StalledTime, 10'000'000);
  EXPECT_EQ(VirtualClockNow(), expected);
}

TEST_F(ClockTest, VirtualAbsoluteDelayWaitsUntilThatSystemTime) {
  VirtualClockScope clock;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER until = Interval(now.QuadPart + 5'000'000);
  KeDelayExecutionThread(KernelMode, FALSE, &until);
  LARGE_INTEGER later;
  KeQuerySystemTime(&later);
  EXPECT_EQ(later.QuadPart - now.QuadPart, 5'000'000);
  LARGE_INTEGER past = Interval(now.QuadPart);
  KeDelayExecutionThread(KernelMode, FALSE, &past);  // already passed: no time
  EXPECT_EQ(VirtualClockNow(), 5'000'000);
}

TEST_F(ClockTest, VirtualTimedWaitTimesOutAtOnceUnlessSignalled) {
  VirtualClockScope clock;
  KEVENT event{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = Interval(-30'000'000);  // three seconds
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(VirtualClockNow(), 30'000'000);
  EXPECT_EQ(GetClockStatistics().TimedOutWaits, 1u);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(VirtualClockNow(), 30'000'000);
}

// With a grace, another thread may satisfy the wait in real time before the virtual timeout
// passes; unsatisfied, it times out as before, after the grace.
TEST_F(ClockTest, VirtualTimedWaitGivesOtherThreadsItsGrace) {
  VirtualClockScope clock;
  SetVirtualWaitGrace(2000000);  // two seconds of real time at most
  KEVENT event{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  });
  LARGE_INTEGER timeout = Interval(-30'000'000);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(VirtualClockNow(), 0);
  SetVirtualWaitGrace(1000);
  KeClearEvent(&event);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(VirtualClockNow(), 30'000'000);
  SetVirtualWaitGrace(0);
}

TEST_F(ClockTest, ScopeRestoresRealTimeWhichStillCountsAndMovesForward) {
  { VirtualClockScope clock; }
  EXPECT_EQ(GetClockMode(), ClockMode::Real);
  ClockResetStatistics();
  const LONGLONG before = KeQueryPerformanceCounter(nullptr).QuadPart;
  LARGE_INTEGER interval = Interval(-1'000);  // 100 us of real sleep
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KEVENT event{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &interval), STATUS_TIMEOUT);
  EXPECT_GE(KeQueryPerformanceCounter(nullptr).QuadPart - before, 2'000);
  const ClockStatistics stats = GetClockStatistics();
  EXPECT_EQ(stats.Delays, 1u);
  EXPECT_EQ(stats.TimedOutWaits, 1u);
  EXPECT_EQ(stats.DelayedTime, 2'000);
}

}  // namespace
