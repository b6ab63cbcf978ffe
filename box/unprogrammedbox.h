// The simulated un-programmed box: the box's USB controller before it has firmware, with the
// boot logic built into it. It enumerates with its variant's IDs, takes writes to its internal
// memory and its CPU reset register (vendor request 0xA0), and runs whatever internal memory
// holds when the CPU is released. Our loader stage then serves external-memory writes (0xA3);
// the main firmware of the box's variant, written whole and started, makes the box leave the
// bus and come back as the working box. Descriptors, standard requests, the fault script and
// its log of what the bus delivered are the device core's (box/usbcore.h); its IDs are the
// box's own (box/unprogrammedbox_ids.h). Thread-safe: every call may come from any thread.
//
// Simpler than the silicon: the controller does not execute 8051 code; it recognises our
// programs by their identification block (box/bootfirmware.h). Memory is one flat 64 KiB
// space: internal memory below 0x1B40, external memory above it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "box/trace.h"
#include "box/unprogrammedbox_ids.h"
#include "box/usbcore.h"
#include "platform/pnpmanager.h"
#include "platform/usbdevice.h"

namespace box {

// The controller's boot logic.
namespace BootLogic {
inline constexpr UCHAR FirmwareLoadRequest = 0xA0;  // internal memory and the CPU reset register
inline constexpr UCHAR ExternalMemoryRequest = 0xA3;  // served by the loader stage while it runs
inline constexpr ULONG InternalMemoryEnd = 0x1B40;    // internal memory is 0x0000..0x1B3F
inline constexpr ULONG MemorySize = 0x10000;
// The CPU reset register answers at both addresses (the controller keeps the earlier family's
// address too); bit 0 set holds the CPU in reset.
inline constexpr USHORT CpuResetEarly = 0x7F92;
inline constexpr USHORT CpuResetLate = 0xE600;
inline constexpr UCHAR CpuResetHoldBit = 0x01;
}  // namespace BootLogic

// What the controller's CPU runs.
enum class BootProgram : UCHAR {
  None,          // held in reset
  Unknown,       // something that is not one of our programs for this box: serves nothing
  LoaderStage,   // our loader stage: external-memory writes
  MainFirmware,  // the main firmware of this box's variant: the box leaves the bus
};

struct UnprogrammedBoxConfig {
  UCHAR Variant = 1;  // 1..4 (UnprogrammedVariants): its IDs and the main firmware it runs
  // Other IDs than the variant's, for a box the loader does not know.
  std::optional<USHORT> VendorId;
  std::optional<USHORT> ProductId;
  // What comes back once the main firmware runs; empty: a WorkingBox with its defaults.
  std::function<std::unique_ptr<UsbDevice>()> MakeReturningDevice;
};

// A scripted fault: the Nth control transfer from now (1 = the next) that matches fails with
// Status and has no effect on the box.
struct BootFault {
  ULONG Nth = 1;
  std::optional<UCHAR> Request;  // only this bRequest
  std::optional<USHORT> Value;   // only this wValue
  USBD_STATUS Status = USBD_STATUS_STALL_PID;
};

class UnprogrammedBox final : public ReenumeratingUsbDevice {
 public:
  explicit UnprogrammedBox(UnprogrammedBoxConfig config = {});

  // UsbDevice. None blocks. Refused requests stall (USBD_STATUS_STALL_PID); the box has no
  // bulk endpoints.
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override;
  UsbTransferResult BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) override;
  USBD_STATUS ResetPipe(UCHAR endpointAddress) override;
  NTSTATUS GetPortStatus(ULONG* status) override;
  void ConnectPort(UsbPortEvents* port) override;
  UsbTraceSink* TraceSink() override { return &core_.Log(); }

  // Power cycle: memory cleared, CPU held, on the bus again as the un-programmed box. The
  // device that came back before stays alive (its port may still use it). Kept: trace, faults.
  void Reset();

  // --- state
  UCHAR Variant() const { return config_.Variant; }
  USHORT VendorId() const;
  USHORT ProductId() const;
  const std::vector<UCHAR>& DeviceDescriptorBytes() const { return core_.Descriptors().Device; }
  const DescriptorSet& Descriptors() const { return core_.Descriptors(); }
  bool CpuHeld() const;
  BootProgram Running() const;
  bool Departed() const;  // the main firmware made it leave the bus
  std::vector<UCHAR> Memory(ULONG address, ULONG length) const;
  // The device that came back in its place (nullptr until it left).
  UsbDevice* ReturningDevice() const;

  // --- faults
  void ScriptFault(const BootFault& fault);
  void ClearFaults();

  // --- trace: the requests the bus delivered, in the order they arrived
  std::vector<TraceEntry> Trace(size_t from = 0) const { return core_.Log().Entries(from); }
  size_t TraceSize() const { return core_.Log().Size(); }
  std::string TraceText(size_t from = 0) const { return core_.Log().Text(from); }
  void ClearTrace() { core_.Log().Clear(); }

 private:
  // All below run with mutex_ held.
  ControlOutcome BootRequest(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome FirmwareLoad(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome ExternalMemory(const USB_SETUP_PACKET& setup, UCHAR* data);
  ControlOutcome MemoryAccess(const USB_SETUP_PACKET& setup, UCHAR* data, ULONG first, ULONG end);
  void WriteCpuReset(UCHAR value);
  BootProgram Identify() const;

  const UnprogrammedBoxConfig config_;
  const UnprogrammedVariantIds& ids_;

  mutable std::mutex mutex_;
  UsbDeviceCore core_;
  std::vector<UCHAR> memory_;
  bool cpuHeld_ = true;
  BootProgram running_ = BootProgram::None;
  bool departed_ = false;
  bool leavingPending_ = false;  // to be reported once the current request is done
  UsbPortEvents* port_ = nullptr;
  std::vector<std::unique_ptr<UsbDevice>> returned_;  // every device that came back, kept alive
};

}  // namespace box
