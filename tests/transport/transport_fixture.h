// Fixture of the transport suite: the bus base (tests/support/bustest.h) with a zero-filled
// DeviceContext whose LowerDevice is the bus's PDO; at the end the context's configuration
// and transfer objects are freed before the base checks that nothing leaked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "functional/transport/usbdi.h"
#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "platform/usbbus.h"
#include "tests/support/boxtrace.h"
#include "tests/support/bustest.h"
#include "tests/support/completionmodes.h"

class TransportTest : public test_support::BusTest {
 protected:
  TransportTest() : BusTest(VorskaPoolTag) {}

  void ReleaseDriver() override {
    if (device_ != nullptr) {
      FreeTransferObjects(device_.get());
      FreeConfiguration(device_.get());
    }
  }

  // A box on the bus and a context that only knows its LowerDevice.
  void Plug(box::WorkingBoxConfig config = {}) {
    BusTest::Plug(std::move(config));
    device_ = std::make_unique<DeviceContext>();
    device_->LowerDevice = Pdo();
  }

  // Plug, configure and allocate the transfer objects as the bring-up does; empty trace.
  void BringUp(box::WorkingBoxConfig config = {}) {
    Plug(std::move(config));
    ASSERT_EQ(ConfigureDevice(Device()), STATUS_SUCCESS);
    ASSERT_EQ(AllocateTransferObjects(Device()), STATUS_SUCCESS);
    Box().ClearTrace();
    ClockResetStatistics();
  }

  DeviceContext* Device() { return device_.get(); }

  // One staged capture of `length` bytes into buffer_, the bytes moved in moved_.
  NTSTATUS Capture(ULONG length) {
    buffer_.assign(length, 0);
    return StagedBulkTransfer(Device(), Device()->BulkInPipe, length, &moved_, CaptureTransferFlags,
                              buffer_.data());
  }

  // 10 ms retry pauses the code took (virtual time, no wall time).
  static ULONG RetryPauses() {
    const ClockStatistics stats = GetClockStatistics();
    EXPECT_EQ(stats.DelayedTime, static_cast<LONGLONG>(stats.Delays) * -TransferRetryPause);
    return stats.Delays;
  }

  std::vector<UCHAR> buffer_;
  ULONG moved_ = 0xDEAD;  // not a count any transfer here reports, so an unwritten one shows

 private:
  std::unique_ptr<DeviceContext> device_;
};
