// Base of the suites that run a driver over the simulated USB bus: the virtual clock, a
// simulated working box on a bus in the completion mode the test is instantiated with (the
// caller's thread in a plain TEST_F), the registry store of the bus's device object, a trace
// window, and the end checks. A suite's fixture derives, adds its driver and frees it in
// ReleaseDriver(); the checks then look at what is left:
//   class MyTest : public test_support::BusTest {
//    protected:
//     MyTest() : BusTest(MyPoolTag) {}
//     void ReleaseDriver() override { ... }
//   };
//   INSTANTIATE_OVER_COMPLETION_MODES(MyTest);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/usbbus.h"
#include "tests/support/boxtrace.h"
#include "tests/support/completionmodes.h"

namespace test_support {

class BusTest : public ::testing::TestWithParam<UsbCompletionMode> {
 protected:
  // `poolTag`: the driver's pool tag, none of whose blocks may outlive the test.
  explicit BusTest(ULONG poolTag) : poolTag_(poolTag) {}

  void SetUp() override {
    PlatformClearFaults();
    PoolClearFault();
    PsFailThreadCreation(0);
    IoResetDoubleCompletionCount();
    threadsBefore_ = PsLiveSystemThreadCount();
    handlesBefore_ = PlatformOpenHandleCount();
    mark_ = 0;
  }

  // No injected fault reaches the clean-up; the suite frees its driver; then the box comes
  // off the bus and the end checks run: no pool block of the driver, open key, system thread,
  // handle or file outlived the test, no request was completed twice, no platform misuse.
  void TearDown() override {
    PoolClearFault();
    PsFailThreadCreation(0);
    if (box_) box_->ClearFaults();
    ReleaseDriver();
    if (store_) {
      EXPECT_EQ(store_->OpenKeyCount(), 0u) << "registry key left open";
    }
    Unplug();
    EXPECT_EQ(PoolLiveCount(poolTag_), 0u) << "driver pool blocks leaked";
    EXPECT_EQ(PsLiveSystemThreadCount(), threadsBefore_) << "a system thread outlived the driver";
    EXPECT_EQ(PlatformOpenHandleCount(), handlesBefore_) << "a handle outlived the driver";
    EXPECT_EQ(OpenFileCount(), 0u) << "a file left open";
    EXPECT_EQ(IoDoubleCompletionCount(), 0u) << "a request completed twice";
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
  }

  // The suite ends its driver here: what it still holds after this is a leak.
  virtual void ReleaseDriver() {}

  // The completion mode of this run: the test's parameter in a suite instantiated over the
  // modes, the caller's thread otherwise.
  UsbCompletionMode Mode() const {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test != nullptr && test->value_param() != nullptr ? GetParam()
                                                            : UsbCompletionMode::Synchronous;
  }

  // A box on the bus (replacing one plugged before) with a registry store for its driver key;
  // nothing sent yet.
  void Plug(box::WorkingBoxConfig config = {}) {
    Unplug();
    box_ = std::make_unique<box::WorkingBox>(std::move(config));
    bus_ = std::make_unique<UsbBus>(box_.get(), Mode());
    ASSERT_NE(bus_->Pdo(), nullptr);
    store_ = std::make_unique<RegistryStore>();
    AttachRegistryStore(bus_->Pdo(), store_.get());
    mark_ = 0;
  }

  box::WorkingBox& Box() { return *box_; }
  UsbBus& Bus() { return *bus_; }
  PDEVICE_OBJECT Pdo() { return bus_->Pdo(); }
  RegistryStore& Store() { return *store_; }

  // The box's whole trace against an expected script, both printed in full on a mismatch.
  void ExpectTrace(const std::vector<std::string>& expected) {
    EXPECT_TRUE(box::TraceMatches(*box_, expected));
  }
  // Trace window: Traced() compares only what the box received after Mark().
  void Mark() { mark_ = box_->TraceSize(); }
  ::testing::AssertionResult Traced(const std::vector<std::string>& expected) {
    return box::TraceMatches(*box_, expected, mark_);
  }
  size_t TracedCount() const { return box_->TraceSize() - mark_; }
  std::vector<box::TraceEntry> TracedEntries() const { return box_->Trace(mark_); }

 private:
  // The store comes off the device object first, then the bus, then the box it served.
  void Unplug() {
    store_.reset();
    bus_.reset();
    box_.reset();
  }

  VirtualClockScope clock_;
  std::unique_ptr<box::WorkingBox> box_;
  std::unique_ptr<UsbBus> bus_;
  std::unique_ptr<RegistryStore> store_;
  ULONG poolTag_;
  ULONG threadsBefore_ = 0;
  ULONG handlesBefore_ = 0;
  size_t mark_ = 0;
};

}  // namespace test_support
