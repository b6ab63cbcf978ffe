// The real-box backend below the bus: a UsbDevice over libusb-1.0. One LibusbContext holds the
// library's context and its one event thread (every transfer is asynchronous, its completion
// waited for; the thread sleeps in libusb until something happens, so an idle box costs no
// CPU); a LibusbDevice is one opened device node. Only this target links libusb.
//
// Not a platform call: the tool and the tests open devices; the bus calls the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pnpmanager.h"
#include "platform/usbdevice.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

// libusb's outcome of a transfer (enum libusb_transfer_status) as bus status, from the one
// table of the backend.
USBD_STATUS UsbdStatusFromLibusbTransfer(int transferStatus);
// libusb's error code of a call (enum libusb_error, 0 for success) as bus status, from the
// same table.
USBD_STATUS UsbdStatusFromLibusbError(int error);

// One device on the bus as libusb lists it.
struct LibusbDeviceInfo {
  UCHAR Bus = 0;
  UCHAR Address = 0;
  USHORT VendorId = 0;
  USHORT ProductId = 0;
  USHORT DeviceRelease = 0;
  bool HighSpeed = false;
  const char* Speed = "unknown";  // "low", "full", "high", "super", ...

  // The device node, e.g. "/dev/bus/usb/001/002".
  std::string Node() const;
};

class LibusbDevice;

class LibusbContext {
 public:
  LibusbContext() = default;
  // Stops the event thread and ends libusb. Every device opened here must be gone first.
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  // Starts libusb and the event thread. STATUS_SUCCESS, or an error with *why saying it.
  NTSTATUS Start(std::string* why);

  // The devices on the bus now, in libusb's order. Does no I/O on them.
  std::vector<LibusbDeviceInfo> List();

  // Opens the device at bus/address. Errors: STATUS_NO_SUCH_DEVICE (not there),
  // STATUS_ACCESS_DENIED (the node refuses us), others as libusb reports them; *why names the
  // node and the cause.
  NTSTATUS Open(UCHAR bus, UCHAR address, std::unique_ptr<LibusbDevice>* device, std::string* why);

  // Hotplug: `callback` hears of every device that arrives (first those attached now, the
  // start-up scan) and leaves, on the event thread; it must do no I/O on the device. One
  // watcher per context; it stays until the context goes.
  using HotplugCallback = std::function<void(const LibusbDeviceInfo& device, bool arrived)>;
  NTSTATUS WatchHotplug(HotplugCallback callback, std::string* why);
  // Whether the platform tells of arrivals and departures (libusb's hotplug capability).
  bool HasHotplug() const;

  // Internal: the hotplug trampoline.
  void HotplugEvent(libusb_device* device, bool arrived);

 private:
  void EventThread();

  libusb_context* context_ = nullptr;
  std::thread events_;
  std::atomic<bool> stopping_{false};
  HotplugCallback hotplug_;
  int hotplugHandle_ = 0;
  bool watching_ = false;
};

class LibusbDevice final : public ReenumeratingUsbDevice {
 public:
  // Cancels what is still in flight and waits for it, releases the claimed interfaces and
  // closes the node. The device is not reset: a programmed box stays programmed.
  ~LibusbDevice() override;
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  // UsbDevice. Control transfers end after UsbControlTimeoutMs; bulk transfers wait until they
  // complete, their pipe is aborted or the device goes.
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override;
  // SET_CONFIGURATION: the interfaces are released, the configuration set and its interfaces
  // claimed (one claimed by another program: USBD_STATUS_REQUEST_FAILED with STATUS_DEVICE_BUSY,
  // and ClaimedElsewhere() tells). SET_INTERFACE: libusb's alternate-setting call.
  UsbTransferResult ConfigurationRequest(const USB_SETUP_PACKET& setup) override;
  UsbTransferResult BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) override;
  USBD_STATUS ResetPipe(UCHAR endpointAddress) override;
  USBD_STATUS AbortPipe(UCHAR endpointAddress) override;
  NTSTATUS GetPortStatus(ULONG* status) override;
  // ReenumeratingUsbDevice: a device that leaves the bus by itself (the un-programmed box once
  // its firmware runs) reports it to its port when SetReportsDeparture(true) was called.
  void ConnectPort(UsbPortEvents* port) override;
  void SetReportsDeparture(bool reports) { reportsDeparture_ = reports; }

  const LibusbDeviceInfo& Info() const { return info_; }
  // The opened node, for a libusb client of its own beside the device (a benchmark's baseline
  // on the same node and claim).
  libusb_device_handle* Handle() const { return handle_; }
  // The bound of control transfers from now on (default UsbControlTimeoutMs).
  void SetControlTimeoutMs(ULONG milliseconds) { controlTimeoutMs_ = milliseconds; }
  // The device left the bus (hotplug said so, or a transfer found it gone): transfers in flight
  // end, new ones fail with USBD_STATUS_DEVICE_GONE, the port reads not connected. Never
  // blocks; safe from the event thread.
  void MarkGone();
  bool Gone() const;
  bool ClaimedElsewhere() const;

  // Internal: a transfer's completion, on the event thread.
  struct Flight;
  void Completed(Flight* flight);

 private:
  friend class LibusbContext;
  LibusbDevice(libusb_device_handle* handle, const LibusbDeviceInfo& info);

  // Submits the filled transfer as a flight on `endpoint` unless an abort came after the
  // caller entered (abort number `aborts`) or the device is gone, and waits for its end.
  // Returns the bus status; *moved gets libusb's actual length.
  USBD_STATUS Run(libusb_transfer* transfer, UCHAR endpoint, ULONG aborts, ULONG* moved);
  void Cancel(Flight* flight);     // with mutex_ held; once per flight
  // A call's libusb error as bus status; one that found the device gone marks it so.
  USBD_STATUS CallStatus(int error);  // with mutex_ not held
  ULONG AbortsOf(UCHAR endpoint);  // with mutex_ held
  void ReleaseInterfaces();        // with mutex_ not held

  libusb_device_handle* const handle_;
  const LibusbDeviceInfo info_;
  std::atomic<ULONG> controlTimeoutMs_{UsbControlTimeoutMs};

  mutable std::mutex mutex_;
  std::condition_variable ended_;  // a flight ended
  std::vector<Flight*> flights_;   // in flight now
  std::map<UCHAR, ULONG> aborts_;  // abort-pipe requests per endpoint so far
  bool gone_ = false;
  bool claimedElsewhere_ = false;
  std::vector<int> claimed_;  // interface numbers we hold
  UsbPortEvents* port_ = nullptr;
  bool departureReported_ = false;
  std::atomic<bool> reportsDeparture_{false};
};
