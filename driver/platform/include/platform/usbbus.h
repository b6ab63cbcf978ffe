// The USB bus driver: owns the physical device object (PDO) of one port and serves the
// internal device-control requests a function driver sends it by calling the UsbDevice on the
// port. URBs become transfers as they would appear on the wire (descriptor reads and
// SET_CONFIGURATION as control transfers on the default pipe, vendor and class requests with
// their setup packet, bulk transfers on the endpoint behind the pipe handle).
//
// Every request that reaches the device is delivered and recorded in one place (UsbDelivery):
// the device's own log and the sinks of the bus's trace hear of it; requests the bus refuses
// itself (device gone, no such pipe, a malformed URB) never reach the device and are not
// recorded.
//
// The PDO also answers the PnP and power requests that reach the bottom of a stack: success
// for the ones a bus driver serves, the status left as it came for the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/io.h"
#include "platform/usb.h"
#include "platform/usbdevice.h"
#include "platform/usbtrace.h"

enum class UsbCompletionMode {
  Synchronous,  // completed on the caller's thread: IofCallDriver returns the final status
  Pending,      // marked pending, STATUS_PENDING returned, completed in order by the bus thread
};

// An abort-pipe URB is served on arrival in both modes, on the caller's thread, ahead of the
// pending queue: it must reach the transfer the bus is busy with. It ends the transfer in
// progress on the pipe (the device returns it cancelled) and completes the pipe's bulk
// transfers still queued with USBD_STATUS_CANCELED and STATUS_CANCELLED.

class UsbBus {
 public:
  // Creates the PDO (see Pdo()) with `device` attached (may be nullptr: an empty port). The
  // requests go into `trace` (may be nullptr; it must outlive the bus) as those of the device
  // with `deviceAddress`.
  explicit UsbBus(UsbDevice* device = nullptr,
                  UsbCompletionMode mode = UsbCompletionMode::Synchronous,
                  UsbTrace* trace = nullptr, UCHAR deviceAddress = 1);
  // Waits for pending requests to complete, then deletes the PDO. Whatever is attached above
  // the PDO must be gone by then.
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // The physical device object function drivers attach to and send requests to; nullptr when
  // it could not be created.
  PDEVICE_OBJECT Pdo() const { return pdo_; }

  // Affects requests that arrive afterwards.
  void SetCompletionMode(UsbCompletionMode mode);
  UsbCompletionMode CompletionMode() const;

  // Plug-in: puts a device on the port (replacing any). The configuration is cleared, so old
  // pipe handles stop working until the next SELECT_CONFIGURATION.
  void Attach(UsbDevice* device);
  // Unplug: from now on requests fail with USBD_STATUS_DEVICE_GONE /
  // STATUS_DEVICE_NOT_CONNECTED and the port reads not connected. Returns once no other thread
  // is inside the old device any more (a call the device itself makes from inside one of its
  // transfers does not wait for that transfer). Safe from any thread.
  void Detach();
  bool IsAttached() const;

  // A control transfer the hub itself sends on the default pipe (the descriptor read of an
  // enumeration), delivered and recorded as any other; blocks as the device does. With no
  // device on the port: USBD_STATUS_DEVICE_GONE.
  UsbTransferResult HubControl(const USB_SETUP_PACKET& setup, UCHAR* data);
  UCHAR DeviceAddress() const { return delivery_.DeviceAddress(); }

  // Blocks until every request queued in pending mode has been completed.
  void WaitIdle();

  // Test observations of the last successful SELECT_CONFIGURATION.
  UCHAR ConfigurationValue() const;  // 0: not configured
  ULONG PipeCount() const;
  // MaximumTransferSize the function driver asked for on pipe `index`, its endpoint address.
  ULONG PipeMaximumTransferSize(ULONG index) const;
  UCHAR PipeEndpointAddress(ULONG index) const;
  // Requests received (URBs and port queries), and PnP / power requests by minor function.
  ULONG RequestCount() const;
  ULONG PnpRequestCount(UCHAR minorFunction) const;
  ULONG PowerRequestCount(UCHAR minorFunction) const;
  // Makes the PDO complete PnP (or power) requests of this minor function with `status`
  // (STATUS_PENDING to restore the normal handling), for tests of the driver above.
  void SetPnpStatus(UCHAR minorFunction, NTSTATUS status);
  void SetPowerStatus(UCHAR minorFunction, NTSTATUS status);
  // Device power state last set on the PDO (PowerDeviceUnspecified at first).
  DEVICE_POWER_STATE CurrentDevicePower() const;

  static constexpr ULONG kMaxPipes = 32;
  static constexpr ULONG kMaxInterfaces = 8;
  static constexpr UCHAR kMinorFunctionCount = 0x19;  // PnP minor functions tracked
  static constexpr UCHAR kPowerMinorCount = 4;

  // Internal: the PDO's dispatch routines and the pending-mode thread.
  static NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp);

  struct Pipe {
    UCHAR EndpointAddress;
    UCHAR Interval;
    USHORT MaximumPacketSize;
    USBD_PIPE_TYPE PipeType;
    ULONG MaximumTransferSize;
  };
  struct Interface {
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
  };

 private:
  // The outcome of one request: the IRP status and Information (URB status is in the URB).
  NTSTATUS Execute(PIRP irp);
  NTSTATUS ExecuteUrb(PURB urb);
  NTSTATUS SelectConfiguration(PURB urb);
  NTSTATUS DescriptorRequest(PURB urb);
  NTSTATUS VendorOrClassRequest(PURB urb);
  NTSTATUS BulkTransfer(PURB urb);
  NTSTATUS ResetPipe(PURB urb);
  NTSTATUS AbortPipe(PURB urb);
  // Pending mode: unlinks the queued bulk transfers on `handle` and completes them cancelled.
  void CancelQueuedTransfers(USBD_PIPE_HANDLE handle);
  NTSTATUS PortStatus(PIRP irp);
  // Device access bracket: returns the attached device and counts the call, or nullptr with the
  // bus status of the refusal (device gone; with a pipe handle: not a configured pipe). With a
  // handle, *pipe gets a copy of the pipe.
  UsbDevice* EnterDevice(USBD_STATUS* refusal, USBD_PIPE_HANDLE handle = nullptr, Pipe* pipe = nullptr);
  void LeaveDevice();
  // The control transfer of a checked control URB: its data stage is *length bytes at
  // `buffer`; *length becomes the bytes moved (0 when the device is gone).
  NTSTATUS SendControlUrb(PURB urb, const USB_SETUP_PACKET& setup, PVOID buffer, ULONG* length);
  void ClearConfiguration();  // with mutex_ held
  void PendingThread();

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  UsbDelivery delivery_;

  mutable std::mutex mutex_;
  // Separate conditions, so that a transfer's end wakes nobody unless an unplug waits for it.
  std::condition_variable queueChanged_;  // pending thread: work or stop
  std::condition_variable queueDrained_;  // WaitIdle
  std::condition_variable deviceLeft_;    // Detach
  UsbDevice* device_ = nullptr;
  ULONG inDevice_ = 0;      // calls inside device_ now
  ULONG unplugWaits_ = 0;   // Detach calls waiting for them
  std::atomic<UsbCompletionMode> mode_;

  // Configuration (written by SELECT_CONFIGURATION on the requesting thread; transfers after it
  // come from the same driver, which orders them).
  UCHAR configurationValue_ = 0;
  ULONG pipeCount_ = 0;
  Pipe pipes_[kMaxPipes] = {};
  ULONG interfaceCount_ = 0;
  Interface interfaces_[kMaxInterfaces] = {};

  // Pending mode: FIFO of requests linked through Tail.Overlay.ListEntry.
  LIST_ENTRY queue_;
  ULONG queued_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  bool threadSleeps_ = false;  // the pending thread waits on queueChanged_
  std::thread thread_;

  std::atomic<ULONG> requests_{0};
  ULONG pnpCounts_[kMinorFunctionCount] = {};
  ULONG powerCounts_[kPowerMinorCount] = {};
  NTSTATUS pnpStatus_[kMinorFunctionCount];
  NTSTATUS powerStatus_[kPowerMinorCount];
  DEVICE_POWER_STATE devicePower_ = PowerDeviceUnspecified;
};
