// The trace of a USB bus: every request the bus delivers to a device is seen once, where it is
// delivered (UsbDelivery), as a submission event before the device has it and a completion
// event after, and handed to the sinks that listen. A device may keep a log of its own (see
// UsbDevice::TraceSink); every other sink listens on the bus's UsbTrace, which all ports of one
// bus share and which numbers its devices and requests.
//
// Not a platform call: the bus, the tests and the tool use it; drivers never see it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/usb.h"
#include "platform/usbdevice.h"

enum class UsbTraceKind : UCHAR { Control, Bulk, ResetPipe, PortStatus };
enum class UsbTraceStage : UCHAR { Submit, Complete };

// One event. `Data` points into the request's own buffer and is valid only during the sink's
// Record call.
struct UsbTraceEvent {
  UsbTraceStage Stage = UsbTraceStage::Submit;
  UsbTraceKind Kind = UsbTraceKind::Control;
  ULONGLONG Id = 0;            // the same for a request's submission and completion
  USHORT BusNumber = 0;
  UCHAR DeviceAddress = 0;
  LONGLONG SystemTime = 0;     // platform system time of the event (100 ns units since 1601)
  USB_SETUP_PACKET Setup{};    // Control
  UCHAR Endpoint = 0;          // Bulk, ResetPipe: the address with its direction bit
  ULONG Requested = 0;         // Control: wLength; Bulk: the length asked for
  // Submit: the bytes going out (OUT requests: Requested bytes; IN: nullptr).
  // Complete: the bytes the data stage moved (Moved bytes, in either direction).
  const UCHAR* Data = nullptr;
  ULONG Moved = 0;             // Complete
  LONG Status = 0;             // Complete: the USBD status; for PortStatus the NTSTATUS
  ULONG PortBits = 0;          // Complete of PortStatus: the bits reported (0 on failure)

  // The data stage goes from the device to the host.
  bool In() const {
    return Kind == UsbTraceKind::Control ? (Setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0
                                         : (Endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
  }
};

class UsbTraceSink {
 public:
  // Takes one event. Called on the requesting thread, one event at a time per UsbTrace (the
  // device's own log: per device), with the submission before its completion. Must not call
  // into the bus or the trace; should not block for long.
  virtual void Record(const UsbTraceEvent& event) = 0;

 protected:
  ~UsbTraceSink() = default;
};

// The sinks of one bus, its bus number, the addresses of its devices and the request ids.
// Thread-safe. Sinks see every event in one order; a sink added or removed meanwhile sees the
// events after that. A sink must stay alive until it is removed or the trace is gone.
class UsbTrace {
 public:
  explicit UsbTrace(USHORT busNumber = 1) : busNumber_(busNumber) {}
  UsbTrace(const UsbTrace&) = delete;
  UsbTrace& operator=(const UsbTrace&) = delete;

  void AddSink(UsbTraceSink* sink);
  void RemoveSink(UsbTraceSink* sink);
  bool HasSinks() const { return sinkCount_.load(std::memory_order_acquire) != 0; }

  USHORT BusNumber() const { return busNumber_; }
  // The address of the next device on the bus: 1, 2, ... 127, then 1 again.
  UCHAR AssignAddress();
  ULONGLONG NextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // Hands the event to every sink, in the order they were added.
  void Publish(const UsbTraceEvent& event);

 private:
  const USHORT busNumber_;
  std::atomic<ULONGLONG> nextId_{1};
  std::mutex mutex_;
  std::vector<UsbTraceSink*> sinks_;
  std::atomic<size_t> sinkCount_{0};
  UCHAR lastAddress_ = 0;
};

// The one place a request reaches a device: calls the device at passive level (it is
// hardware, not host code), whatever the caller's IRQL, and records the request, once, into
// the device's own log and the bus's trace. The bus delivers through one of these per port;
// tests of a device alone may use one to reach it as the bus would. Thread-safe; each call
// blocks as long as the device does and returns what the device returned (a control transfer's
// bytes moved capped at wLength).
class UsbDelivery {
 public:
  // `trace` may be nullptr (then only the device's own log hears of the requests); it must
  // outlive this object.
  explicit UsbDelivery(UsbTrace* trace = nullptr, UCHAR deviceAddress = 1)
      : trace_(trace), address_(deviceAddress) {}
  UsbDelivery(const UsbDelivery&) = delete;
  UsbDelivery& operator=(const UsbDelivery&) = delete;

  UCHAR DeviceAddress() const { return address_; }

  UsbTransferResult Control(UsbDevice& device, const USB_SETUP_PACKET& setup, UCHAR* data);
  UsbTransferResult Bulk(UsbDevice& device, UCHAR endpointAddress, UCHAR* buffer, ULONG length);
  USBD_STATUS ResetPipe(UsbDevice& device, UCHAR endpointAddress);
  // The device's port status; *bits is written only on success.
  NTSTATUS PortStatus(UsbDevice& device, ULONG* bits);

 private:
  // Whether anyone hears of a request to `device` (if not, no event is built); *own gets the
  // device's own log, if it keeps one.
  bool Listening(UsbDevice& device, UsbTraceSink** own) const;
  // Numbers the event and hands out its submission.
  void Submit(UsbTraceSink* own, UsbTraceEvent* event);
  void Complete(UsbTraceSink* own, UsbTraceEvent* event);
  void Publish(UsbTraceSink* own, UsbTraceEvent* event);
  template <class Call, class Fill>
  auto Deliver(UsbDevice& device, UsbTraceEvent event, Call call, Fill fill);

  UsbTrace* const trace_;
  const UCHAR address_;
  std::atomic<ULONGLONG> nextId_{1};  // without a trace
};
