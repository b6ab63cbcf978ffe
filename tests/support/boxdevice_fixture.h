// Shared base of the suites that drive one DeviceContext straight over a simulated working
// box (no stream class host): the box on a USB bus, a registry store for the bus's device
// object, a zero-filled DeviceContext whose LowerDevice is the bus's PDO, a trace window, and
// at the end the checks that no pool block outlived the test, no key stayed open and the
// platform saw no misuse. The wire-line helpers the suites' own spellings build on come with
// it (tests/support/tracelines.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "functional/capturemodes.h"
#include "functional/controltables.h"
#include "functional/devicecontext.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/usbbus.h"
#include "tests/support/boxtrace.h"
#include "tests/support/tracelines.h"

namespace test_support {

// A scripted failure of the nth vendor command `command` from now: the box stalls it.
inline box::TransferFault FailCommand(UCHAR command, ULONG nth = 1) {
  return box::TransferFault::OnCommand(command).At(nth).Fail(USBD_STATUS_STALL_PID);
}

// The DeviceContext fields that every suite's bring-up defaults share, from the driver's own
// tables rather than copies of their numbers: codec state, audio rate, the MPEG-2 capture mode
// on NTSC-M with its bit rates for the bus speed and its capture size.
inline void SetCommonBringUpDefaults(DeviceContext* device) {
  device->CodecMode = CodecModeUnprepared;
  device->AudioSamplingFrequency = AudioSamplingFrequencyStart;
  device->CaptureMode = CaptureModeMpeg2;
  device->VideoStandard = KS_AnalogVideo_NTSC_M;
  ApplyCaptureModeDefaults(device);
}

struct BoxDeviceOptions {
  box::BusSpeed Speed = box::BusSpeed::Full;
  UsbCompletionMode Mode = UsbCompletionMode::Synchronous;
  bool VirtualTime = false;  // the clock in virtual time from before the box exists
};

class BoxDeviceTest : public ::testing::Test {
 protected:
  explicit BoxDeviceTest(BoxDeviceOptions options = {})
      : clock_(options.VirtualTime ? std::make_unique<VirtualClockScope>() : nullptr),
        box_(box::WorkingBoxConfig().WithSpeed(options.Speed)),
        bus_(&box_, options.Mode) {}

  // The box's bus and driver key attached to the context; the suite adds its own set-up and
  // then calls TakePoolBaseline().
  void SetUp() override {
    PlatformClearFaults();
    AttachRegistryStore(bus_.Pdo(), &store_);
    device_->LowerDevice = bus_.Pdo();
  }
  // What the suite's set-up holds from here on is not a leak.
  void TakePoolBaseline() { poolBaseline_ = PoolLiveCount(VorskaPoolTag); }

  // The end checks; the suite frees what its set-up holds after them.
  void TearDown() override {
    PoolClearFault();
    bus_.WaitIdle();
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), poolBaseline_) << "pool blocks left behind";
    EXPECT_EQ(store_.OpenKeyCount(), 0u) << "registry key left open";
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
  }

  DeviceContext* Device() { return device_.get(); }

  // Starts a trace window: Traced() and TracedCount() look only at what came after.
  void Mark() { mark_ = box_.TraceSize(); }
  ::testing::AssertionResult Traced(const Script& expected) {
    return box::TraceMatches(box_, expected, mark_);
  }
  size_t TracedCount() const { return box_.TraceSize() - mark_; }
  std::vector<box::TraceEntry> TracedEntries() const { return box_.Trace(mark_); }

 private:
  std::unique_ptr<VirtualClockScope> clock_;

 protected:
  box::WorkingBox box_;
  UsbBus bus_;
  RegistryStore store_;
  std::unique_ptr<DeviceContext> device_ = std::make_unique<DeviceContext>();

 private:
  ULONG poolBaseline_ = 0;
  size_t mark_ = 0;
};

}  // namespace test_support
