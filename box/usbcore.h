// The USB device core both simulated boxes are built on: the descriptor set rendered from the
// box's description, the state the standard requests change (configuration, endpoint halts),
// the standard requests themselves, the fault script, and the box's own log of the requests the
// bus delivers to it. A box answers its own requests (vendor protocol, bulk data) and leaves
// everything a USB device does by the book to the core.
#pragma once

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "box/trace.h"
#include "box/usbdescriptors.h"
#include "platform/usbdevice.h"

namespace box {

// What a control request came to: the bus status and the data-stage bytes moved.
struct ControlOutcome {
  USBD_STATUS Status;
  ULONG Moved;
};
inline constexpr ControlOutcome Stall = {USBD_STATUS_STALL_PID, 0};

// An IN answer: at most wLength bytes of it go back; returns how many.
ULONG AnswerIn(const USB_SETUP_PACKET& setup, UCHAR* data, const UCHAR* bytes, ULONG count);

enum class FaultTarget : UCHAR { Control, Bulk };

inline constexpr ULONG FaultForever = std::numeric_limits<ULONG>::max();

// A scripted fault: hits the Nth matching transfer from the time it is scripted (1 = the next)
// and the Count-1 matching transfers after it. A failing status fails the transfer after Moved
// bytes (default 0) took effect; a success status with Moved makes a short (or empty) stage.
// A stall (USBD_STATUS_STALL_PID) on a bulk endpoint also halts it until ResetPipe. A failed
// control request has no effect on the box; Moved on a control request cuts an IN answer.
// Each scripted fault counts the matching transfers on its own.
//   theBox.ScriptFault(TransferFault::OnBulk(0x82).At(2).Times(50).Fail(USBD_STATUS_CRC));
//   theBox.ScriptFault(TransferFault::OnBulk(0x82).Move(0));          // one empty stage
//   theBox.ScriptFault(TransferFault::OnCommand(0x72).Fail(USBD_STATUS_STALL_PID));
//   theBox.ScriptFault(TransferFault::OnRequest(0xA0).Fail(USBD_STATUS_STALL_PID));
struct TransferFault {
  FaultTarget Target = FaultTarget::Bulk;
  ULONG Nth = 1;
  ULONG Count = 1;                       // FaultForever: every matching transfer
  std::optional<UCHAR> Endpoint;         // bulk: only this endpoint
  std::optional<UCHAR> Command;          // control: only the box's commands with this code
  std::optional<UCHAR> Request;          // control: only this bRequest
  std::optional<USHORT> Value;           // control: only this wValue
  USBD_STATUS Status = USBD_STATUS_SUCCESS;
  std::optional<ULONG> Moved;
  bool Hangs = false;  // bulk: see Hang()

  static TransferFault OnBulk() { return {}; }
  static TransferFault OnBulk(UCHAR endpoint) {
    TransferFault f;
    f.Endpoint = endpoint;
    return f;
  }
  static TransferFault OnControl() {
    TransferFault f;
    f.Target = FaultTarget::Control;
    return f;
  }
  static TransferFault OnCommand(UCHAR code) {
    TransferFault f = OnControl();
    f.Command = code;
    return f;
  }
  static TransferFault OnRequest(UCHAR request) {
    TransferFault f = OnControl();
    f.Request = request;
    return f;
  }
  TransferFault WithValue(USHORT value) const {
    TransferFault f = *this;
    f.Value = value;
    return f;
  }
  TransferFault At(ULONG nth) const {
    TransferFault f = *this;
    f.Nth = nth;
    return f;
  }
  TransferFault Times(ULONG count) const {
    TransferFault f = *this;
    f.Count = count;
    return f;
  }
  TransferFault Fail(USBD_STATUS status) const {
    TransferFault f = *this;
    f.Status = status;
    return f;
  }
  TransferFault Move(ULONG bytes) const {
    TransferFault f = *this;
    f.Moved = bytes;
    return f;
  }
  // The transfer stops answering after Moved bytes (default 0): it returns only when its
  // pipe is aborted (USBD_STATUS_CANCELED) or the port is lost.
  TransferFault Hang() const {
    TransferFault f = *this;
    f.Hangs = true;
    return f;
  }
};

// The scripted faults of one box. Not locked: the box calls it under its own lock.
class FaultScript {
 public:
  void Add(const TransferFault& fault);
  void Clear() { faults_.clear(); }
  bool Empty() const { return faults_.empty(); }
  // The fault the transfer meets, if any. `setup` is given for control transfers; `command` is
  // the box's command code of a control request, if it is one.
  std::optional<TransferFault> Take(FaultTarget target, UCHAR endpoint,
                                    const USB_SETUP_PACKET* setup, std::optional<UCHAR> command);

 private:
  struct Active {
    TransferFault Fault;
    ULONG Skip;
    ULONG Left;
  };
  std::vector<Active> faults_;
};

// One endpoint of the box's interface and its state.
struct EndpointState {
  EndpointSpec Endpoint;
  bool Halted = false;
  ULONGLONG Bytes = 0;  // moved since the last reset (the box decides what counts)
  ULONG Aborts = 0;     // abort-pipe requests so far
};

// The device core. Not locked: each box calls it under its own lock, except Log(), which is
// thread-safe on its own (the bus feeds it outside the box's lock).
class UsbDeviceCore {
 public:
  explicit UsbDeviceCore(const DeviceDescription& description);

  const DescriptorSet& Descriptors() const { return descriptors_; }
  UCHAR Configuration() const { return configuration_; }
  EndpointState* FindEndpoint(UCHAR address);
  const EndpointState* FindEndpoint(UCHAR address) const;
  std::vector<EndpointState>& Endpoints() { return endpoints_; }
  // Unconfigured, no halt, byte counts at 0 (a power cycle).
  void Reset();

  // The request is a standard one (the core's to answer).
  static bool IsStandard(const USB_SETUP_PACKET& setup);
  // Answers a standard request from the descriptors and the state; anything the core does not
  // serve stalls. `data` holds wLength bytes.
  ControlOutcome Standard(const USB_SETUP_PACKET& setup, UCHAR* data);

  // A control transfer as every box takes it: a data stage without a buffer is refused, a
  // scripted fault fails it unseen (or cuts its IN answer), standard requests go to the core
  // and the rest to `own` (the box's requests: a callable taking (setup, data) and returning a
  // ControlOutcome). `command` is the box's command code of the request, if it is one.
  template <class OwnRequests>
  ControlOutcome Control(const USB_SETUP_PACKET& setup, UCHAR* data, std::optional<UCHAR> command,
                         OwnRequests&& own) {
    if (data == nullptr && setup.wLength != 0) return {USBD_STATUS_INVALID_PARAMETER, 0};
    std::optional<TransferFault> fault;
    if (!faults_.Empty()) fault = faults_.Take(FaultTarget::Control, 0, &setup, command);
    if (fault && !USBD_SUCCESS(fault->Status)) return {fault->Status, 0};  // the box never saw it
    ControlOutcome outcome = IsStandard(setup) ? Standard(setup, data) : own(setup, data);
    if (fault && fault->Moved && (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST))
      outcome.Moved = std::min(outcome.Moved, *fault->Moved);
    return outcome;
  }

  FaultScript& Faults() { return faults_; }
  TraceLog& Log() { return log_; }
  const TraceLog& Log() const { return log_; }

 private:
  using Handler = ControlOutcome (UsbDeviceCore::*)(const USB_SETUP_PACKET&, UCHAR*);
  struct StandardRequestEntry {
    UCHAR RequestType;
    UCHAR Request;
    Handler Serve;
  };
  static const StandardRequestEntry StandardRequests[];

  ControlOutcome GetStatus(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ClearFeature(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome SetFeature(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome GetDescriptor(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome GetConfiguration(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome SetConfiguration(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome GetInterface(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome SetInterface(const USB_SETUP_PACKET& setup, UCHAR* data);

  const bool hasInterface_;
  const DescriptorSet descriptors_;
  std::vector<EndpointState> endpoints_;
  UCHAR configuration_ = 0;
  FaultScript faults_;
  TraceLog log_;
};

}  // namespace box
