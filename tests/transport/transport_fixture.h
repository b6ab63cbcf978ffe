// Fixture of the transport suite: a simulated working box on a USB bus in the completion mode
// the test is instantiated with, a zero-filled DeviceContext whose LowerDevice is the bus's
// PDO, the virtual clock, and checks at the end that nothing leaked and the platform saw no
// misuse.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "functional/transport/usbdi.h"
#include "functional/devicecontext.h"
#include "platform/kernel.h"
#include "platform/usbbus.h"
#include "tests/support/boxtrace.h"
#include "tests/support/completionmodes.h"

class TransportTest : public ::testing::TestWithParam<UsbCompletionMode> {
 protected:
  void SetUp() override {
    PlatformClearFaults();
    PoolClearFault();
  }

  void TearDown() override {
    PoolClearFault();
    if (device_ != nullptr) {
      FreeTransferObjects(device_.get());
      FreeConfiguration(device_.get());
    }
    bus_.reset();
    box_.reset();
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), 0u) << "driver pool blocks leaked";
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
  }

  // A box on the bus and a context that only knows its LowerDevice.
  void Plug(box::WorkingBoxConfig config = {}) {
    bus_.reset();
    box_ = std::make_unique<box::WorkingBox>(std::move(config));
    bus_ = std::make_unique<UsbBus>(box_.get(), GetParam());
    ASSERT_NE(bus_->Pdo(), nullptr);
    device_ = std::make_unique<DeviceContext>();
    device_->LowerDevice = bus_->Pdo();
  }

  // Plug, configure and allocate the transfer objects as the bring-up does; empty trace.
  void BringUp(box::WorkingBoxConfig config = {}) {
    Plug(std::move(config));
    ASSERT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);
    ASSERT_EQ(AllocateTransferObjects(Device()), STATUS_SUCCESS);
    box_->ClearTrace();
    ClockResetStatistics();
  }

  box::WorkingBox& Box() { return *box_; }
  UsbBus& Bus() { return *bus_; }
  DeviceContext* Device() { return device_.get(); }

  // The box's trace against an expected script, both printed in full on a mismatch.
  void ExpectTrace(const std::vector<std::string>& expected) {
    EXPECT_TRUE(box::TraceMatches(*box_, expected));
  }

  // 10 ms retry pauses the code took (virtual time, no wall time).
  static ULONG RetryPauses() {
    const ClockStatistics stats = GetClockStatistics();
    EXPECT_EQ(stats.DelayedTime, static_cast<LONGLONG>(stats.Delays) * -TransferRetryPause);
    return stats.Delays;
  }

 private:
  VirtualClockScope clock_;
  std::unique_ptr<box::WorkingBox> box_;
  std::unique_ptr<UsbBus> bus_;
  std::unique_ptr<DeviceContext> device_;
};
