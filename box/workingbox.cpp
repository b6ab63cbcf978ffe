// The working box as a USB device: its description for the device core, the control transfer
// frame, the bulk endpoints, the port and the latency. Standard requests and the fault script
// are the core's (usbcore.cpp); the vendor protocol is in firmware.cpp.
#include "box/workingbox.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "box/bulkpattern.h"
#include "platform/kernel.h"

namespace box {
namespace {

// A transfer runs in two stages. Under mutex_ it picks a status and moves what can move at once,
// through the device core, the vendor dispatcher or the codec; then, with the lock released, it
// waits for the codec's stream, a scripted hang or the latency. Waiting transfers sleep on
// aborted_ or move the virtual clock, and look again at the port, the abort count and the codec
// when they wake. The remaining methods set or read that shared state under the same lock, so a
// change made while a transfer waits takes effect at its next look.
inline constexpr ULONG PortAttached = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
inline constexpr LONGLONG TicksPerMicrosecond = 10;  // platform clock ticks are 100 ns

// The bulk pair's packet size by bus speed.
constexpr USHORT BulkPacket(BusSpeed speed) {
  return speed == BusSpeed::High ? HighSpeedBulkPacket : FullSpeedBulkPacket;
}

DeviceDescription DescriptionOf(const WorkingBoxConfig& c) {
  const USHORT packet = BulkPacket(c.Speed);
  DeviceDescription d = {
      .VendorId = c.VendorId,
      .ProductId = c.ProductId,
      .DeviceRelease = c.DeviceRelease,
      .HasInterface = !c.OmitInterface,
      .Endpoints = {{BoxBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, packet},
                    {BoxBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, packet}},
      .ConfigurationLength = c.ConfigurationLength,
  };
  d.Endpoints.insert(d.Endpoints.end(), c.ExtraEndpoints.begin(), c.ExtraEndpoints.end());
  return d;
}

}  // namespace

// config_ is declared before core_ and boardCode_, so it is complete when DescriptionOf reads it.
// Moving its declaration below theirs would make them read an unconstructed object.
WorkingBox::WorkingBox(WorkingBoxConfig config)
    : config_(std::move(config)),
      core_(DescriptionOf(config_)),
      boardCode_(config_.BoardCodeAnswer) {
  // Replaces the zeros of the member's initializer, so an address nobody has written reads as
  // erased.
  configMemory_.fill(ConfigMemoryErased);
  // picture_ in turn points at decoder_. Both are members, so the pointers hold as long as the box
  // does, and the mutex member keeps the box from being copied or moved away from them.
  codec_.AttachAnalogInput(&picture_);
}

// ---------------------------------------------------------------- control transfers

UsbTransferResult WorkingBox::ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) {
  ControlOutcome outcome;
  ULONG latency;
  {
    std::lock_guard lock(mutex_);
    latency = latency_;
    // Stays empty for anything but the vendor Command request, so a wIndex with another meaning is
    // not taken for a command code.
    std::optional<UCHAR> command;
    if ((setup.bmRequestType & UsbRequestType::TypeMask) == BMREQUEST_VENDOR &&
        setup.bRequest == VendorRequest::Command)
      command = static_cast<UCHAR>(setup.wIndex & CommandCodeMask);

    // A lost port answers before the core is asked, so the request reaches no handler and moves no
    // bytes.
    if (portLost_) {
      outcome = {lostStatus_, 0};
    } else {
      // The handler runs inside this call with mutex_ held. The mutex is not recursive, so nothing
      // under DispatchVendor may call a public method that locks it.
      outcome = core_.Control(setup, data, command, [this](const USB_SETUP_PACKET& s, UCHAR* d) {
        return (s.bmRequestType & UsbRequestType::TypeMask) == BMREQUEST_VENDOR
                   ? DispatchVendor(s, d)
                   : Stall;
      });
    }
  }
  aborted_.notify_all();  // a stream wait looks again: the request may have stopped the codec
  // Runs after the lock is released: WaitLatency takes mutex_ itself, and a sleep under the lock
  // would hold up the other callers, AbortPipe among them.
  if (latency != 0) WaitLatency();
  return {outcome.Status, UsbdStatusToNtStatus(outcome.Status), outcome.Moved};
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
    EndpointState* ep = core_.FindEndpoint(endpointAddress);
    // Taken under the same lock as the first move. If the count is 3 here and an abort makes it 4
    // before the wait begins, the wait sees the difference and ends at once.
    if (ep != nullptr) aborts = ep->Aborts;
    // The order of these tests decides which status is reported when several apply: a lost port
    // hides an unknown endpoint, and an unconfigured device hides a halt.
    if (portLost_) {
      status = lostStatus_;
    } else if (ep == nullptr) {
      status = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (core_.Configuration() == 0) {
      status = USBD_STATUS_DEV_NOT_RESPONDING;  // endpoints answer only once configured
    } else if (ep->Halted) {
      status = USBD_STATUS_STALL_PID;
    } else if (buffer == nullptr && length != 0) {
      status = USBD_STATUS_INVALID_PARAMETER;
    } else {
      allowed = length;
      if (!core_.Faults().Empty()) {
        if (std::optional<TransferFault> fault =
                core_.Faults().Take(FaultTarget::Bulk, endpointAddress, nullptr, std::nullopt)) {
          status = fault->Status;
          const ULONG defaultMoved = USBD_SUCCESS(status) ? length : 0;
          // An explicit count wins, cut to the buffer: 1000 scripted for a 512-byte transfer gives
          // 512. Without one, a hang or an error status moves nothing and a success status moves
          // everything.
          allowed = std::min(length, fault->Moved.value_or(fault->Hangs ? 0 : defaultMoved));
          hangs = fault->Hangs;
        }
      }
      // Runs for a failing fault too, so a transfer can report an error together with the bytes
      // that moved before it.
      moved = MoveBulk(*ep, buffer, allowed, &waits);
      // A scripted stall outlasts its transfer: later ones fail on Halted without using up another
      // fault.
      if (status == USBD_STATUS_STALL_PID) ep->Halted = true;
    }
  }
  // Goes on where MoveBulk stopped and up to allowed, not length, so a fault's shorter count also
  // bounds the waiting part.
  if (waits) moved += WaitForStream(endpointAddress, buffer + moved, allowed - moved, aborts, &status);
  // The hang starts once the bytes before it have moved. A transfer that was canceled, lost its
  // port or carries an error status returns without hanging.
  if (hangs && status == USBD_STATUS_SUCCESS) status = WaitWhileHung(endpointAddress, aborts);
  if (latency != 0) WaitLatency();
  return {status, UsbdStatusToNtStatus(status), moved};
}

ULONG WorkingBox::MoveBulk(EndpointState& ep, UCHAR* buffer, ULONG length, bool* waits) {
  *waits = false;
  // Leaves before the codec is advanced or the buffer touched, which is why a null buffer is
  // accepted with length 0.
  if (length == 0) return 0;
  if (ep.Endpoint.Address & USB_ENDPOINT_DIRECTION_MASK) {
    ULONG done = 0;
    if (ep.Endpoint.Address == BoxBulkInEndpoint && !pendingAck_.empty()) {
      // A read smaller than the queue takes its front: with 8 bytes pending, a read of 6 leaves 2
      // for the next one. These bytes are not added to ep.Bytes.
      done = std::min(length, static_cast<ULONG>(pendingAck_.size()));
      std::memcpy(buffer, pendingAck_.data(), done);
      pendingAck_.erase(pendingAck_.begin(), pendingAck_.begin() + done);
    }
    if (ep.Endpoint.Address == BoxBulkInEndpoint) {
      codec_.Advance();
      // Output still buffered after the encoder stops is delivered first; only when both tests
      // fail does the endpoint go over to the pattern.
      if (codec_.EncoderProducing() || codec_.EncoderOutputBuffered()) {
        const ULONG stream = codec_.ReadEncoderOutput(buffer + done, length - done);
        ep.Bytes += stream;
        // An acknowledgement ends the transfer; otherwise the read waits for the rest.
        *waits = done == 0 && stream < length && codec_.EncoderProducing();
        return done + stream;
      }
    }
    // ep.Bytes is the pattern's offset, so successive reads continue one sequence. A 64-byte read
    // that began with 8 acknowledgement bytes gets 56 pattern bytes, and the offset grows by 56.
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
    // With 2048 bytes offered, 512 taken by the load and room for 1000 more, 1512 are taken and
    // the remaining 536 have to wait.
    taken = loaded + codec_.TakePlaybackData(buffer + loaded, length - loaded);
    *waits = taken < length;
  }
  ep.Bytes += taken;
  return taken;
}

// There is no time limit. The predicate is tested before the first sleep and after each wake-up,
// so an earlier abort is not missed and a notification meant for another transfer does not end
// this one. ep is used across the wait, so the endpoint list must not be rebuilt meanwhile.
USBD_STATUS WorkingBox::WaitWhileHung(UCHAR endpointAddress, ULONG aborts) {
  std::unique_lock lock(mutex_);
  const EndpointState* ep = core_.FindEndpoint(endpointAddress);
  if (ep == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
  aborted_.wait(lock, [&] { return portLost_ || ep->Aborts != aborts; });
  return portLost_ ? lostStatus_ : USBD_STATUS_CANCELED;
}

USBD_STATUS WorkingBox::AbortPipe(UCHAR endpointAddress) {
  {
    std::lock_guard lock(mutex_);
    EndpointState* ep = core_.FindEndpoint(endpointAddress);
    if (ep == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
    // A count rather than a flag needs no clearing: transfers already waiting hold the old number
    // and end, while those started later take the new one and are not affected.
    ++ep->Aborts;
  }
  aborted_.notify_all();
  return USBD_STATUS_SUCCESS;
}

// Each round takes the lock anew and repeats the port, endpoint and abort tests before touching
// the codec, because any of them may have changed during the wait. Bytes moved before an abort are
// still returned.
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
      EndpointState* ep = core_.FindEndpoint(endpointAddress);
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
        // A write's last piece asks only for its own size; asking for a full RoomStep would make
        // it wait for room it does not need.
        ticks = in ? codec_.TicksUntilEncoderOutput()
                   : codec_.TicksUntilDecoderRoom(std::min(length - done, RoomStep));
      } else {
        ticks = in ? codec_.TicksUntilEncoderBytes(length - done)
                   : codec_.TicksUntilDecoderRoom(std::min(length - done, RoomStep));
        // The division drops part of a microsecond, so 25 ticks become 2 µs. Waking early or
        // without cause only costs another round, since the loop tests everything again.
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
  EndpointState* ep = core_.FindEndpoint(endpointAddress);
  if (portLost_) {
    status = USBD_STATUS_DEVICE_GONE;
  } else if (ep == nullptr) {
    status = USBD_STATUS_INVALID_PIPE_HANDLE;
  } else {
    // Only the halt is cleared. Bytes and Aborts keep their values, so the pattern goes on from
    // its old offset.
    ep->Halted = false;
  }
  return status;
}

NTSTATUS WorkingBox::GetPortStatus(ULONG* status) {
  std::lock_guard lock(mutex_);
  if (status == nullptr) return STATUS_INVALID_PARAMETER;
  // Tested after the null check, so a bad call uses up no scripted failure, and before the port
  // state. With a count of 2, two queries fail and the third reports the port.
  if (portQueryFailures_ != 0) {
    --portQueryFailures_;
    return portQueryStatus_;
  }
  *status = portLost_ ? 0 : PortAttached;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- state and faults

void WorkingBox::Reset() {
  // One lock spans all the resets, so no transfer finds some chips reset and others not.
  std::lock_guard lock(mutex_);
  core_.Reset();
  ResetFirmware();
  decoder_.Reset();
  encoder_.Reset();
  audio_.Reset();
  codec_.Reset();
}

UCHAR WorkingBox::ConfigurationValue() const {
  std::lock_guard lock(mutex_);
  return core_.Configuration();
}

void WorkingBox::SetBoardCodeAnswer(USHORT answer) {
  std::lock_guard lock(mutex_);
  // config_ is const and keeps the answer the box was built with.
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
  // Addresses past the end read as erased, matching SetConfigMemory, which ignores writes there.
  return address < ConfigMemorySize ? configMemory_[address] : ConfigMemoryErased;
}

FirmwareCounters WorkingBox::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

CodecStreamStatus WorkingBox::StreamStatus() {
  std::lock_guard lock(mutex_);
  // The codec's streams move only when advanced, so without this call the figures would date from
  // the last transfer or query.
  codec_.Advance();
  return codec_.StreamStatus();
}

void WorkingBox::SetStreamSource(StreamSourceKind kind) {
  std::lock_guard lock(mutex_);
  codec_.SetStreamSource(kind);
}

bool WorkingBox::SetAnalogOutput(const std::string& path) {
  std::lock_guard lock(mutex_);
  return codec_.SetAnalogOutput(path);
}

void WorkingBox::SetRecordDecoderInput(bool record) {
  std::lock_guard lock(mutex_);
  codec_.SetRecordDecoderInput(record);
}

std::vector<UCHAR> WorkingBox::RecordedDecoderInput() const {
  std::lock_guard lock(mutex_);
  return codec_.RecordedDecoderInput();
}

ULONGLONG WorkingBox::BulkInDelivered(UCHAR endpointAddress) const {
  std::lock_guard lock(mutex_);
  const EndpointState* ep = core_.FindEndpoint(endpointAddress);
  // An address of the wrong direction gives 0, like an unknown one: 0x81 can have a count here,
  // 0x01 cannot.
  return ep != nullptr && (endpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? ep->Bytes : 0;
}

ULONGLONG WorkingBox::BulkOutReceived(UCHAR endpointAddress) const {
  std::lock_guard lock(mutex_);
  const EndpointState* ep = core_.FindEndpoint(endpointAddress);
  return ep != nullptr && !(endpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? ep->Bytes : 0;
}

void WorkingBox::ScriptFault(const TransferFault& fault) {
  std::lock_guard lock(mutex_);
  core_.Faults().Add(fault);
}

void WorkingBox::ClearFaults() {
  std::lock_guard lock(mutex_);
  core_.Faults().Clear();
  // Also lifts halts set by StallEndpoint. The latency total and the waiter are left as they are.
  for (EndpointState& ep : core_.Endpoints()) ep.Halted = false;
  portLost_ = false;
  portQueryFailures_ = 0;
  latency_ = 0;
}

void WorkingBox::StallEndpoint(UCHAR endpointAddress) {
  std::lock_guard lock(mutex_);
  if (EndpointState* ep = core_.FindEndpoint(endpointAddress)) ep->Halted = true;
}

bool WorkingBox::EndpointHalted(UCHAR endpointAddress) const {
  std::lock_guard lock(mutex_);
  const EndpointState* ep = core_.FindEndpoint(endpointAddress);
  return ep != nullptr && ep->Halted;
}

void WorkingBox::LosePort(USBD_STATUS transferStatus) {
  {
    std::lock_guard lock(mutex_);
    portLost_ = true;
    // Set under the same lock as the flag, so no transfer sees the port lost with an earlier
    // status.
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
  // Replaces what is left of an earlier script rather than adding to it; 0 cancels it.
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

// Copies the waiter and calls it with the lock released, so a waiter may call back into the box
// without deadlock.
void WorkingBox::WaitLatency() {
  ULONG latency;
  std::function<void(ULONG)> waiter;
  {
    std::lock_guard lock(mutex_);
    // Read again because the setting may have changed since the caller looked; the total then
    // counts the time really waited, and a latency now 0 ends the call below.
    latency = latency_;
    latencyTotal_ += latency;
    waiter = latencyWaiter_;
  }
  if (latency == 0) return;
  if (waiter) {
    waiter(latency);
  } else if (GetClockMode() == ClockMode::Virtual) {
    // 250 µs become 2500 ticks. TicksPerMicrosecond is 64-bit, so the product does not overflow at
    // large latencies.
    VirtualClockAdvance(latency * TicksPerMicrosecond);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(latency));
  }
}

}  // namespace box
