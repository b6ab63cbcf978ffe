// The USB bus driver, in both completion modes, over a small fake device: configuration
// selection, descriptor, vendor and class requests as setup packets, bulk transfers on the
// pipe's endpoint, pipe resets, port status, unplug and re-plug; the trace of what the bus
// delivers, with its sinks and the addresses the manager gives. Also the USBD helpers.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pnpmanager.h"
#include "platform/usbbus.h"
#include "platform/usbtrace.h"
#include "platform_fixture.h"

namespace {

// Configuration 1: one interface with bulk IN 0x81 (512), bulk OUT 0x02 (64), interrupt IN 0x83
// (8, interval 4); a class-specific descriptor sits between the interface and its endpoints.
constexpr UCHAR kConfiguration[] = {
    9, 2, 44, 0, 1, 1, 0, 0x80, 50,    // configuration: wTotalLength 44, value 1
    9, 4, 0, 0, 3, 0xFF, 0x01, 0x02, 0,  // interface 0 alt 0, 3 endpoints, class FF/01/02
    5, 0x24, 0, 0, 0,                  // class-specific
    7, 5, 0x81, 2, 0x00, 0x02, 0,      // bulk IN, 512
    7, 5, 0x02, 2, 0x40, 0x00, 0,      // bulk OUT, 64
    7, 5, 0x83, 3, 0x08, 0x00, 4,      // interrupt IN, 8
};
// The first header's total length byte, 44, has to equal the array size: 9 + 9 + 5 + 3 * 7 = 44.
// Adding or removing a descriptor means changing both that byte and this check.
static_assert(sizeof(kConfiguration) == 44);

// Plays the device side of the bus. Tests set the public fields to choose its answers and
// afterwards read what it recorded. Only the state of a hanging bulk transfer is under HangLock;
// the other records are plain vectors, so a test reads them once the request that fills them has
// completed.
class FakeDevice : public UsbDevice {
 public:
  // The setup packet is recorded first, then the hook runs, then an answer is chosen. A
  // configuration descriptor read is answered before ControlResult is looked at, so it succeeds
  // even when a test has set a failing result.
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override {
    Setups.push_back(setup);
    // Runs while the bus is still waiting for this call to return, which is what lets a test
    // detach the device in the middle of a transfer.
    if (OnControl) OnControl();
    // data is null for a request without a data stage (the release build's checks see that path).
    if (setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && (setup.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      // Answers the shorter of the two lengths, as a device does: a request for 521 bytes gets 44,
      // a request for 9 gets just the configuration header.
      const ULONG n = setup.wLength < sizeof(kConfiguration) ? setup.wLength : sizeof(kConfiguration);
      if (data != nullptr) std::memcpy(data, kConfiguration, n);
      return {USBD_STATUS_SUCCESS, STATUS_SUCCESS, n};
    }
    // Device-to-host data is the pattern 0xA0, 0xA1, 0xA2 and so on, wrapping to 0 at byte 96, so
    // a test can tell device bytes from its own.
    if (data != nullptr && (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST)) {
      for (ULONG i = 0; i < setup.wLength; ++i) data[i] = static_cast<UCHAR>(0xA0 + i);
    } else if (data != nullptr && setup.wLength > 0) {
      // Replaces the earlier contents, so OutData holds the payload of the latest host-to-device
      // request that had one.
      OutData.assign(data, data + setup.wLength);
    }
    // Success reports the whole wLength as moved. A failure returns ControlResult unchanged, with
    // its own byte count, although an IN buffer has already been filled by this point.
    return ControlResult.UrbStatus == USBD_STATUS_SUCCESS
               ? UsbTransferResult{USBD_STATUS_SUCCESS, STATUS_SUCCESS, setup.wLength}
               : ControlResult;
  }
  // Either hangs until an abort or moves up to BulkAvailable bytes at once. The hanging branch
  // returns before the recording below, so a hung transfer shows up in Hung and not in
  // BulkEndpoints or BulkLengths.
  UsbTransferResult BulkTransfer(UCHAR endpoint, UCHAR* buffer, ULONG length) override {
    if (BulkHangs) {
      // Stops answering until the pipe is aborted.
      std::unique_lock<std::mutex> guard(HangLock);
      // Counted under the lock and before the notification, so WaitUntilHung cannot miss it,
      // whichever thread gets there first.
      ++Hung;
      HangChanged.notify_all();
      // Waiting releases HangLock, which is how AbortPipe can get in from another thread. An abort
      // of any endpoint ends the wait, and since Aborted is not emptied here, a later hanging
      // transfer would return at once.
      HangChanged.wait(guard, [&] { return Aborted.size() > 0; });
      return {USBD_STATUS_CANCELED, STATUS_CANCELLED, 0};
    }
    BulkEndpoints.push_back(endpoint);
    BulkLengths.push_back(length);
    // With the default BulkAvailable of 0xFFFFFFFF the whole length moves. With 600 available, a
    // request for 1000 moves 600.
    const ULONG moved = length < BulkAvailable ? length : BulkAvailable;
    // Only IN endpoints, with the direction bit set as in 0x81, have their buffer written. Byte i
    // is i * 3 modulo 256, so byte 599 is 1797 mod 256 = 5.
    if (endpoint & USB_ENDPOINT_DIRECTION_MASK)
      for (ULONG i = 0; i < moved; ++i) buffer[i] = static_cast<UCHAR>(i * 3);
    // The moved count is returned with a failing status too, so tests can check that a failed
    // transfer still reports its partial length.
    return {BulkStatus, USBD_SUCCESS(BulkStatus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, moved};
  }
  USBD_STATUS ResetPipe(UCHAR endpoint) override {
    Resets.push_back(endpoint);
    return USBD_STATUS_SUCCESS;
  }
  NTSTATUS GetPortStatus(ULONG* status) override {
    *status = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
    return STATUS_SUCCESS;
  }
  // The pointer is borrowed: the test that sets Own keeps the sink alive and clears the field
  // before the sink goes away.
  UsbTraceSink* TraceSink() override { return Own; }
  // Has to be called on a different thread from the one stuck in BulkTransfer. The endpoint is
  // added under the lock that guards the waiter's condition, so the wake-up cannot be lost.
  USBD_STATUS AbortPipe(UCHAR endpoint) override {
    std::lock_guard<std::mutex> guard(HangLock);
    Aborted.push_back(endpoint);
    HangChanged.notify_all();
    return USBD_STATUS_SUCCESS;
  }
  // Returns false after ten seconds, so a transfer that never reaches the device becomes a test
  // failure instead of an endless wait.
  bool WaitUntilHung() {
    std::unique_lock<std::mutex> guard(HangLock);
    return HangChanged.wait_for(guard, std::chrono::seconds(10), [&] { return Hung > 0; });
  }

  bool BulkHangs = false;
  std::mutex HangLock;
  // Shared by two kinds of waiter, the hung transfer and WaitUntilHung. Their conditions differ,
  // hence notify_all at each signal.
  std::condition_variable HangChanged;
  ULONG Hung = 0;
  std::vector<UCHAR> Aborted;

  UsbTraceSink* Own = nullptr;  // the device's own log, if the test gives it one

  std::vector<USB_SETUP_PACKET> Setups;
  std::vector<UCHAR> OutData;
  std::vector<UCHAR> BulkEndpoints;
  std::vector<ULONG> BulkLengths;
  std::vector<UCHAR> Resets;
  // Only a failing UrbStatus here has an effect; on success ControlTransfer builds its own result
  // from wLength.
  UsbTransferResult ControlResult{USBD_STATUS_SUCCESS, STATUS_SUCCESS, 0};
  ULONG BulkAvailable = 0xFFFFFFFF;
  USBD_STATUS BulkStatus = USBD_STATUS_SUCCESS;
  // A plain function pointer takes only lambdas without captures, so a hook reaches its bus
  // through a global.
  void (*OnControl)() = nullptr;
};

// A setup packet is eight bytes without padding, so comparing the raw bytes compares every field.
bool SameSetup(const USB_SETUP_PACKET& a, const USB_SETUP_PACKET& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A trace sink that keeps every event with a copy of the bytes it carries.
struct Heard {
  // Event.Data is always null here; the bytes it pointed to are in Data.
  UsbTraceEvent Event;
  std::vector<UCHAR> Data;
};
// Copies at the moment of the call, because the event's data pointer refers to the requester's
// buffer, which may be changed or gone by the time the test looks. It takes no lock, so tests read
// Events after their requests have completed.
class RecordingSink final : public UsbTraceSink {
 public:
  void Record(const UsbTraceEvent& event) override {
    // Picks how many bytes mean something at this stage. A submitted IN request has nothing yet, a
    // submitted OUT request carries all it asks to send, and a completion carries what moved. A
    // bulk IN of 100 that moves 60 gives 0 bytes, then 60.
    const ULONG bytes = event.Stage == UsbTraceStage::Submit ? (event.In() ? 0 : event.Requested) : event.Moved;
    Heard heard{event, {}};
    if (event.Data != nullptr) heard.Data.assign(event.Data, event.Data + bytes);
    // Cleared so that no test can follow a pointer into a buffer that may no longer exist.
    heard.Event.Data = nullptr;
    Events.push_back(heard);
  }
  std::vector<Heard> Events;
};

// The bus number and the device address differ, so an event with the two swapped fails the
// comparison.
constexpr USHORT kTraceBus = 3;
constexpr UCHAR kTraceAddress = 7;

// Each TEST_P runs once per completion mode. The fixture owns the bus and lends it device_ and
// trace_, which are members and so outlive it.
class UsbBusTest : public PlatformTest, public ::testing::WithParamInterface<UsbCompletionMode> {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Created after the platform is set up and deleted before it is torn down. A member object
    // would be destroyed too late for that, so the bus is held by pointer.
    bus_ = new UsbBus(&device_, GetParam(), &trace_, kTraceAddress);
    ASSERT_NE(bus_->Pdo(), nullptr);
  }
  void TearDown() override {
    delete bus_;
    PlatformTest::TearDown();
  }

  // Sends an internal device-control request the way the drivers do and waits for it.
  NTSTATUS Send(ULONG code, PVOID argument1) {
    // The event and the status block live on this stack and are written at completion, so the
    // function must not return while the request is pending.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE makes it an internal device control request. An IRP built this way is freed by the I/O
    // manager once it completes, so it is not touched after the call below; the result is read
    // from iosb.
    PIRP irp = IoBuildDeviceIoControlRequest(code, bus_->Pdo(), nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    // Argument1 is a URB for a submit request and a ULONG to fill for a port status request.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    NTSTATUS status = IofCallDriver(bus_->Pdo(), irp);
    // Pins the contract of the modes: through Send, even a refused request returns STATUS_PENDING
    // in pending mode and never does in synchronous mode. An abort does not follow this rule, so
    // its test builds its own IRP.
    EXPECT_EQ(status == STATUS_PENDING, GetParam() == UsbCompletionMode::Pending);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      // iosb holds the final status only once the event is set; before that the one known result
      // is STATUS_PENDING.
      status = iosb.Status;
    }
    // Matters in synchronous mode, where the returned status and the one stored at completion come
    // by separate ways and must agree.
    EXPECT_EQ(status, iosb.Status);
    return status;
  }
  // Returns the NTSTATUS of the IRP. The USBD status is a separate result that callers read from
  // the URB header.
  NTSTATUS Submit(PURB urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

  // Selects configuration 1 and keeps the pipe handles.
  void Configure() {
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(Configuration(), &size);
    ASSERT_NE(urb, nullptr);
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    // The limit is an input of the request, so it has to be raised before submitting. Tests rely
    // on it: 0x100000 bytes is allowed on these pipes and 0x100001 is refused.
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) info->Pipes[i].MaximumTransferSize = 0x100000;
    ASSERT_EQ(Submit(urb), STATUS_SUCCESS);
    // Copied out because the pipe array is part of the URB, which is freed on the next line. The
    // handles stay usable until the device is detached.
    for (ULONG i = 0; i < 3; ++i) pipes_[i] = info->Pipes[i];
    ExFreePool(urb);
  }
  // Gives a writable copy, since the USBD helpers take a non-const descriptor. Every call rewrites
  // descriptor_ and returns the same address, so changes made through an earlier pointer are lost.
  PUSB_CONFIGURATION_DESCRIPTOR Configuration() {
    std::memcpy(descriptor_, kConfiguration, sizeof(kConfiguration));
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor_);
  }
  // The URB belongs to the caller, so its status and the length moved can be read after the call.
  // It is cleared first, which lets one URB serve several transfers.
  NTSTATUS Bulk(USBD_PIPE_HANDLE pipe, UCHAR* buffer, ULONG length, ULONG flags, URB* urb) {
    RtlZeroMemory(urb, sizeof(*urb));
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                           length, flags, nullptr);
    return Submit(urb);
  }

  UsbTrace trace_{kTraceBus};
  FakeDevice device_;
  UsbBus* bus_ = nullptr;
  UCHAR descriptor_[64] = {};
  USBD_PIPE_INFORMATION pipes_[3] = {};
};

// Selecting a configuration costs exactly one control request, SET_CONFIGURATION with value 1 and
// no data. The pipes are filled from the descriptor in the URB, not read again from the device.
TEST_P(UsbBusTest, SelectConfigurationSetsItOnTheWireAndFillsThePipes) {
  Configure();
  ASSERT_EQ(device_.Setups.size(), 1u);
  EXPECT_TRUE(SameSetup(device_.Setups[0], USB_SETUP_PACKET{0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}));
  struct Expected {
    UCHAR Endpoint;
    USHORT MaxPacket;
    USBD_PIPE_TYPE Type;
    UCHAR Interval;
  };
  // Packet sizes are little-endian in the descriptor: 0x00, 0x02 is 0x0200 = 512. The order is
  // that of the endpoint descriptors, with the class-specific one before them skipped.
  const Expected expected[] = {
      {0x81, 512, UsbdPipeTypeBulk, 0}, {0x02, 64, UsbdPipeTypeBulk, 0}, {0x83, 8, UsbdPipeTypeInterrupt, 4}};
  for (ULONG i = 0; i < 3; ++i) {
    EXPECT_EQ(pipes_[i].EndpointAddress, expected[i].Endpoint);
    EXPECT_EQ(pipes_[i].MaximumPacketSize, expected[i].MaxPacket);
    EXPECT_EQ(pipes_[i].PipeType, expected[i].Type);
    EXPECT_EQ(pipes_[i].Interval, expected[i].Interval);
    EXPECT_NE(pipes_[i].PipeHandle, nullptr);
    EXPECT_EQ(bus_->PipeMaximumTransferSize(i), 0x100000u);
  }
  EXPECT_NE(pipes_[0].PipeHandle, pipes_[1].PipeHandle);
  EXPECT_EQ(bus_->ConfigurationValue(), 1);
  EXPECT_EQ(bus_->PipeCount(), 3u);
}

TEST_P(UsbBusTest, SelectConfigurationFillsTheInterfaceAndConfigurationHandles) {
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(Configuration(), &size);
  ASSERT_NE(urb, nullptr);
  // One interface with three pipes: the helper's size counts the endpoints that belong to the
  // chosen interface.
  EXPECT_EQ(size, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 3));
  ASSERT_EQ(Submit(urb), STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectConfiguration.Interface;
  EXPECT_NE(info.InterfaceHandle, nullptr);
  EXPECT_EQ(info.Class, 0xFF);
  EXPECT_EQ(info.SubClass, 0x01);
  EXPECT_EQ(info.Protocol, 0x02);
  EXPECT_EQ(info.NumberOfPipes, 3u);
  // Unlike Configure, this test leaves the limits alone, so the default that the helper wrote into
  // the request is what the bus keeps.
  EXPECT_EQ(bus_->PipeMaximumTransferSize(0), USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  ExFreePool(urb);
}

TEST_P(UsbBusTest, SelectConfigurationRefusesARequestTooShortForItsPipes) {
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(Configuration(), &size);
  // Takes away the room for one pipe entry, so the request claims three pipes but has space for
  // two. Filling the third would write past the stated length, and the bus must refuse before it
  // sends anything.
  urb->UrbHeader.Length = static_cast<USHORT>(size - sizeof(USBD_PIPE_INFORMATION));
  EXPECT_EQ(Submit(urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(device_.Setups.empty());  // nothing reached the device
  ExFreePool(urb);
}

TEST_P(UsbBusTest, DescriptorRequestReadsFromTheDeviceAndReportsTheLength) {
  // Larger than the 44-byte descriptor, so the read comes up short and the returned length has to
  // be the device's count and not the buffer size.
  UCHAR buffer[521];
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               buffer, nullptr, sizeof(buffer), nullptr);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, sizeof(kConfiguration));
  EXPECT_EQ(std::memcmp(buffer, kConfiguration, sizeof(kConfiguration)), 0);
  ASSERT_EQ(device_.Setups.size(), 1u);
  // wValue 0x0200 is the descriptor type 2 in the high byte and the index 0 in the low byte.
  // wLength is the 521 bytes asked for, not the 44 that came back.
  EXPECT_TRUE(SameSetup(device_.Setups[0], USB_SETUP_PACKET{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 521}));
}

TEST_P(UsbBusTest, VendorAndClassRequestsBecomeTheirSetupPackets) {
  struct Case {
    USHORT Function;
    ULONG Flags;
    UCHAR RequestType;
  };
  // The request type is built from direction (0x80 for IN), type (0x40 vendor, 0x20 class) and
  // recipient (0 device, 1 interface). A class interface read is 0x80 + 0x20 + 0x01 = 0xA1. The
  // short-transfer flag must leave the byte unchanged.
  const Case cases[] = {
      {URB_FUNCTION_VENDOR_DEVICE, 0, 0x40},
      {URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xC0},
      {URB_FUNCTION_VENDOR_INTERFACE, USBD_SHORT_TRANSFER_OK, 0x41},
      {URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0xC1},
      {URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0xA1},
  };
  for (const Case& c : cases) {
    // The device is shared by all cases of the loop, so its records are emptied to make the counts
    // below belong to this case.
    device_.Setups.clear();
    device_.OutData.clear();
    UCHAR data[4] = {1, 2, 3, 4};
    URB urb{};
    UsbBuildVendorRequest(&urb, c.Function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), c.Flags, 0, 0xB2, 0x1234,
                          0x0023, data, nullptr, sizeof(data), nullptr);
    EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
    ASSERT_EQ(device_.Setups.size(), 1u);
    EXPECT_TRUE(SameSetup(device_.Setups[0], USB_SETUP_PACKET{c.RequestType, 0xB2, 0x1234, 0x0023, 4}))
        << std::hex << c.Function;
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);
    // The buffer is either replaced by the device's pattern or delivered to the device; which one
    // happened shows that the data stage ran in the direction the flags asked for.
    if (c.Flags & USBD_TRANSFER_DIRECTION_IN) {
      EXPECT_EQ(data[0], 0xA0);
      EXPECT_EQ(data[3], 0xA3);
    } else {
      EXPECT_EQ(device_.OutData, (std::vector<UCHAR>{1, 2, 3, 4}));
    }
  }
}

TEST_P(UsbBusTest, FailedControlTransferReportsTheDevicesStatuses) {
  // Two statuses that do not follow from one another: the NTSTATUS must arrive as the result of
  // the IRP and the stall code in the URB header.
  device_.ControlResult = {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 0};
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0xA0,
                        0x7F92, 0, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(Submit(&urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

TEST_P(UsbBusTest, BulkTransfersGoToThePipesEndpointAndReportBytesMoved) {
  Configure();
  // The 0xEE filler shows which bytes were written: byte 599 holds the pattern and byte 600, just
  // past the 600 moved, must still hold the filler.
  std::vector<UCHAR> buffer(1000, 0xEE);
  URB urb;
  device_.BulkAvailable = 600;
  EXPECT_EQ(Bulk(pipes_[0].PipeHandle, buffer.data(), 1000, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &urb),
            STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 600u);
  EXPECT_EQ(buffer[599], static_cast<UCHAR>(599 * 3));
  EXPECT_EQ(buffer[600], 0xEE);
  // A failure still reports what moved.
  device_.BulkStatus = USBD_STATUS_DEV_NOT_RESPONDING;
  device_.BulkAvailable = 100;
  EXPECT_EQ(Bulk(pipes_[1].PipeHandle, buffer.data(), 1000, USBD_SHORT_TRANSFER_OK, &urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
  EXPECT_EQ(device_.BulkEndpoints, (std::vector<UCHAR>{0x81, 0x02}));
  // Each transfer reaches the device as one call with its full length; the bus does not cut it
  // into packets of 512 or 64 bytes.
  EXPECT_EQ(device_.BulkLengths, (std::vector<ULONG>{1000, 1000}));

  URB reset{};
  reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  reset.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
  // The request names only a pipe handle, and the bus has to turn it back into endpoint 0x02.
  reset.UrbPipeRequest.PipeHandle = pipes_[1].PipeHandle;
  EXPECT_EQ(Submit(&reset), STATUS_SUCCESS);
  EXPECT_EQ(device_.Resets, (std::vector<UCHAR>{0x02}));
}

TEST_P(UsbBusTest, BulkRequestsTheBusCannotCarryAreRefused) {
  Configure();
  UCHAR buffer[16];
  struct Case {
    USBD_PIPE_HANDLE Pipe;
    ULONG Length;
    USBD_STATUS Status;
  };
  // The first handle is a valid address that the bus never gave out. The last length is one byte
  // over the limit set by Configure, while the buffer has 16 bytes, so the check must come before
  // the device is asked to write.
  const Case cases[] = {
      {&buffer, 16, USBD_STATUS_INVALID_PIPE_HANDLE},
      {nullptr, 16, USBD_STATUS_INVALID_PIPE_HANDLE},
      {pipes_[0].PipeHandle, 0x100001, USBD_STATUS_INVALID_PARAMETER},  // above MaximumTransferSize
  };
  for (const Case& c : cases) {
    URB urb;
    EXPECT_EQ(Bulk(c.Pipe, buffer, c.Length, USBD_TRANSFER_DIRECTION_IN, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, c.Status);
    // A refusal resets the length that went in, 16 or 0x100001, so a caller reading it does not
    // take the requested size for bytes moved.
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  }
  URB unknown{};
  unknown.UrbHeader.Length = sizeof(URB);
  // A function code that the bus does not serve; the header gets its own status for this, while
  // the IRP fails with the same NTSTATUS as the cases above.
  unknown.UrbHeader.Function = 0x0003;
  EXPECT_EQ(Submit(&unknown), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unknown.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
  EXPECT_TRUE(device_.BulkEndpoints.empty());
}

TEST_P(UsbBusTest, UnpluggedDeviceFailsEveryRequestUntilAnotherIsPluggedIn) {
  Configure();
  // Starts with all bits set, so a bus that leaves the value alone cannot pass.
  ULONG port = 0xFFFFFFFF;
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
  EXPECT_EQ(port, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

  bus_->Detach();
  EXPECT_FALSE(bus_->IsAttached());
  // Port status is the exception while unplugged: the request succeeds and reports no bits, so a
  // driver can ask whether its device is still there.
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
  EXPECT_EQ(port, 0u);
  UCHAR buffer[64];
  URB urb;
  EXPECT_EQ(Bulk(pipes_[0].PipeHandle, buffer, sizeof(buffer), USBD_TRANSFER_DIRECTION_IN, &urb),
            STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  URB vendor{};
  UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, 0xB0, 0, 0, buffer, nullptr, 8, nullptr);
  EXPECT_EQ(Submit(&vendor), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(vendor.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // The URB went in asking for 8 bytes and comes back with 0, since nothing moved.
  EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferBufferLength, 0u);

  // Re-enumeration: a new device, and the old pipe handles mean nothing until it is configured.
  FakeDevice second;
  bus_->Attach(&second);
  // A device is present again, so the failure is now the stale handle: INVALID_PIPE_HANDLE in
  // place of the DEVICE_GONE seen while unplugged.
  EXPECT_EQ(Bulk(pipes_[0].PipeHandle, buffer, sizeof(buffer), USBD_TRANSFER_DIRECTION_IN, &urb),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  // Control requests need no configuration, so this one works at once. The URB is resubmitted as
  // the failure left it, with a length of 0.
  EXPECT_EQ(Submit(&vendor), STATUS_SUCCESS);
  EXPECT_EQ(second.Setups.size(), 1u);
  EXPECT_EQ(device_.BulkEndpoints.size(), 0u);
  // The second device is a local and is destroyed before TearDown deletes the bus, so the bus must
  // let go of it here.
  bus_->Detach();
}

// Carries the bus into the OnControl hook, which cannot capture anything. It is set only for the
// length of the test below.
UsbBus* gSelfUnpluggingBus = nullptr;

TEST_P(UsbBusTest, DeviceMayUnplugItselfFromInsideATransfer) {
  // The started firmware drops the box off the bus while the last request is still running.
  gSelfUnpluggingBus = bus_;
  device_.OnControl = [] { gSelfUnpluggingBus->Detach(); };
  UCHAR run = 0;
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0xA0,
                        0xE600, 0, &run, nullptr, 1, nullptr);
  // The request was already with the device when it was detached, so it completes with the
  // device's own result and not as disconnected.
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_FALSE(bus_->IsAttached());
  gSelfUnpluggingBus = nullptr;
}

// Completion order and level, as seen by completion routines of requests the caller owns.
struct OrderRecord {
  // The order array has eight slots and RecordOrder does not check the bound, so Expected must not
  // exceed 8. Count has no lock either: the record relies on completions arriving one at a time.
  int Order[8];
  int Count;
  KIRQL Irql;
  KEVENT AllDone;
  int Expected;
};

NTSTATUS RecordOrder(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* record = static_cast<OrderRecord*>(context);
  // The submitter put the request's index in DriverContext[0], so the array reads 0, 1, 2 and so
  // on when completions keep the order of submission.
  record->Order[record->Count++] = static_cast<int>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]));
  // Overwritten each time, so the level of the last completion remains.
  record->Irql = KeGetCurrentIrql();
  // The last use of the record: once the event is set the waiting test may go on and leave the
  // stack frame that holds it.
  if (record->Count == record->Expected) KeSetEvent(&record->AllDone, IO_NO_INCREMENT, FALSE);
  // Stops completion processing, because these IRPs come from IoAllocateIrp and remain the test's
  // to free.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// An abort is served on arrival, in both modes, even while the bus is busy with the very
// transfer it ends; in pending mode the pipe's transfers still queued complete cancelled too.
TEST_P(UsbBusTest, AbortPipeEndsTheTransferInProgressAndThoseQueued) {
  Configure();
  device_.BulkHangs = true;
  UCHAR buffer[64];
  URB stalled;
  NTSTATUS stalledStatus = STATUS_PENDING;
  // In synchronous mode the submitting thread itself is stuck inside the device, so the read needs
  // a thread of its own for this one to send the abort. Its results are read only after the join.
  std::thread reader([&] {
    stalledStatus = Bulk(pipes_[0].PipeHandle, buffer, sizeof buffer, USBD_TRANSFER_DIRECTION_IN, &stalled);
  });
  // Without this wait the abort could arrive before the read, and the test would no longer show a
  // running transfer being ended.
  ASSERT_TRUE(device_.WaitUntilHung());

  // Pending mode: one more read queued behind the stalled one.
  URB queued;
  RtlZeroMemory(&queued, sizeof queued);
  KEVENT queuedDone;
  KeInitializeEvent(&queuedDone, NotificationEvent, FALSE);
  IO_STATUS_BLOCK queuedIosb{};
  const bool pending = GetParam() == UsbCompletionMode::Pending;
  // Only pending mode has a queue. In synchronous mode a second read would hold this thread, and
  // the abort below would never be sent.
  if (pending) {
    UsbBuildInterruptOrBulkTransferRequest(&queued, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes_[0].PipeHandle,
                                           buffer, nullptr, sizeof buffer, USBD_TRANSFER_DIRECTION_IN, nullptr);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bus_->Pdo(), nullptr, 0, nullptr, 0,
                                             TRUE, &queuedDone, &queuedIosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &queued;
    // Sent without Submit, which would wait for completion; this read can finish only after the
    // abort that follows it.
    EXPECT_EQ(IofCallDriver(bus_->Pdo(), irp), STATUS_PENDING);
  }

  URB abort{};
  abort.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  abort.UrbPipeRequest.PipeHandle = pipes_[0].PipeHandle;
  KEVENT abortDone;
  KeInitializeEvent(&abortDone, NotificationEvent, FALSE);
  IO_STATUS_BLOCK abortIosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bus_->Pdo(), nullptr, 0, nullptr, 0, TRUE,
                                           &abortDone, &abortIosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &abort;
  // Send is no use here, as it expects STATUS_PENDING in pending mode. Were the abort queued, it
  // would sit behind the very transfer it has to end, and neither would complete.
  EXPECT_EQ(IofCallDriver(bus_->Pdo(), irp), STATUS_SUCCESS);  // never queued
  EXPECT_EQ(abort.UrbHeader.Status, USBD_STATUS_SUCCESS);
  // Makes the reader's status and URB stable to read, and has to come before the locals it refers
  // to go out of scope.
  reader.join();

  EXPECT_EQ(stalledStatus, STATUS_CANCELLED);
  EXPECT_EQ(stalled.UrbHeader.Status, USBD_STATUS_CANCELED);
  // The pipe handle was turned into endpoint 0x81, and the device was told once, although in
  // pending mode two transfers were cancelled.
  EXPECT_EQ(device_.Aborted, (std::vector<UCHAR>{0x81}));
  if (pending) {
    // The abort's return does not say that the queued read has completed, so its own event is
    // awaited before its status block is read.
    KeWaitForSingleObject(&queuedDone, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(queuedIosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(queued.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(device_.Hung, 1u);  // the queued read never reached the device
  }
  // Cancelled counts as a failure for the USBD_SUCCESS macro, so a driver testing with it does not
  // take an aborted read for data.
  EXPECT_FALSE(USBD_SUCCESS(USBD_STATUS_CANCELED));
}

TEST_P(UsbBusTest, RequestsCompleteInOrderOnTheModesThreadAndLevel) {
  Configure();
  constexpr int kRequests = 5;
  OrderRecord record{};
  record.Expected = kRequests;
  KeInitializeEvent(&record.AllDone, NotificationEvent, FALSE);
  PIRP irps[kRequests];
  URB urbs[kRequests];
  UCHAR buffers[kRequests][32];
  for (int i = 0; i < kRequests; ++i) {
    // Nothing is attached above the PDO, so its own stack size is enough for the IRP.
    irps[i] = IoAllocateIrp(bus_->Pdo()->StackSize, FALSE);
    RtlZeroMemory(&urbs[i], sizeof(URB));
    UsbBuildInterruptOrBulkTransferRequest(&urbs[i], sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes_[0].PipeHandle,
                                           buffers[i], nullptr, 32, USBD_TRANSFER_DIRECTION_IN, nullptr);
    // IoAllocateIrp leaves the stack location empty, so the major function, control code and URB
    // are filled in by hand for the bus to recognise the request.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irps[i]);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urbs[i];
    irps[i]->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(i));
    // The three TRUE values ask for the routine on success, error and cancel. Missing any
    // completion would leave Count short and the wait below without an end.
    IoSetCompletionRoutine(irps[i], RecordOrder, &record, TRUE, TRUE, TRUE);
  }
  // The returned statuses can be ignored, because the event tells when all five are done. In
  // synchronous mode it is already set when the loop ends.
  for (PIRP irp : irps) IofCallDriver(bus_->Pdo(), irp);
  KeWaitForSingleObject(&record.AllDone, Executive, KernelMode, FALSE, nullptr);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(record.Order[i], i);
    EXPECT_EQ(urbs[i].UrbBulkOrInterruptTransfer.TransferBufferLength, 32u);
    IoFreeIrp(irps[i]);
  }
  // Pending mode completes at DISPATCH_LEVEL, so completion routines there must not block;
  // synchronous mode completes at the caller's PASSIVE_LEVEL.
  EXPECT_EQ(record.Irql, GetParam() == UsbCompletionMode::Pending ? DISPATCH_LEVEL : PASSIVE_LEVEL);
}

TEST_P(UsbBusTest, ReusedBulkRequestAllocatesNothing) {
  Configure();
  PIRP irp = IoAllocateIrp(bus_->Pdo()->StackSize, FALSE);
  URB urb;
  std::vector<UCHAR> buffer(131072);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Taken after the IRP and the buffer are allocated. It is a running total and not a live count,
  // so even a block that was allocated and freed again during a transfer would show.
  const ULONG allocations = PoolTotalAllocationCount();
  for (int i = 0; i < 4; ++i) {
    // Resets the IRP for another trip, which is why the stack location and the completion routine
    // are set again in each round.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // A notification event stays set until it is cleared; without this the second round's wait
    // would end before its transfer did.
    KeClearEvent(&done);
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes_[0].PipeHandle,
                                           buffer.data(), nullptr, 65536, USBD_TRANSFER_DIRECTION_IN, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
          KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
          // Keeps the IRP with the test, so its status can be read below and the same IRP used
          // again.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    if (IofCallDriver(bus_->Pdo(), irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
  }
  EXPECT_EQ(PoolTotalAllocationCount(), allocations);
  IoFreeIrp(irp);
}

// Each request the device gets is heard once as a submission and once as a completion, with
// one id, the bus and device numbers, what goes out on submission and what moved on completion.
TEST_P(UsbBusTest, TraceHearsEachDeliveredRequestAsSubmissionAndCompletion) {
  RecordingSink sink;
  // Runs before the sink is added, so the SET_CONFIGURATION request is not among the events
  // counted below.
  Configure();
  trace_.AddSink(&sink);
  UCHAR out[3] = {1, 2, 3};
  URB vendorOut{};
  UsbBuildVendorRequest(&vendorOut, URB_FUNCTION_VENDOR_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                        0x10, 0x1234, 0x0005, out, nullptr, 3, nullptr);
  ASSERT_EQ(Submit(&vendorOut), STATUS_SUCCESS);
  UCHAR in[4] = {};
  URB vendorIn{};
  UsbBuildVendorRequest(&vendorIn, URB_FUNCTION_VENDOR_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, 0x11, 0, 0, in, nullptr, 4, nullptr);
  ASSERT_EQ(Submit(&vendorIn), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(100);
  URB bulk;
  device_.BulkAvailable = 60;
  ASSERT_EQ(Bulk(pipes_[0].PipeHandle, buffer.data(), 100, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &bulk),
            STATUS_SUCCESS);
  // This OUT transfer fails, yet all 8 bytes count as moved because 60 are still available, so its
  // completion has to carry both an error and data.
  device_.BulkStatus = USBD_STATUS_STALL_PID;
  ASSERT_EQ(Bulk(pipes_[1].PipeHandle, buffer.data(), 8, 0, &bulk), STATUS_UNSUCCESSFUL);
  URB reset{};
  reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  reset.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
  reset.UrbPipeRequest.PipeHandle = pipes_[1].PipeHandle;
  // Goes through although BulkStatus is still a stall, because the fake's ResetPipe does not look
  // at it.
  ASSERT_EQ(Submit(&reset), STATUS_SUCCESS);
  ULONG port = 0;
  ASSERT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
  trace_.RemoveSink(&sink);

  struct Expected {
    UsbTraceKind Kind;
    UCHAR Endpoint;
    ULONG Requested;
    std::vector<UCHAR> Sent;   // on submission
    ULONG Moved;
    std::vector<UCHAR> Moving;  // on completion
    LONG Status;
  };
  // Built after the transfers, when the buffer holds what the bulk IN left there: 0, 3, 6 and so
  // on. The bulk OUT then sent the first 8 of those bytes, so both rows take their data from the
  // same buffer.
  const Expected expected[] = {
      {UsbTraceKind::Control, 0, 3, {1, 2, 3}, 3, {1, 2, 3}, 0},
      {UsbTraceKind::Control, 0, 4, {}, 4, {0xA0, 0xA1, 0xA2, 0xA3}, 0},
      {UsbTraceKind::Bulk, 0x81, 100, {}, 60, std::vector<UCHAR>(buffer.begin(), buffer.begin() + 60), 0},
      {UsbTraceKind::Bulk, 0x02, 8, std::vector<UCHAR>(buffer.begin(), buffer.begin() + 8), 8,
       std::vector<UCHAR>(buffer.begin(), buffer.begin() + 8), USBD_STATUS_STALL_PID},
      {UsbTraceKind::ResetPipe, 0x02, 0, {}, 0, {}, 0},
      {UsbTraceKind::PortStatus, 0, 0, {}, 0, {}, 0},
  };
  // Six requests give twelve events. Each request was awaited before the next was sent, so request
  // i has its submission at 2 * i and its completion at 2 * i + 1.
  ASSERT_EQ(sink.Events.size(), 2 * std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    const Heard& submit = sink.Events[2 * i];
    const Heard& complete = sink.Events[2 * i + 1];
    EXPECT_EQ(submit.Event.Stage, UsbTraceStage::Submit);
    EXPECT_EQ(complete.Event.Stage, UsbTraceStage::Complete);
    EXPECT_EQ(submit.Event.Id, complete.Event.Id);
    if (i > 0) {
      // Ids must rise from one request to the next but need not be consecutive.
      EXPECT_GT(submit.Event.Id, sink.Events[2 * i - 1].Event.Id);
    }
    for (const Heard* h : {&submit, &complete}) {
      EXPECT_EQ(h->Event.Kind, e.Kind);
      EXPECT_EQ(h->Event.BusNumber, kTraceBus);
      EXPECT_EQ(h->Event.DeviceAddress, kTraceAddress);
      EXPECT_EQ(h->Event.Endpoint, e.Endpoint);
      EXPECT_EQ(h->Event.Requested, e.Requested);
    }
    EXPECT_EQ(submit.Data, e.Sent);
    EXPECT_EQ(complete.Event.Moved, e.Moved);
    EXPECT_EQ(complete.Data, e.Moving);
    EXPECT_EQ(complete.Event.Status, e.Status);
  }
  EXPECT_TRUE(SameSetup(sink.Events[0].Event.Setup, {0x41, 0x10, 0x1234, 0x0005, 3}));
  EXPECT_TRUE(SameSetup(sink.Events[2].Event.Setup, {0xC1, 0x11, 0, 0, 4}));
  // The last event is the completion of the port status request, the one that carries the bits.
  EXPECT_EQ(sink.Events.back().Event.PortBits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
}

// Requests the bus refuses itself never reach the device and are not heard.
TEST_P(UsbBusTest, TraceHearsNothingTheBusRefuses) {
  RecordingSink sink;
  Configure();
  trace_.AddSink(&sink);
  UCHAR buffer[16];
  URB bulk;
  // An address that is not a pipe handle, then a length one over the limit, then a request with no
  // device: three different refusals, all before delivery.
  EXPECT_EQ(Bulk(&buffer, buffer, 16, USBD_TRANSFER_DIRECTION_IN, &bulk), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Bulk(pipes_[0].PipeHandle, buffer, 0x100001, USBD_TRANSFER_DIRECTION_IN, &bulk), STATUS_INVALID_PARAMETER);
  bus_->Detach();
  URB vendor{};
  UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0xA0,
                        0, 0, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(Submit(&vendor), STATUS_DEVICE_NOT_CONNECTED);
  // Had a refusal come after the submission was traced, a lone submit event would be found here.
  EXPECT_TRUE(sink.Events.empty());
  trace_.RemoveSink(&sink);
}

// The device's own log and every sink of the trace hear the same events in the same order; a
// sink hears only while it is attached; time stamps come from the platform clock.
TEST_P(UsbBusTest, TraceFeedsTheDevicesOwnLogAndEverySinkTheSame) {
  // While this scope lives, time moves only by VirtualClockAdvance, so time stamps can be compared
  // exactly.
  VirtualClockScope clock;
  RecordingSink own, first, second;
  device_.Own = &own;
  trace_.AddSink(&first);
  trace_.AddSink(&second);
  LARGE_INTEGER start;
  KeQuerySystemTime(&start);
  UCHAR in[2];
  URB vendor{};
  UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, 0x12, 0, 0, in, nullptr, 2, nullptr);
  ASSERT_EQ(Submit(&vendor), STATUS_SUCCESS);
  VirtualClockAdvance(5000);
  // Removed between the two requests, so this sink holds the first pair of events and the others
  // hold both pairs.
  trace_.RemoveSink(&second);
  ASSERT_EQ(Submit(&vendor), STATUS_SUCCESS);
  trace_.RemoveSink(&first);
  // The three sinks are locals, while the device and the trace live on in the fixture, so each
  // link is undone before the test returns.
  device_.Own = nullptr;

  ASSERT_EQ(own.Events.size(), 4u);
  ASSERT_EQ(first.Events.size(), 4u);
  ASSERT_EQ(second.Events.size(), 2u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first.Events[i].Event.Id, own.Events[i].Event.Id);
    EXPECT_EQ(first.Events[i].Event.Stage, own.Events[i].Event.Stage);
    EXPECT_EQ(first.Events[i].Data, own.Events[i].Data);
    if (i < 2) {
      EXPECT_EQ(second.Events[i].Event.Id, own.Events[i].Event.Id);
    }
  }
  // The submission and completion of the first request share one stamp, because the clock did not
  // move between them. The second request is stamped exactly 5000 units later.
  EXPECT_EQ(first.Events[0].Event.SystemTime, start.QuadPart);
  EXPECT_EQ(first.Events[1].Event.SystemTime, start.QuadPart);
  EXPECT_EQ(first.Events[2].Event.SystemTime, start.QuadPart + 5000);
}

// Runs every UsbBusTest in both modes; the lambda supplies the suffix that tells the two runs
// apart in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, UsbBusTest,
                         ::testing::Values(UsbCompletionMode::Synchronous, UsbCompletionMode::Pending),
                         [](const ::testing::TestParamInfo<UsbCompletionMode>& mode) {
                           return mode.param == UsbCompletionMode::Pending ? "Pending" : "Synchronous";
                         });

// Each device the manager plugs in gets the trace's next address; the hub's descriptor read at
// enumeration is delivered, and heard, as any other request.
TEST(UsbBusTrace, ManagerGivesEachArrivingDeviceTheNextAddress) {
  UsbTrace trace(1);
  RecordingSink sink;
  trace.AddSink(&sink);
  FakeDevice first, second;
  {
    // The inner scope destroys the manager while the trace, the sink and both devices still exist.
    PnpManager manager;
    manager.SetTrace(&trace);
    PnpDevice* a = manager.Plug(&first);
    PnpDevice* b = manager.Plug(&second);
    EXPECT_EQ(a->Bus->DeviceAddress(), 1);
    EXPECT_EQ(b->Bus->DeviceAddress(), 2);
    // The fake has no device descriptor and answers with its 0xA0 pattern, so this says that the
    // read succeeded, not that the contents made sense.
    EXPECT_TRUE(a->DescriptorRead);
  }
  ASSERT_EQ(sink.Events.size(), 4u);
  // One descriptor read per device, each heard twice, in the order the devices were plugged in.
  const UCHAR addresses[] = {1, 1, 2, 2};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.Events[i].Event.DeviceAddress, addresses[i]);
    EXPECT_EQ(sink.Events[i].Event.BusNumber, 1);
    // The same for both devices: GET_DESCRIPTOR for type 1, the device descriptor, with its full
    // 18 bytes.
    EXPECT_TRUE(SameSetup(sink.Events[i].Event.Setup, {0x80, 0x06, 0x0100, 0, 18}));
  }
  EXPECT_EQ(first.Setups.size(), 1u);
  trace.RemoveSink(&sink);
}

// The PDO at the bottom of a device stack answers PnP and power as a bus driver does.
TEST(UsbBusPdo, AnswersPnpAndPowerAtTheBottomOfTheStack) {
  // No device is plugged in: these requests are answered by the PDO itself.
  UsbBus bus;
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  struct Case {
    UCHAR Major;
    UCHAR Minor;
    NTSTATUS Expected;
  };
  const Case cases[] = {
      {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_SUCCESS},
      {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS},
      {IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_NOT_SUPPORTED},  // not served: left as it came
      {IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS},
      {IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY},  // forced below
  };
  // Forces the answer for this one minor function; the other PnP requests in the table keep their
  // normal results.
  bus.SetPnpStatus(IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY);
  for (const Case& c : cases) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Used for its event and status block; the stack location is then rewritten into a PnP or
    // power request. All the cases are expected to complete within the call, so the event is never
    // waited on.
    PIRP irp = IoBuildDeviceIoControlRequest(0, bus.Pdo(), nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = c.Major;
    next->MinorFunction = c.Minor;
    // Parameters is a union, so the power fields below overwrite this pointer and have to be
    // written after it.
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    if (c.Major == IRP_MJ_POWER) {
      next->Parameters.Power.Type = DevicePowerState;
      next->Parameters.Power.State.DeviceState = PowerDeviceD3;
    }
    // A PnP request starts out with this status, and a bus driver that does not serve it completes
    // it unchanged. That is how QUERY_ID comes back as STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IofCallDriver(bus.Pdo(), irp), c.Expected);
    EXPECT_EQ(iosb.Status, c.Expected);
  }
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
  EXPECT_EQ(caps.Version, 1);
  // The bus remembers the state from the SET_POWER case, the only power request sent.
  EXPECT_EQ(bus.CurrentDevicePower(), PowerDeviceD3);
  EXPECT_EQ(bus.PnpRequestCount(IRP_MN_START_DEVICE), 1u);
  EXPECT_EQ(bus.PowerRequestCount(IRP_MN_SET_POWER), 1u);
}

// ---------------------------------------------------------------------------------------------
// USBD helpers
// ---------------------------------------------------------------------------------------------

// Interface 0 with alternate settings 0 (2 endpoints) and 1 (3 endpoints), then interface 1
// (class 0x0A): more endpoint descriptors than any one interface.
constexpr UCHAR kTwoInterfaces[] = {
    9, 2, 71, 0, 2, 1, 0, 0x80, 50,
    9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
    7, 5, 0x81, 2, 0x00, 0x02, 0,
    7, 5, 0x02, 2, 0x00, 0x02, 0,
    9, 4, 0, 1, 3, 0xFF, 0, 0, 0,
    7, 5, 0x81, 2, 0x00, 0x02, 0,
    7, 5, 0x02, 2, 0x00, 0x02, 0,
    7, 5, 0x83, 3, 0x08, 0x00, 1,
    9, 4, 1, 0, 0, 0x0A, 0, 0, 0,
};
// 9 + (9 + 14) + (9 + 21) + 9 = 71. The tests below use the resulting offsets: interface
// descriptors at 9, 32 and 62, and the first endpoint at 18.
static_assert(sizeof(kTwoInterfaces) == 71);

TEST(Usbd, ParseFindsInterfacesByTheirKeys) {
  UCHAR bytes[sizeof(kTwoInterfaces)];
  std::memcpy(bytes, kTwoInterfaces, sizeof(bytes));
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
  struct Case {
    LONG Number, Alternate, Class;
    int Offset;  // of the interface found, -1: none
  };
  // A key of -1 matches anything, so three of them find the first interface, at 9. Interface 0
  // alternate 1 is at 32, and interface 1 is found at 62 by number or by class 0x0A. The last two
  // keys match nothing.
  const Case cases[] = {
      {-1, -1, -1, 9}, {0, 1, -1, 32}, {1, -1, -1, 62}, {-1, -1, 0x0A, 62}, {0, 2, -1, -1}, {2, -1, -1, -1},
  };
  for (const Case& c : cases) {
    PUSB_INTERFACE_DESCRIPTOR found =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, c.Number, c.Alternate, c.Class, -1, -1);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(reinterpret_cast<UCHAR*>(found) - bytes), c.Offset)
        << c.Number << "/" << c.Alternate << "/" << c.Class;
  }
  // Searching on from just after the first interface descriptor finds the next one.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(USBD_ParseConfigurationDescriptorEx(configuration, bytes + 18, -1, -1, -1, -1, -1)),
            bytes + 32);
}

TEST(Usbd, ParseStaysInsideTheDescriptor) {
  UCHAR bytes[sizeof(kTwoInterfaces)];
  std::memcpy(bytes, kTwoInterfaces, sizeof(bytes));
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
  // The descriptor at 32 would end at 41, one byte past this limit. It must not be returned,
  // although its bytes are present in the array.
  configuration->wTotalLength = 40;  // ends inside the second interface descriptor
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 1, -1, -1, -1), nullptr);
  configuration->wTotalLength = sizeof(bytes);
  // The search for interface 1 has to pass this endpoint to reach offset 62. It must give up with
  // null rather than stay on the same byte for ever.
  bytes[18] = 0;  // a zero-length descriptor would never advance
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, -1, -1, -1, -1), nullptr);
  configuration->wTotalLength = 9;  // no interface at all
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1), nullptr);
  // Starts at 1 so that the 0 expected below proves the helper wrote it on failure.
  USHORT size = 1;
  EXPECT_EQ(USBD_CreateConfigurationRequest(configuration, &size), nullptr);
  EXPECT_EQ(size, 0);
}

TEST(Usbd, CreateConfigurationRequestSizesEachInterfaceForItsEndpoints) {
  UCHAR bytes[sizeof(kTwoInterfaces)];
  std::memcpy(bytes, kTwoInterfaces, sizeof(bytes));
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
  // The entry with a null descriptor ends the list. The null second fields are outputs, which the
  // helper points into the URB it builds.
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 1, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr},
  };
  const ULONG usbdBefore = PoolLiveCount(MakePoolTag("USBD"));
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
  ASSERT_NE(urb, nullptr);
  // The URB and both interface blocks are a single pool allocation, so one ExFreePool releases
  // everything.
  EXPECT_EQ(PoolLiveCount(MakePoolTag("USBD")), usbdBefore + 1);
  // Two interfaces with three pipes in total, all from alternate setting 1. The two endpoints of
  // alternate setting 0 were not selected and take no room.
  EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3));
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(3));
  EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 3u);
  // Interface blocks vary in size with their pipe count, so the next one is found by adding Length
  // and not by indexing an array.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface), reinterpret_cast<UCHAR*>(list[0].Interface) + list[0].Interface->Length);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
  EXPECT_EQ(list[0].Interface->Pipes[2].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  // Also ends the life of both list[].Interface pointers, which refer to memory inside the URB.
  ExFreePool(urb);
  EXPECT_EQ(PoolLiveCount(MakePoolTag("USBD")), usbdBefore);
}

}  // namespace
