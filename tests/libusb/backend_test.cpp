// The libusb backend alone, through the real libusb over a simulated box behind the emulated
// node: the node's readiness trick on this machine, the status table, listing, control and
// bulk transfers, stall and clear-halt, abort-pipe reaching DISCARDURB, a control time-out, an
// unplug with a transfer in flight.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <libusb.h>
#include <thread>

#include "box/unprogrammedbox.h"
#include "box/usbdevfs/usbdevfsbus.h"
#include "box/workingbox.h"
#include "libusb/libusbdevice.h"
#include "platform/usb.h"

namespace {

using namespace std::chrono_literals;

// The trick the emulated node rests on: a pty slave with its output stopped does not poll
// writable, started it does, and the master's close makes it hang up. If the machine's kernel
// stops behaving so, libusb over the node would spin or hang: this says why.
TEST(NodeReadiness, PtySlaveFollowsOutputFlowAndHangsUpWithItsMaster) {
  // O_NOCTTY on both ends keeps the pty from becoming the controlling terminal of the test
  // process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // A zero time-out makes poll report the state at this moment instead of waiting for it to
  // change. Only POLLOUT is asked for, yet the same helper serves the hang-up check below, because
  // poll reports POLLHUP whether or not it was requested.
  auto revents = [&] {
    pollfd fd{slave, POLLOUT, 0};
    EXPECT_GE(poll(&fd, 1, 0), 0);
    return fd.revents;
  };
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  EXPECT_EQ(revents() & POLLOUT, 0);
  ASSERT_EQ(tcflow(slave, TCOON), 0);
  EXPECT_NE(revents() & POLLOUT, 0);
  // Stopped again first, so the hang-up is seen on a slave that is not writable, as a waiting node
  // would be.
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  close(master);
  EXPECT_NE(revents() & POLLHUP, 0);
  close(slave);
}

struct StatusCase {
  int Transfer;
  USBD_STATUS Usbd;
};
TEST(LibusbStatus, EveryTransferStatusHasItsBusStatus) {
  const StatusCase cases[] = {
      {LIBUSB_TRANSFER_COMPLETED, USBD_STATUS_SUCCESS},
      {LIBUSB_TRANSFER_STALL, USBD_STATUS_STALL_PID},
      {LIBUSB_TRANSFER_NO_DEVICE, USBD_STATUS_DEVICE_GONE},
      {LIBUSB_TRANSFER_OVERFLOW, USBD_STATUS_DATA_OVERRUN},
      {LIBUSB_TRANSFER_TIMED_OUT, USBD_STATUS_DEV_NOT_RESPONDING},
      {LIBUSB_TRANSFER_ERROR, USBD_STATUS_XACT_ERROR},
      {LIBUSB_TRANSFER_CANCELLED, USBD_STATUS_CANCELED},
  };
  // The streamed transfer status tells which row failed, since every row shares this one line.
  for (const StatusCase& c : cases) EXPECT_EQ(UsbdStatusFromLibusbTransfer(c.Transfer), c.Usbd) << c.Transfer;
  // A libusb call that fails outright returns a negative error code, numbered apart from the
  // status of a finished transfer, so it has its own mapping. A stall and a lost device must come
  // out the same by either way.
  EXPECT_EQ(UsbdStatusFromLibusbError(LIBUSB_ERROR_PIPE), USBD_STATUS_STALL_PID);
  EXPECT_EQ(UsbdStatusFromLibusbError(LIBUSB_ERROR_NO_DEVICE), USBD_STATUS_DEVICE_GONE);
}

// Puts a simulated box behind the emulated node and opens it through libusb. A test calls OpenBox
// first, and Configure before any bulk transfer, since a USB device offers its bulk endpoints only
// once configured.
class LibusbBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs; resetting the empty pointers
    // then does nothing.
    if (!box::UsbdevfsBus::Preloaded()) GTEST_SKIP() << "not run under umockdev-wrapper";
    bus_ = std::make_unique<box::UsbdevfsBus>();
  }
  void TearDown() override {
    // Users go before what they use: the device handle is closed before its libusb context ends,
    // and both are gone before the bus takes the node away. The box stays until the fixture itself
    // is destroyed.
    device_.reset();
    context_.reset();
    bus_.reset();
  }

  // A working box plugged in, libusb started, the box's node opened.
  box::WorkingBox& OpenBox(box::WorkingBoxConfig config = box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High)) {
    // The bus gets only a raw pointer, so the fixture keeps the box alive.
    box_ = std::make_unique<box::WorkingBox>(config);
    Open(box_.get());
    return *box_;
  }
  void Open(UsbDevice* theBox) {
    address_ = bus_->Plug(theBox);
    ASSERT_NE(address_, 0);
    // Started after the plug, so the box is already on the bus when libusb first enumerates.
    context_ = std::make_unique<LibusbContext>();
    std::string why;
    ASSERT_EQ(context_->Start(&why), STATUS_SUCCESS) << why;
    ASSERT_EQ(context_->Open(box::UsbdevfsBus::BusNumber, address_, &device_, &why), STATUS_SUCCESS) << why;
  }

  UsbTransferResult Configure() {
    // Request type 0x00 is a standard host-to-device request to the device itself; the
    // configuration value travels in wValue and there is no data stage.
    const USB_SETUP_PACKET setConfiguration{0x00, USB_REQUEST_SET_CONFIGURATION,
                                            box::BoxConfigurationValue, 0, 0};
    return device_->ConfigurationRequest(setConfiguration);
  }

  std::unique_ptr<box::WorkingBox> box_;  // outlives the bus
  std::unique_ptr<box::UsbdevfsBus> bus_;
  std::unique_ptr<LibusbContext> context_;
  std::unique_ptr<LibusbDevice> device_;
  UCHAR address_ = 0;
};

TEST_F(LibusbBackend, ListsTheBoxWithItsIdsAndSpeed) {
  OpenBox();
  const std::vector<LibusbDeviceInfo> devices = context_->List();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Bus, 1);
  EXPECT_EQ(devices[0].Address, address_);
  EXPECT_EQ(devices[0].VendorId, box::WorkingBoxVendorId);
  EXPECT_EQ(devices[0].ProductId, box::WorkingBoxProductId);
  EXPECT_TRUE(devices[0].HighSpeed);
  EXPECT_EQ(devices[0].Node(), box::UsbdevfsBus::NodePath(address_));
}

TEST_F(LibusbBackend, ControlTransfersReachTheBoxAndItsLog) {
  box::WorkingBox& theBox = OpenBox(box::WorkingBoxConfig());
  UCHAR descriptor[18] = {};
  // 0x80 reads from the device; wValue 0x0100 holds descriptor type 1 (device) in its high byte
  // and index 0 in its low byte. A device descriptor is 18 bytes long.
  const USB_SETUP_PACKET get{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, sizeof descriptor};
  const UsbTransferResult result = device_->ControlTransfer(get, descriptor);
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(result.Transferred, sizeof descriptor);
  EXPECT_EQ(std::vector<UCHAR>(descriptor, descriptor + sizeof descriptor), theBox.DeviceDescriptorBytes());
  // Plugging, starting libusb and opening leave nothing in the box's trace, so entry 0 is the read
  // above.
  ASSERT_EQ(theBox.TraceSize(), 1u);
  EXPECT_EQ(theBox.Trace()[0].Setup.wValue, 0x0100);

  const UsbTransferResult configured = Configure();
  EXPECT_EQ(configured.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(theBox.ConfigurationValue(), box::BoxConfigurationValue);

  // A request the box refuses stalls, as on the wire.
  const USB_SETUP_PACKET unknown{0x40, 0x77, 0, 0, 0};
  // 0x40 marks a vendor request to the device. Its length is 0, so no buffer is needed.
  EXPECT_EQ(device_->ControlTransfer(unknown, nullptr).UrbStatus, USBD_STATUS_STALL_PID);
  // Every ioctl libusb issued on the way was one the emulated node knows.
  EXPECT_EQ(bus_->UnknownIoctls(), 0u);
}

TEST_F(LibusbBackend, BulkInMovesTheBoxsBytesAndAStallIsClearedByAPipeReset) {
  box::WorkingBox& theBox = OpenBox();
  ASSERT_EQ(Configure().UrbStatus, USBD_STATUS_SUCCESS);
  std::vector<UCHAR> buffer(4096);
  // 4096 bytes are eight full 512-byte high-speed packets, so no short packet ends the transfer
  // early.
  UsbTransferResult result = device_->BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), 4096);
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(result.Transferred, 4096u);

  theBox.StallEndpoint(box::BoxBulkInEndpoint);
  result = device_->BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), 512);
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_STALL_PID);
  EXPECT_EQ(result.IrpStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device_->ResetPipe(box::BoxBulkInEndpoint), USBD_STATUS_SUCCESS);
  EXPECT_FALSE(theBox.EndpointHalted(box::BoxBulkInEndpoint));
  // The same read that stalled now succeeds, which shows that the reset restored the data flow and
  // did more than drop the halt flag.
  result = device_->BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), 512);
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(result.Transferred, 512u);
}

TEST_F(LibusbBackend, AbortPipeEndsAWaitingTransferCancelledThroughDiscardUrb) {
  box::WorkingBox& theBox = OpenBox();
  ASSERT_EQ(Configure().UrbStatus, USBD_STATUS_SUCCESS);
  // The box delivers 100 of the 512 bytes and then goes silent, leaving the transfer pending with
  // a partial count to check after the abort.
  theBox.ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).Move(100).Hang());
  std::vector<UCHAR> buffer(512);
  // BulkTransfer blocks, so it runs on its own thread while this one aborts. The buffer is
  // declared before the future, whose destructor waits for the read, so the buffer outlives the
  // transfer even if an assertion returns early.
  auto read = std::async(std::launch::async, [&] {
    return device_->BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), 512);
  });
  // Still unfinished after 100 ms: the abort meets a waiting transfer, not a completed one.
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(device_->AbortPipe(box::BoxBulkInEndpoint), USBD_STATUS_SUCCESS);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  const UsbTransferResult result = read.get();
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_CANCELED);
  EXPECT_EQ(result.IrpStatus, STATUS_CANCELLED);
  // Bytes that arrived before the cancel are still counted.
  EXPECT_EQ(result.Transferred, 100u);
  EXPECT_EQ(bus_->Discards(address_), 1u);
}

TEST_F(LibusbBackend, AControlRequestTheBoxDoesNotAnswerInTimeEndsNotResponding) {
  box::WorkingBox& theBox = OpenBox(box::WorkingBoxConfig());
  device_->SetControlTimeoutMs(30);
  theBox.SetTransferLatency(150000);
  const USB_SETUP_PACKET get{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18};
  UCHAR descriptor[18];
  const auto start = std::chrono::steady_clock::now();
  const UsbTransferResult result = device_->ControlTransfer(get, descriptor);
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  // A loose bound, far above the 30 ms set, so a slow machine passes while a request that ignores
  // the setting and waits much longer fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(LibusbBackend, UnplugEndsATransferInFlightWithDeviceGone) {
  box::WorkingBox& theBox = OpenBox();
  ASSERT_EQ(Configure().UrbStatus, USBD_STATUS_SUCCESS);
  // No bytes are moved before the hang, so only the unplug can end this read.
  theBox.ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).Hang());
  std::vector<UCHAR> buffer(512);
  auto read = std::async(std::launch::async, [&] {
    return device_->BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), 512);
  });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  bus_->Unplug(address_);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  const UsbTransferResult result = read.get();
  EXPECT_EQ(result.UrbStatus, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(result.IrpStatus, STATUS_DEVICE_NOT_CONNECTED);
  // libusb hears of it and the port reads empty.
  for (int i = 0; i < 100 && !device_->Gone(); ++i) std::this_thread::sleep_for(10ms);
  // Preset to a non-zero value, so the 0 checked below must have been written by the call. The
  // query itself succeeds on a departed device; the absence shows in the port bits. The loop above
  // gives libusb up to about a second (100 waits of 10 ms) to notice.
  ULONG port = 0xFF;
  EXPECT_EQ(device_->GetPortStatus(&port), STATUS_SUCCESS);
  EXPECT_EQ(port, 0u);
}

}  // namespace
