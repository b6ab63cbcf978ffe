// Fault sweeps of the bring-up: every transfer of an adapter's life (SRB_INITIALIZE_DEVICE with
// the configuration, the settings, the peripherals and the input detection, the stream
// information, SRB_INITIALIZATION_COMPLETE, the unplug) spoiled in turn with each class of
// fault, in both completion modes of the bus, and every pool allocation of that life failed in
// turn. Each run ends within the platform clock's bound with nothing left behind: no pool
// block, no thread, no handle, no request outstanding or completed twice, no misuse.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "box/workingbox.h"
#include "functional/adapter/bringup.h"
#include "functional/vorskacap.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"
#include "tests/support/faultydevice.h"

namespace {

using test_support::FaultClasses;
using test_support::FaultyDevice;
using test_support::TransferFaultPlan;

// The input detection settles two inputs for a second each; the bound leaves room for every
// retry pause the transport may take on top.
constexpr LONGLONG BringUpBound = 30LL * 10000000;

struct LifeOutcome {
  NTSTATUS Start = STATUS_PENDING;
  ULONG Transfers = 0;
  bool Struck = false;
  LONGLONG Took = 0;
};

class BringUpSweep : public ::testing::Test {
 protected:
  // One adapter's life over a fresh box behind a faulty device armed with `plan`: started as
  // the stream class starts it, then unplugged; `failAllocation` fails that pool allocation.
  LifeOutcome Life(const TransferFaultPlan& plan, UsbCompletionMode mode, ULONG failAllocation = 0) {
    const ULONG threads = PsLiveSystemThreadCount();
    const ULONG handles = PlatformOpenHandleCount();
    LifeOutcome outcome;
    box::WorkingBox theBox(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High));
    theBox.SetTraceEnabled(false);
    FaultyDevice device(&theBox);
    RegistryStore store;
    {
      UsbBus bus(&device, mode);
      AttachRegistryStore(bus.Pdo(), &store);
      StreamClassHost host;
      EXPECT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
      device.Arm(plan);
      if (failAllocation != 0) PoolFailAllocation(failAllocation);
      const LONGLONG start = VirtualClockNow();
      outcome.Start = host.StartDevice(bus.Pdo());
      bus.Detach();
      host.SurpriseRemoval();
      host.RemoveDevice();
      PoolClearFault();
      outcome.Took = VirtualClockNow() - start;
      outcome.Transfers = device.Transfers();
      outcome.Struck = device.Struck();
      EXPECT_EQ(host.FaultCount(), 0u) << (host.Faults().empty() ? "" : host.Faults().front());
      EXPECT_EQ(host.OutstandingRequests(), 0u) << "a request was left outstanding";
      AttachRegistryStore(bus.Pdo(), nullptr);
    }
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), 0u) << "the driver left pool blocks";
    EXPECT_EQ(store.OpenKeyCount(), 0u) << "a key was left open";
    EXPECT_EQ(PsLiveSystemThreadCount(), threads) << "a thread outlived the adapter";
    EXPECT_EQ(PlatformOpenHandleCount(), handles) << "a handle outlived the adapter";
    EXPECT_EQ(IoLiveIrpCount(), 0u) << "a request packet outlived the adapter";
    EXPECT_EQ(IoDoubleCompletionCount(), 0u);
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
    EXPECT_LE(outcome.Took, BringUpBound) << "the life took longer than the clock's bound";
    PlatformClearFaults();
    IoResetDoubleCompletionCount();
    return outcome;
  }

  // The teardown's waits for the worker are bounded; in virtual time they give the worker
  // this much real time before the bound counts as passed.
  void SetUp() override {
    PlatformClearFaults();
    IoResetDoubleCompletionCount();
    SetVirtualWaitGrace(250000);
  }
  void TearDown() override { SetVirtualWaitGrace(0); }

  VirtualClockScope clock_;
};

// One completion mode and class of fault per test, so that the runner takes them side by side.
using SweepParam = std::tuple<UsbCompletionMode, size_t>;
class BringUpTransferSweep : public BringUpSweep, public ::testing::WithParamInterface<SweepParam> {};

TEST_P(BringUpTransferSweep, EveryTransferFailedInTurn) {
  const auto [mode, faultClass] = GetParam();
  const test_support::FaultClass& c = FaultClasses()[faultClass];
  const LifeOutcome clean = Life({}, mode);
  ASSERT_EQ(clean.Start, STATUS_SUCCESS);
  ASSERT_GT(clean.Transfers, 20u);
  for (ULONG nth = 1; nth <= clean.Transfers; ++nth) {
    SCOPED_TRACE(std::string(c.Name) + " at transfer " + std::to_string(nth));
    const LifeOutcome o = Life({c.Kind, nth, c.Status}, mode);
    ASSERT_TRUE(o.Struck);
    EXPECT_TRUE(o.Start == STATUS_SUCCESS || o.Start == BringUpFailedStatus) << o.Start;
    if (HasFailure()) return;
  }
}

std::string SweepName(const ::testing::TestParamInfo<SweepParam>& param) {
  std::string name = std::string(FaultClasses()[std::get<1>(param.param)].Name) +
                     (std::get<0>(param.param) == UsbCompletionMode::Pending ? " Pended" : " CallerThread");
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(ModesAndFaults, BringUpTransferSweep,
                         ::testing::Combine(::testing::Values(UsbCompletionMode::Synchronous,
                                                              UsbCompletionMode::Pending),
                                            ::testing::Range<size_t>(0, FaultClasses().size())),
                         SweepName);

TEST_F(BringUpSweep, EveryPoolAllocationFailedInTurn) {
  const ULONG before = PoolTotalAllocationCount();
  ASSERT_EQ(Life({}, UsbCompletionMode::Synchronous).Start, STATUS_SUCCESS);
  const ULONG allocations = PoolTotalAllocationCount() - before;
  ASSERT_GT(allocations, 10u);
  for (ULONG nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    const LifeOutcome o = Life({}, UsbCompletionMode::Synchronous, nth);
    EXPECT_TRUE(o.Start == STATUS_SUCCESS || o.Start == BringUpFailedStatus) << o.Start;
    if (HasFailure()) return;
  }
}

}  // namespace
