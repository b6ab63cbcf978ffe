// The bus's trace: its sinks, numbering, and the delivery point that records every request.
#include "platform/usbtrace.h"

#include <algorithm>

#include "kernel_internal.h"

namespace {

// Reports the requests delivered to USB devices to whoever listens. Each UsbDelivery method builds
// an event and passes it with the device call to Deliver, which publishes the event before the
// call and again after it, with the result filled in. An event goes first to the device's own
// sink, then through UsbTrace to the shared sinks; either may be absent. mutex_ guards the sink
// list and the address counter.
constexpr UCHAR kLastAddress = 127;  // USB addresses are 7 bits; 0 is the default address

LONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

}  // namespace

// A null sink is ignored. A sink added twice gets each event twice, until RemoveSink drops both
// entries.
void UsbTrace::AddSink(UsbTraceSink* sink) {
  if (sink == nullptr) return;
  std::lock_guard lock(mutex_);
  sinks_.push_back(sink);
  sinkCount_.store(sinks_.size(), std::memory_order_release);
}

void UsbTrace::RemoveSink(UsbTraceSink* sink) {
  std::lock_guard lock(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  sinkCount_.store(sinks_.size(), std::memory_order_release);
}

UCHAR UsbTrace::AssignAddress() {
  std::lock_guard lock(mutex_);
  // Counts up to 127 and starts again at 1: 126 gives 127, 127 gives 1, and 0 is never handed out.
  lastAddress_ = lastAddress_ >= kLastAddress ? UCHAR{1} : static_cast<UCHAR>(lastAddress_ + 1);
  return lastAddress_;
}

void UsbTrace::Publish(const UsbTraceEvent& event) {
  // One lock for all sinks: each sees the events of every port in the same order.
  std::lock_guard lock(mutex_);
  // Record runs with mutex_ held while the loop walks sinks_, so a sink must not add or remove
  // sinks from inside it.
  for (UsbTraceSink* sink : sinks_) sink->Record(event);
}

bool UsbDelivery::Listening(UsbDevice& device, UsbTraceSink** own) const {
  *own = device.TraceSink();
  return *own != nullptr || (trace_ != nullptr && trace_->HasSinks());
}

void UsbDelivery::Publish(UsbTraceSink* own, UsbTraceEvent* event) {
  event->SystemTime = Now();
  if (own != nullptr) own->Record(*event);
  if (trace_ != nullptr) trace_->Publish(*event);
}

void UsbDelivery::Submit(UsbTraceSink* own, UsbTraceEvent* event) {
  event->Stage = UsbTraceStage::Submit;
  event->Id = trace_ != nullptr ? trace_->NextId() : nextId_.fetch_add(1, std::memory_order_relaxed);
  event->BusNumber = trace_ != nullptr ? trace_->BusNumber() : USHORT{0};
  event->DeviceAddress = address_;
  Publish(own, event);
}

void UsbDelivery::Complete(UsbTraceSink* own, UsbTraceEvent* event) {
  // Id, BusNumber and DeviceAddress stay as Submit set them; the equal Id pairs the two records.
  event->Stage = UsbTraceStage::Complete;
  Publish(own, event);
}

// The request `event` describes, delivered by `call` with its submission heard before and its
// completion (filled in by `fill` from the result) after.
template <class Call, class Fill>
auto UsbDelivery::Deliver(UsbDevice& device, UsbTraceEvent event, Call call, Fill fill) {
  UsbTraceSink* own;
  // Asked once, so the device's own sink gets both records of a request or neither, even if it is
  // exchanged during the call.
  const bool traced = Listening(device, &own);
  // The sinks run at PASSIVE_LEVEL as the call does; the caller's level comes back only after the
  // completion is published.
  const KIRQL irql = PlatformSwapIrql(PASSIVE_LEVEL);
  if (traced) Submit(own, &event);
  auto result = call();
  if (traced) {
    fill(result, &event);
    Complete(own, &event);
  }
  PlatformSwapIrql(irql);
  return result;
}

UsbTransferResult UsbDelivery::Control(UsbDevice& device, const USB_SETUP_PACKET& setup,
                                       UCHAR* data) {
  UsbTraceEvent request;
  request.Kind = UsbTraceKind::Control;
  request.Setup = setup;
  request.Requested = setup.wLength;
  // An IN buffer holds nothing from the device yet, so only the completion carries it. In() can
  // judge only by the fields set so far, so they must come first.
  request.Data = request.In() ? nullptr : data;
  return Deliver(
      device, request,
      [&] {
        UsbTransferResult result = IsConfigurationRequest(setup) && setup.wLength == 0
                                       ? device.ConfigurationRequest(setup)
                                       : device.ControlTransfer(setup, data);
        // Cut before the trace and the caller see it: a device that reports 64 bytes for a wLength
        // of 18 counts as 18.
        if (result.Transferred > setup.wLength) result.Transferred = setup.wLength;
        return result;
      },
      [&](const UsbTransferResult& result, UsbTraceEvent* event) {
        event->Data = data;
        event->Moved = result.Transferred;
        event->Status = result.UrbStatus;
      });
}

UsbTransferResult UsbDelivery::Bulk(UsbDevice& device, UCHAR endpointAddress, UCHAR* buffer,
                                    ULONG length) {
  UsbTraceEvent request;
  request.Kind = UsbTraceKind::Bulk;
  request.Endpoint = endpointAddress;
  request.Requested = length;
  request.Data = request.In() ? nullptr : buffer;
  return Deliver(
      device, request,
      [&] {
        UsbTransferResult result = device.BulkTransfer(endpointAddress, buffer, length);
        if (result.Transferred > length) result.Transferred = length;
        return result;
      },
      [&](const UsbTransferResult& result, UsbTraceEvent* event) {
        event->Data = buffer;
        event->Moved = result.Transferred;
        event->Status = result.UrbStatus;
      });
}

USBD_STATUS UsbDelivery::ResetPipe(UsbDevice& device, UCHAR endpointAddress) {
  UsbTraceEvent request;
  request.Kind = UsbTraceKind::ResetPipe;
  request.Endpoint = endpointAddress;
  return Deliver(
      device, request, [&] { return device.ResetPipe(endpointAddress); },
      [](USBD_STATUS status, UsbTraceEvent* event) { event->Status = status; });
}

NTSTATUS UsbDelivery::PortStatus(UsbDevice& device, ULONG* bits) {
  UsbTraceEvent request;
  request.Kind = UsbTraceKind::PortStatus;
  // The device writes here, not to the caller: on failure *bits keeps its old value and the event
  // shows 0.
  ULONG reported = 0;
  return Deliver(
      device, request,
      [&] {
        const NTSTATUS status = device.GetPortStatus(&reported);
        if (NT_SUCCESS(status)) *bits = reported;
        return status;
      },
      [&](NTSTATUS status, UsbTraceEvent* event) {
        event->Status = status;
        event->PortBits = NT_SUCCESS(status) ? reported : 0;
      });
}
