// The working box as a USB device: descriptors and standard requests, the bulk endpoints, the
// scripted faults, the port, the latency and the trace. The vendor protocol is in firmware.cpp.
#include "box/workingbox.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "box/bulkpattern.h"
#include "platform/kernel.h"

namespace box {
namespace {

inline constexpr USHORT DescriptorTypeShift = 8;
inline constexpr UCHAR DescriptorIndexMask = 0xFF;
inline constexpr ULONG PortAttached = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
inline constexpr USHORT StatusLength = 2;
inline constexpr LONGLONG TicksPerMicrosecond = 10;  // platform clock ticks are 100 ns

DescriptorOptions OptionsOf(const WorkingBoxConfig& c) {
  return {c.VendorId, c.ProductId, c.DeviceRelease, c.Speed, c.ExtraEndpoints,
          c.ConfigurationLength, c.OmitInterface};
}

}  // namespace

struct WorkingBox::StandardRequestEntry {
  UCHAR RequestType;
  UCHAR Request;
  StandardHandler Handler;
};

WorkingBox::WorkingBox(WorkingBoxConfig config)
    : config_(std::move(config)),
      descriptors_(BuildDescriptorSet(OptionsOf(config_))),
      boardCode_(config_.BoardCodeAnswer) {
  for (const EndpointSpec& endpoint : descriptors_.Endpoints) endpoints_.push_back({endpoint});
  configMemory_.fill(ConfigMemoryErased);
}

// ---------------------------------------------------------------- control transfers

UsbTransferResult WorkingBox::ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) {
  ControlOutcome outcome;
  ULONG latency;
  {
    std::lock_guard lock(mutex_);
    latency = latency_;
    std::optional<UCHAR> command;
    if ((setup.bmRequestType & UsbRequestType::TypeMask) == BMREQUEST_VENDOR &&
        setup.bRequest == VendorRequest::Command)
      command = static_cast<UCHAR>(setup.wIndex & CommandCodeMask);

    if (portLost_) {
      outcome = {lostStatus_, 0};
    } else if (data == nullptr && setup.wLength != 0) {
      outcome = {USBD_STATUS_INVALID_PARAMETER, 0};
    } else {
      std::optional<TransferFault> fault;
      if (!faults_.empty()) fault = TakeFault(FaultTarget::Control, 0, command);
      if (fault && !USBD_SUCCESS(fault->Status)) {
        outcome = {fault->Status, 0};  // the box never saw it
      } else {
        outcome = DispatchControl(setup, data);
        if (fault && fault->Moved && (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST))
          outcome.Moved = std::min(outcome.Moved, *fault->Moved);
      }
    }

    if (traceEnabled_.load(std::memory_order_relaxed)) {
      TraceEntry entry;
      entry.Kind = TraceKind::Control;
      entry.Setup = setup;
      if (outcome.Moved != 0) entry.Data.assign(data, data + outcome.Moved);
      entry.Status = outcome.Status;
      Record(std::move(entry));
    }
  }
  aborted_.notify_all();  // a stream wait looks again: the request may have stopped the codec
  if (latency != 0) WaitLatency();
  return {outcome.Status, UsbdStatusToNtStatus(outcome.Status), outcome.Moved};
}

WorkingBox::ControlOutcome WorkingBox::DispatchControl(const USB_SETUP_PACKET& setup,
                                                       UCHAR* data) {
  switch (setup.bmRequestType & UsbRequestType::TypeMask) {
    case BMREQUEST_STANDARD:
      return DispatchStandard(setup, data);
    case BMREQUEST_VENDOR:
      return DispatchVendor(setup, data);
    default:
      return {USBD_STATUS_STALL_PID, 0};
  }
}

WorkingBox::ControlOutcome WorkingBox::DispatchStandard(const USB_SETUP_PACKET& setup,
                                                        UCHAR* data) {
  constexpr UCHAR In = BMREQUEST_DEVICE_TO_HOST;
  constexpr UCHAR Out = BMREQUEST_HOST_TO_DEVICE;
  static constexpr StandardRequestEntry Requests[] = {
      // clang-format off
      {In | BMREQUEST_TO_DEVICE,     USB_REQUEST_GET_DESCRIPTOR,    &WorkingBox::GetDescriptor},
      {In | BMREQUEST_TO_DEVICE,     USB_REQUEST_GET_STATUS,        &WorkingBox::GetStatus},
      {In | BMREQUEST_TO_INTERFACE,  USB_REQUEST_GET_STATUS,        &WorkingBox::GetStatus},
      {In | BMREQUEST_TO_ENDPOINT,   USB_REQUEST_GET_STATUS,        &WorkingBox::GetStatus},
      {Out | BMREQUEST_TO_ENDPOINT,  USB_REQUEST_CLEAR_FEATURE,     &WorkingBox::ClearFeature},
      {Out | BMREQUEST_TO_ENDPOINT,  USB_REQUEST_SET_FEATURE,       &WorkingBox::SetFeature},
      {In | BMREQUEST_TO_DEVICE,     USB_REQUEST_GET_CONFIGURATION, &WorkingBox::GetConfiguration},
      {Out | BMREQUEST_TO_DEVICE,    USB_REQUEST_SET_CONFIGURATION, &WorkingBox::SetConfiguration},
      {In | BMREQUEST_TO_INTERFACE,  USB_REQUEST_GET_INTERFACE,     &WorkingBox::GetInterface},
      {Out | BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,     &WorkingBox::SetInterface},
      // clang-format on
  };
  for (const StandardRequestEntry& r : Requests)
    if (r.RequestType == setup.bmRequestType && r.Request == setup.bRequest)
      return (this->*r.Handler)(setup, data);
  return {USBD_STATUS_STALL_PID, 0};
}

ULONG WorkingBox::Answer(const USB_SETUP_PACKET& setup, UCHAR* data, const UCHAR* bytes,
                         ULONG count) {
  const ULONG moved = std::min<ULONG>(count, setup.wLength);
  if (moved != 0) std::memcpy(data, bytes, moved);
  return moved;
}

WorkingBox::ControlOutcome WorkingBox::GetDescriptor(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const UCHAR type = static_cast<UCHAR>(setup.wValue >> DescriptorTypeShift);
  const UCHAR index = static_cast<UCHAR>(setup.wValue & DescriptorIndexMask);
  const std::vector<UCHAR>* descriptor = nullptr;
  if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) descriptor = &descriptors_.Device;
  if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0)
    descriptor = &descriptors_.Configuration;
  // No string descriptors, and as a full-speed-only model no device qualifier either.
  if (descriptor == nullptr) return {USBD_STATUS_STALL_PID, 0};
  return {USBD_STATUS_SUCCESS,
          Answer(setup, data, descriptor->data(), static_cast<ULONG>(descriptor->size()))};
}

WorkingBox::ControlOutcome WorkingBox::GetStatus(const USB_SETUP_PACKET& setup, UCHAR* data) {
  USHORT status = 0;
  switch (setup.bmRequestType & UsbRequestType::RecipientMask) {
    case BMREQUEST_TO_INTERFACE:
      if (configuration_ == 0 || setup.wIndex != 0) return {USBD_STATUS_STALL_PID, 0};
      break;
    case BMREQUEST_TO_ENDPOINT:
      if (setup.wIndex != 0) {
        const EndpointState* ep = FindEndpoint(static_cast<UCHAR>(setup.wIndex));
        if (ep == nullptr || configuration_ == 0) return {USBD_STATUS_STALL_PID, 0};
        if (ep->Halted) status = EndpointStatusHalted;
      }
      break;
    default:
      break;  // device: bus powered, no remote wake-up
  }
  const UCHAR bytes[StatusLength] = {static_cast<UCHAR>(status & 0xFF),
                                     static_cast<UCHAR>(status >> ByteShift)};
  return {USBD_STATUS_SUCCESS, Answer(setup, data, bytes, StatusLength)};
}

WorkingBox::ControlOutcome WorkingBox::ClearFeature(const USB_SETUP_PACKET& setup, UCHAR*) {
  EndpointState* ep = FindEndpoint(static_cast<UCHAR>(setup.wIndex));
  if (setup.wValue != USB_FEATURE_ENDPOINT_STALL || ep == nullptr) return {USBD_STATUS_STALL_PID, 0};
  ep->Halted = false;
  return {USBD_STATUS_SUCCESS, 0};
}

WorkingBox::ControlOutcome WorkingBox::SetFeature(const USB_SETUP_PACKET& setup, UCHAR*) {
  EndpointState* ep = FindEndpoint(static_cast<UCHAR>(setup.wIndex));
  if (setup.wValue != USB_FEATURE_ENDPOINT_STALL || ep == nullptr) return {USBD_STATUS_STALL_PID, 0};
  ep->Halted = true;
  return {USBD_STATUS_SUCCESS, 0};
}

WorkingBox::ControlOutcome WorkingBox::GetConfiguration(const USB_SETUP_PACKET& setup,
                                                        UCHAR* data) {
  return {USBD_STATUS_SUCCESS, Answer(setup, data, &configuration_, 1)};
}

WorkingBox::ControlOutcome WorkingBox::SetConfiguration(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (setup.wValue != 0 && setup.wValue != BoxConfigurationValue)
    return {USBD_STATUS_STALL_PID, 0};
  configuration_ = static_cast<UCHAR>(setup.wValue);
  for (EndpointState& ep : endpoints_) ep.Halted = false;
  return {USBD_STATUS_SUCCESS, 0};
}

WorkingBox::ControlOutcome WorkingBox::GetInterface(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (configuration_ == 0 || setup.wIndex != 0 || config_.OmitInterface)
    return {USBD_STATUS_STALL_PID, 0};
  const UCHAR alternate = 0;
  return {USBD_STATUS_SUCCESS, Answer(setup, data, &alternate, 1)};
}

WorkingBox::ControlOutcome WorkingBox::SetInterface(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (configuration_ == 0 || setup.wIndex != 0 || setup.wValue != 0 || config_.OmitInterface)
    return {USBD_STATUS_STALL_PID, 0};
  for (EndpointState& ep : endpoints_) ep.Halted = false;
  return {USBD_STATUS_SUCCESS, 0};
}

// ---------------------------------------------------------------- bulk transfers

UsbTransferResult WorkingBox::BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) {
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  ULONG moved = 0;
  ULONG allowed = 0;
  bool waits = false;
  bool hangs = false;
  ULONG aborts = 0;
  ULONG latency;
  {
    std::lock_guard lock(mutex_);
    latency = latency_;
    EndpointState* ep = FindEndpoint(endpointAddress);
    if (ep != nullptr) aborts = ep->Aborts;
    if (portLost_) {
      status = lostStatus_;
    } else if (ep == nullptr) {
      status = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (configuration_ == 0) {
      status = USBD_STATUS_DEV_NOT_RESPONDING;  // endpoints answer only once configured
    } else if (ep->Halted) {
      status = USBD_STATUS_STALL_PID;
    } else if (buffer == nullptr && length != 0) {
      status = USBD_STATUS_INVALID_PARAMETER;
    } else {
      allowed = length;
      if (!faults_.empty()) {
        if (std::optional<TransferFault> fault =
                TakeFault(FaultTarget::Bulk, endpointAddress, std::nullopt)) {
          status = fault->Status;
          const ULONG defaultMoved = USBD_SUCCESS(status) ? length : 0;
          allowed = std::min(length, fault->Moved.value_or(fault->Hangs ? 0 : defaultMoved));
          hangs = fault->Hangs;
        }
      }
      moved = MoveBulk(*ep, buffer, allowed, &waits);
      if (status == USBD_STATUS_STALL_PID) ep->Halted = true;
    }
  }
  if (waits && !hangs)
    moved += WaitForStream(endpointAddress, buffer + moved, allowed - moved, aborts, &status);
  if (hangs) status = WaitWhileHung(endpointAddress, aborts);
  if (traceEnabled_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex_);
    TraceEntry entry;
    entry.Kind = TraceKind::Bulk;
    entry.Endpoint = endpointAddress;
    entry.Requested = length;
    entry.Moved = moved;
    entry.Status = status;
    Record(std::move(entry));
  }
  if (latency != 0) WaitLatency();
  return {status, UsbdStatusToNtStatus(status), moved};
}

ULONG WorkingBox::MoveBulk(EndpointState& ep, UCHAR* buffer, ULONG length, bool* waits) {
  *waits = false;
  if (length == 0) return 0;
  if (ep.Endpoint.Address & USB_ENDPOINT_DIRECTION_MASK) {
    ULONG done = 0;
    if (ep.Endpoint.Address == BoxBulkInEndpoint && !pendingAck_.empty()) {
      done = std::min(length, static_cast<ULONG>(pendingAck_.size()));
      std::memcpy(buffer, pendingAck_.data(), done);
      pendingAck_.erase(pendingAck_.begin(), pendingAck_.begin() + done);
    }
    if (ep.Endpoint.Address == BoxBulkInEndpoint) {
      codec_.Advance();
      if (codec_.EncoderProducing() || codec_.EncoderOutputBuffered()) {
        const ULONG stream = codec_.ReadEncoderOutput(buffer + done, length - done);
        ep.Bytes += stream;
        // An acknowledgement ends the transfer; otherwise the read waits for the rest.
        *waits = done == 0 && stream < length && codec_.EncoderProducing();
        return done + stream;
      }
    }
    FillBulkPattern(ep.Bytes, buffer + done, length - done);
    ep.Bytes += length - done;
    return length;
  }
  // A pending microcode load takes what it needs; the rest is stream data, taken by a running
  // decoder as its input buffer has room and otherwise only counted.
  ULONG taken = length;
  if (ep.Endpoint.Address == BoxBulkOutEndpoint) {
    const ULONG loaded = codec_.TakeLoadData(buffer, length);
    codec_.Advance();
    taken = loaded + codec_.TakePlaybackData(buffer + loaded, length - loaded);
    *waits = taken < length;
  }
  ep.Bytes += taken;
  return taken;
}

USBD_STATUS WorkingBox::WaitWhileHung(UCHAR endpointAddress, ULONG aborts) {
  std::unique_lock lock(mutex_);
  const EndpointState* ep = FindEndpoint(endpointAddress);
  if (ep == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
  aborted_.wait(lock, [&] { return portLost_ || ep->Aborts != aborts; });
  return portLost_ ? lostStatus_ : USBD_STATUS_CANCELED;
}

USBD_STATUS WorkingBox::AbortPipe(UCHAR endpointAddress) {
  {
    std::lock_guard lock(mutex_);
    EndpointState* ep = FindEndpoint(endpointAddress);
    if (ep == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
    ++ep->Aborts;
  }
  aborted_.notify_all();
  return USBD_STATUS_SUCCESS;
}

ULONG WorkingBox::WaitForStream(UCHAR endpointAddress, UCHAR* buffer, ULONG length, ULONG aborts,
                                USBD_STATUS* status) {
  // A write waits for room for this much (or its rest), as the endpoint takes packets again
  // once the decoder has drained some.
  constexpr ULONG RoomStep = 16 * ProgramStreamPackSize;
  const bool in = (endpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
  ULONG done = 0;
  while (done < length) {
    LONGLONG ticks;
    {
      std::unique_lock lock(mutex_);
      if (portLost_) {
        *status = lostStatus_;
        break;
      }
      EndpointState* ep = FindEndpoint(endpointAddress);
      if (ep == nullptr) {
        *status = USBD_STATUS_INVALID_PIPE_HANDLE;
        break;
      }
      if (ep->Aborts != aborts) {
        *status = USBD_STATUS_CANCELED;
        break;
      }
      codec_.Advance();
      const ULONG n = in ? codec_.ReadEncoderOutput(buffer + done, length - done)
                         : codec_.TakePlaybackData(buffer + done, length - done);
      ep->Bytes += n;
      done += n;
      // A stopped encoder ends a read short; a stopped decoder has taken the rest of a write.
      if (done == length || (in && !codec_.EncoderProducing())) break;
      // Virtual time moves piece by piece, as before; in real time a read sleeps until its
      // rest can be there (one wake-up per transfer, not per pack), and an abort, the lost
      // port or a control request (the encoder's stop) ends the sleep early.
      if (GetClockMode() == ClockMode::Virtual) {
        ticks = in ? codec_.TicksUntilEncoderOutput()
                   : codec_.TicksUntilDecoderRoom(std::min(length - done, RoomStep));
      } else {
        ticks = in ? codec_.TicksUntilEncoderBytes(length - done)
                   : codec_.TicksUntilDecoderRoom(std::min(length - done, RoomStep));
        aborted_.wait_for(lock, std::chrono::microseconds(ticks / TicksPerMicrosecond));
        continue;
      }
    }
    // Like the latency, the wait runs outside the lock on the platform clock.
    VirtualClockAdvance(ticks);
  }
  return done;
}

// ---------------------------------------------------------------- pipes and port

USBD_STATUS WorkingBox::ResetPipe(UCHAR endpointAddress) {
  std::lock_guard lock(mutex_);
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  EndpointState* ep = FindEndpoint(endpointAddress);
  if (portLost_) {
    status = USBD_STATUS_DEVICE_GONE;
  } else if (ep == nullptr) {
    status = USBD_STATUS_INVALID_PIPE_HANDLE;
  } else {
    ep->Halted = false;
  }
  if (traceEnabled_.load(std::memory_order_relaxed)) {
    TraceEntry entry;
    entry.Kind = TraceKind::ResetPipe;
    entry.Endpoint = endpointAddress;
    entry.Status = status;
    Record(std::move(entry));
  }
  return status;
}

NTSTATUS WorkingBox::GetPortStatus(ULONG* status) {
  std::lock_guard lock(mutex_);
  NTSTATUS result = STATUS_SUCCESS;
  ULONG bits = 0;
  if (status == nullptr) {
    result = STATUS_INVALID_PARAMETER;
  } else if (portQueryFailures_ != 0) {
    --portQueryFailures_;
    result = portQueryStatus_;
  } else {
    bits = portLost_ ? 0 : PortAttached;
    *status = bits;
  }
  if (traceEnabled_.load(std::memory_order_relaxed)) {
    TraceEntry entry;
    entry.Kind = TraceKind::PortStatus;
    entry.PortBits = bits;
    entry.Status = result;
    Record(std::move(entry));
  }
  return result;
}

// ---------------------------------------------------------------- state, faults, trace

void WorkingBox::Reset() {
  std::lock_guard lock(mutex_);
  configuration_ = 0;
  for (EndpointState& ep : endpoints_) {
    ep.Halted = false;
    ep.Bytes = 0;
  }
  ResetFirmware();
  decoder_.Reset();
  encoder_.Reset();
  audio_.Reset();
  codec_.Reset();
}

UCHAR WorkingBox::ConfigurationValue() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void WorkingBox::SetBoardCodeAnswer(USHORT answer) {
  std::lock_guard lock(mutex_);
  boardCode_ = answer;
}

void WorkingBox::SetVideoSignal(VideoSignalInput input, LineStandard lines) {
  std::lock_guard lock(mutex_);
  decoder_.SetSignal(input, lines);
}

void WorkingBox::SetConfigMemory(ULONG address, UCHAR value) {
  std::lock_guard lock(mutex_);
  if (address < ConfigMemorySize) configMemory_[address] = value;
}

UCHAR WorkingBox::ConfigMemory(ULONG address) const {
  std::lock_guard lock(mutex_);
  return address < ConfigMemorySize ? configMemory_[address] : ConfigMemoryErased;
}

FirmwareCounters WorkingBox::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

CodecStreamStatus WorkingBox::StreamStatus() {
  std::lock_guard lock(mutex_);
  codec_.Advance();
  return codec_.StreamStatus();
}

void WorkingBox::SetStreamSource(StreamSourceKind kind) {
  std::lock_guard lock(mutex_);
  codec_.SetStreamSource(kind);
}

ULONGLONG WorkingBox::BulkInDelivered(UCHAR endpointAddress) const {
  std::lock_guard lock(mutex_);
  const EndpointState* ep = FindEndpoint(endpointAddress);
  return ep != nullptr && (endpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? ep->Bytes : 0;
}

ULONGLONG WorkingBox::BulkOutReceived(UCHAR endpointAddress) const {
  std::lock_guard lock(mutex_);
  const EndpointState* ep = FindEndpoint(endpointAddress);
  return ep != nullptr && !(endpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? ep->Bytes : 0;
}

WorkingBox::EndpointState* WorkingBox::FindEndpoint(UCHAR address) {
  for (EndpointState& ep : endpoints_)
    if (ep.Endpoint.Address == address) return &ep;
  return nullptr;
}

const WorkingBox::EndpointState* WorkingBox::FindEndpoint(UCHAR address) const {
  for (const EndpointState& ep : endpoints_)
    if (ep.Endpoint.Address == address) return &ep;
  return nullptr;
}

void WorkingBox::ScriptFault(const TransferFault& fault) {
  std::lock_guard lock(mutex_);
  if (fault.Count == 0) return;
  faults_.push_back({fault, fault.Nth == 0 ? 0 : fault.Nth - 1, fault.Count});
}

void WorkingBox::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  for (EndpointState& ep : endpoints_) ep.Halted = false;
  portLost_ = false;
  portQueryFailures_ = 0;
  latency_ = 0;
}

std::optional<TransferFault> WorkingBox::TakeFault(FaultTarget target, UCHAR endpoint,
                                                   std::optional<UCHAR> command) {
  std::optional<TransferFault> hit;
  for (auto it = faults_.begin(); it != faults_.end();) {
    const TransferFault& fault = it->Fault;
    const bool matches = fault.Target == target &&
                         (!fault.Endpoint || *fault.Endpoint == endpoint) &&
                         (!fault.Command || fault.Command == command);
    if (!matches) {
      ++it;
      continue;
    }
    if (it->Skip != 0) {
      --it->Skip;  // each fault counts the matching transfers on its own
      ++it;
      continue;
    }
    if (hit) {
      ++it;  // due as well: it hits the next matching transfer
      continue;
    }
    hit = fault;
    if (it->Left != FaultForever && --it->Left == 0) {
      it = faults_.erase(it);
      continue;
    }
    ++it;
  }
  return hit;
}

void WorkingBox::StallEndpoint(UCHAR endpointAddress) {
  std::lock_guard lock(mutex_);
  if (EndpointState* ep = FindEndpoint(endpointAddress)) ep->Halted = true;
}

bool WorkingBox::EndpointHalted(UCHAR endpointAddress) const {
  std::lock_guard lock(mutex_);
  const EndpointState* ep = FindEndpoint(endpointAddress);
  return ep != nullptr && ep->Halted;
}

void WorkingBox::LosePort(USBD_STATUS transferStatus) {
  {
    std::lock_guard lock(mutex_);
    portLost_ = true;
    lostStatus_ = transferStatus;
  }
  aborted_.notify_all();  // a hung transfer ends with the port
}

void WorkingBox::RestorePort() {
  std::lock_guard lock(mutex_);
  portLost_ = false;
}

void WorkingBox::FailPortQueries(NTSTATUS status, ULONG count) {
  std::lock_guard lock(mutex_);
  portQueryStatus_ = status;
  portQueryFailures_ = count;
}

void WorkingBox::SetTransferLatency(ULONG microseconds) {
  std::lock_guard lock(mutex_);
  latency_ = microseconds;
}

void WorkingBox::SetLatencyWaiter(std::function<void(ULONG)> waiter) {
  std::lock_guard lock(mutex_);
  latencyWaiter_ = std::move(waiter);
}

ULONGLONG WorkingBox::LatencyTotal() const {
  std::lock_guard lock(mutex_);
  return latencyTotal_;
}

void WorkingBox::WaitLatency() {
  ULONG latency;
  std::function<void(ULONG)> waiter;
  {
    std::lock_guard lock(mutex_);
    latency = latency_;
    latencyTotal_ += latency;
    waiter = latencyWaiter_;
  }
  if (latency == 0) return;
  if (waiter) {
    waiter(latency);
  } else if (GetClockMode() == ClockMode::Virtual) {
    VirtualClockAdvance(latency * TicksPerMicrosecond);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(latency));
  }
}

void WorkingBox::Record(TraceEntry&& entry) {
  if (traceWriter_ != nullptr) traceWriter_->Write(entry);
  trace_.push_back(std::move(entry));
}

std::vector<TraceEntry> WorkingBox::Trace(size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= trace_.size()) return {};
  return {trace_.begin() + static_cast<std::ptrdiff_t>(from), trace_.end()};
}

size_t WorkingBox::TraceSize() const {
  std::lock_guard lock(mutex_);
  return trace_.size();
}

std::string WorkingBox::TraceText(size_t from) const { return RenderTrace(Trace(from)); }

void WorkingBox::ClearTrace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

void WorkingBox::SetTraceWriter(TraceWriter* writer) {
  std::lock_guard lock(mutex_);
  traceWriter_ = writer;
}

}  // namespace box
