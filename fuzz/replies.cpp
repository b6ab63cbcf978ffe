// Fuzz target: the box's answers to the driver during bring-up. A USB device of this target's
// own stands below the bus: it passes each transfer to a simulated working box and then, as
// the input says, lets it through, cuts its data stage short, replaces the data it returned,
// fails it with a bus error or reports the port lost; the device and configuration descriptors
// may be replaced whole. The stream class then starts the adapter over it and removes it.
//
// Input, front to back: a flags byte (bit 0: requests pended to the bus thread, bit 1: a
// full-speed box, bits 2-3: the video signal, bit 4: 625 lines), a 16-bit little-endian length
// and that many bytes of configuration descriptor (0: the box's own), the same for the device
// descriptor, then one byte per transfer in the order they come (none left: let through):
//   00-3f  let through
//   40-7f  let through, then cut the data moved to the next byte's value
//   80-bf  let through, then replace the data returned with the next (byte & 0x3f) bytes
//   c0-ff  fail with bus error (byte & 0x0f) of the table below, nothing moved; with bit 4
//          set the port reads lost from then on
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "box/workingbox.h"
#include "fuzz/fuzzadapter.h"

namespace {

constexpr USBD_STATUS BusErrors[16] = {
    USBD_STATUS_CRC,           USBD_STATUS_BTSTUFF,           USBD_STATUS_DATA_TOGGLE_MISMATCH,
    USBD_STATUS_STALL_PID,     USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_PID_CHECK_FAILURE,
    USBD_STATUS_UNEXPECTED_PID, USBD_STATUS_DATA_OVERRUN,     USBD_STATUS_DATA_UNDERRUN,
    USBD_STATUS_BUFFER_OVERRUN, USBD_STATUS_BUFFER_UNDERRUN,   USBD_STATUS_XACT_ERROR,
    USBD_STATUS_ENDPOINT_HALTED, USBD_STATUS_DEVICE_GONE,     USBD_STATUS_REQUEST_FAILED,
    USBD_STATUS_INVALID_PARAMETER,
};

// The bound of one bring-up and removal on the platform clock: the input detection's settle
// times and every retry pause the transport may take fit in it many times over.
constexpr LONGLONG BringUpBound = 120LL * 10000000;

constexpr UCHAR DescriptorTypeDevice = 1;
constexpr UCHAR DescriptorTypeConfiguration = 2;

using Reader = fuzzsupport::InputReader;

class FuzzedDevice final : public UsbDevice {
 public:
  FuzzedDevice(box::WorkingBox* theBox, Reader* script, std::vector<UCHAR> configuration,
               std::vector<UCHAR> device)
      : box_(theBox), script_(script), configuration_(std::move(configuration)),
        device_(std::move(device)) {}

  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override {
    std::lock_guard<std::mutex> guard(lock_);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const UCHAR step = Step();
    if (Fails(step)) return Fail(step);
    if (const std::vector<UCHAR>* replaced = ReplacedDescriptor(setup)) {
      const ULONG moved = std::min<ULONG>(setup.wLength, static_cast<ULONG>(replaced->size()));
      if (moved != 0) std::memcpy(data, replaced->data(), moved);
      return Shape({USBD_STATUS_SUCCESS, STATUS_SUCCESS, moved}, data, setup.wLength, in, step);
    }
    return Shape(box_->ControlTransfer(setup, data), data, setup.wLength, in, step);
  }

  UsbTransferResult BulkTransfer(UCHAR endpoint, UCHAR* buffer, ULONG length) override {
    std::lock_guard<std::mutex> guard(lock_);
    const UCHAR step = Step();
    if (Fails(step)) return Fail(step);
    return Shape(box_->BulkTransfer(endpoint, buffer, length), buffer, length,
                 (endpoint & 0x80) != 0, step);
  }

  USBD_STATUS ResetPipe(UCHAR endpoint) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_) return USBD_STATUS_DEVICE_GONE;
    return box_->ResetPipe(endpoint);
  }

  NTSTATUS GetPortStatus(ULONG* status) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_) {
      *status = 0;
      return STATUS_SUCCESS;
    }
    return box_->GetPortStatus(status);
  }

 private:
  const std::vector<UCHAR>* ReplacedDescriptor(const USB_SETUP_PACKET& setup) const {
    if (setup.bmRequestType != 0x80 || setup.bRequest != 6) return nullptr;
    const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
    if (type == DescriptorTypeConfiguration && !configuration_.empty()) return &configuration_;
    if (type == DescriptorTypeDevice && !device_.empty()) return &device_;
    return nullptr;
  }

  UCHAR Step() { return lost_ ? 0xC0 | 13 : script_->Byte(); }
  static bool Fails(UCHAR step) { return step >= 0xC0; }

  UsbTransferResult Fail(UCHAR step) {
    if ((step & 0x10) != 0) lost_ = true;
    const USBD_STATUS status = lost_ ? USBD_STATUS_DEVICE_GONE : BusErrors[step & 0x0F];
    return {status, UsbdStatusToNtStatus(status), 0};
  }

  // What the device says it moved never exceeds what was asked for.
  UsbTransferResult Shape(UsbTransferResult result, UCHAR* data, ULONG length, bool in,
                          UCHAR step) {
    if (step >= 0x40 && step < 0x80) {
      result.Transferred = std::min<ULONG>(result.Transferred, script_->Byte());
    } else if (step >= 0x80 && step < 0xC0 && in) {
      const std::vector<UCHAR> bytes = script_->Block(std::min<ULONG>(step & 0x3F, length));
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      result.Transferred = static_cast<ULONG>(bytes.size());
    }
    result.Transferred = std::min(result.Transferred, length);
    return result;
  }

  std::mutex lock_;
  box::WorkingBox* box_;
  Reader* script_;
  std::vector<UCHAR> configuration_;
  std::vector<UCHAR> device_;
  bool lost_ = false;
};

box::VideoSignalInput SignalOf(UCHAR flags) {
  switch (flags >> 2 & 3) {
    case 0: return box::VideoSignalInput::Composite;
    case 1: return box::VideoSignalInput::SVideo;
    default: return box::VideoSignalInput::None;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get();
  fuzzsupport::InputScope scope;
  Reader reader(data, size);
  const UCHAR flags = reader.Byte();
  std::vector<UCHAR> configuration = reader.Counted();
  std::vector<UCHAR> deviceDescriptor = reader.Counted();

  box::WorkingBox theBox(box::WorkingBoxConfig().WithSpeed((flags & 2) != 0 ? box::BusSpeed::Full
                                                                            : box::BusSpeed::High));
  theBox.SetTraceEnabled(false);
  theBox.SetVideoSignal(SignalOf(flags), (flags & 0x10) != 0 ? box::LineStandard::Lines625
                                                              : box::LineStandard::Lines525);
  FuzzedDevice device(&theBox, &reader, std::move(configuration), std::move(deviceDescriptor));
  RegistryStore store;
  const LONGLONG start = VirtualClockNow();
  {
    fuzzsupport::FuzzAdapter adapter(&device, &store,
                                     (flags & 1) != 0 ? UsbCompletionMode::Pending
                                                      : UsbCompletionMode::Synchronous);
    (void)adapter.Start();
    adapter.Remove();
  }
  fuzzsupport::Check(VirtualClockNow() - start <= BringUpBound,
                     "bring-up and removal took longer than the platform clock's bound");
  return 0;
}
