// The simulated un-programmed box: the device core answers standard requests, then the boot
// logic's firmware load and the loader stage's external-memory request; anything else stalls.
#include "box/unprogrammedbox.h"

#include <algorithm>

#include "box/bootfirmware.h"
#include "box/workingbox.h"

namespace box {

namespace {

// The variant's IDs; an unknown variant enumerates as the first.
const UnprogrammedVariantIds& IdsOf(UCHAR variant) {
  for (const UnprogrammedVariantIds& v : UnprogrammedVariants)
    if (v.Variant == variant) return v;
  return UnprogrammedVariants[0];
}

// One configuration with one interface and no endpoint besides the default pipe.
DeviceDescription DescriptionOf(const UnprogrammedBoxConfig& config, const UnprogrammedVariantIds& ids) {
  return {
      .VendorId = config.VendorId.value_or(ids.VendorId),
      .ProductId = config.ProductId.value_or(ids.ProductId),
      .DeviceRelease = UnprogrammedDeviceRelease,
      .HasInterface = true,
      .Endpoints = {},
      .ConfigurationLength = 0,
  };
}

}  // namespace

// Members are initialised in the order they are declared, and each of these depends on the ones
// before: ids_ reads config_, and core_ reads both. Keep that order in the class.
UnprogrammedBox::UnprogrammedBox(UnprogrammedBoxConfig config)
    : config_(std::move(config)),
      ids_(IdsOf(config_.Variant)),
      core_(DescriptionOf(config_, ids_)),
      memory_(BootLogic::MemorySize, 0) {}

// Must follow the same rule as DescriptionOf, or the box would report other IDs than it enumerates
// with. No lock is needed, as config_ never changes.
USHORT UnprogrammedBox::VendorId() const { return config_.VendorId.value_or(ids_.VendorId); }
USHORT UnprogrammedBox::ProductId() const { return config_.ProductId.value_or(ids_.ProductId); }

UsbTransferResult UnprogrammedBox::ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) {
  ControlOutcome outcome;
  UsbPortEvents* port = nullptr;
  UsbDevice* returning = nullptr;
  {
    // The lock covers the whole request, including BootRequest and what it calls. Those methods
    // must not lock mutex_ again, since it is not recursive.
    std::lock_guard lock(mutex_);
    outcome = core_.Control(setup, data, std::nullopt,
                            [this](const USB_SETUP_PACKET& s, UCHAR* d) { return BootRequest(s, d); });
    // Taking the flag down under the lock means one departure is reported by one call only, even
    // when several threads send requests.
    if (leavingPending_) {
      leavingPending_ = false;
      port = port_;
      returning = returned_.back().get();
    }
  }
  // The request that started the main firmware is complete; the box now leaves the bus.
  if (port != nullptr) port->DeviceLeaving(this, returning);
  return {outcome.Status, UsbdStatusToNtStatus(outcome.Status), outcome.Moved};
}

ControlOutcome UnprogrammedBox::BootRequest(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if ((setup.bmRequestType & UsbRequestType::TypeMask) == BMREQUEST_VENDOR &&
      (setup.bmRequestType & UsbRequestType::RecipientMask) == BMREQUEST_TO_DEVICE) {
    if (setup.bRequest == BootLogic::FirmwareLoadRequest) return FirmwareLoad(setup, data);
    if (setup.bRequest == BootLogic::ExternalMemoryRequest) return ExternalMemory(setup, data);
  }
  return Stall;
}

ControlOutcome UnprogrammedBox::MemoryAccess(const USB_SETUP_PACKET& setup, UCHAR* data,
                                                       ULONG first, ULONG end) {
  const ULONG address = setup.wValue;
  // Both setup fields are 16 bits wide, so the sum cannot wrap. For internal memory, 1 byte at
  // 0x1B3F ends at 0x1B40 and passes; 2 bytes there stall, and nothing is copied.
  if (address < first || address + setup.wLength > end) return Stall;
  if (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST)
    std::copy_n(memory_.begin() + address, setup.wLength, data);
  else
    std::copy_n(data, setup.wLength, memory_.begin() + address);
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

ControlOutcome UnprogrammedBox::FirmwareLoad(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
  // Tested before the memory range, because both register addresses lie above InternalMemoryEnd
  // and would stall in MemoryAccess. A register write does not change memory_.
  if (setup.wValue == BootLogic::CpuResetEarly || setup.wValue == BootLogic::CpuResetLate) {
    if (setup.wLength != 1) return Stall;
    if (in) {
      data[0] = cpuHeld_ ? BootLogic::CpuResetHoldBit : 0;
    } else {
      WriteCpuReset(data[0]);
    }
    return {USBD_STATUS_SUCCESS, 1};
  }
  return MemoryAccess(setup, data, 0, BootLogic::InternalMemoryEnd);
}

ControlOutcome UnprogrammedBox::ExternalMemory(const USB_SETUP_PACKET& setup,
                                                         UCHAR* data) {
  // Holding the CPU sets running_ to None, so external memory is served only from the release of a
  // recognised loader stage until the next hold.
  if (running_ != BootProgram::LoaderStage) return Stall;
  return MemoryAccess(setup, data, BootLogic::InternalMemoryEnd, BootLogic::MemorySize);
}

void UnprogrammedBox::WriteCpuReset(UCHAR value) {
  const bool hold = (value & BootLogic::CpuResetHoldBit) != 0;
  if (hold) {
    cpuHeld_ = true;
    running_ = BootProgram::None;
    return;
  }
  // Only the step from held to released starts a program. Writing 0 again does not look at memory
  // anew, so a newly loaded program needs a hold and then a release.
  if (!cpuHeld_) return;  // already running
  cpuHeld_ = false;
  running_ = Identify();
  // departed_ limits this to one returning device per power cycle, even if the main firmware is
  // started again.
  if (running_ == BootProgram::MainFirmware && !departed_) {
    departed_ = true;
    // MakeReturningDevice runs with mutex_ held, so it must not call this box's locking methods.
    returned_.push_back(config_.MakeReturningDevice ? config_.MakeReturningDevice()
                                                    : std::make_unique<WorkingBox>());
    // Only noted here: ControlTransfer tells the port after the request has its outcome and the
    // lock is released.
    leavingPending_ = true;
  }
}

// Follows the reset vector to our identification block and checks it against the memory it
// describes and this box's variant.
BootProgram UnprogrammedBox::Identify() const {
  if (memory_[bootfw::ResetVector] != bootfw::Ljmp) return BootProgram::Unknown;
  // The jump's operand has its high byte first: 0x12 0x34 gives entry 0x1234.
  const ULONG entry = static_cast<ULONG>(memory_[bootfw::ResetVector + 1]) << 8 |
                      memory_[bootfw::ResetVector + 2];
  // Entry can be as high as 0xFFFF, so the whole block must be shown to fit before it is read.
  if (entry + bootfw::IdentSize > BootLogic::MemorySize) return BootProgram::Unknown;
  const UCHAR* block = memory_.data() + entry;
  if (!std::equal(block + bootfw::IdentMagicOffset,
                  block + bootfw::IdentMagicOffset + sizeof(bootfw::IdentMagic),
                  reinterpret_cast<const UCHAR*>(bootfw::IdentMagic)))
    return BootProgram::Unknown;
  const ULONG first = entry + bootfw::IdentSize;
  // Stored low byte first, unlike the jump operand, and inclusive, hence the + 1 in the length
  // below. Two bytes cannot exceed 0xFFFF, so the checked range stays inside memory_.
  const ULONG last = static_cast<ULONG>(block[bootfw::IdentCheckedEndOffset]) |
                     static_cast<ULONG>(block[bootfw::IdentCheckedEndOffset + 1]) << 8;
  if (last < first) return BootProgram::Unknown;
  // The checksum is stored low byte first, so the loop starts from its last byte: 78 56 34 12
  // becomes 0x12345678. It covers the bytes after the block, not the block itself.
  std::uint32_t crc = 0;
  for (int i = 3; i >= 0; --i)
    crc = crc << 8 | block[bootfw::IdentCrcOffset + static_cast<std::size_t>(i)];
  if (bootfw::Crc32(memory_.data() + first, last - first + 1) != crc) return BootProgram::Unknown;
  // One bit per variant, with bit 0 for variant 1; variant 3 tests bit 2.
  const bool forThisBox = (block[bootfw::IdentBoardsOffset] >> (config_.Variant - 1)) & 1;
  if (!forThisBox) return BootProgram::Unknown;
  switch (block[bootfw::IdentProgramOffset]) {
    case bootfw::ProgramLoaderStage:
      return BootProgram::LoaderStage;
    case bootfw::ProgramMain:
      return BootProgram::MainFirmware;
    default:
      return BootProgram::Unknown;
  }
}

UsbTransferResult UnprogrammedBox::BulkTransfer(UCHAR, UCHAR*, ULONG) {
  return {USBD_STATUS_STALL_PID, UsbdStatusToNtStatus(USBD_STATUS_STALL_PID), 0};
}

USBD_STATUS UnprogrammedBox::ResetPipe(UCHAR) { return USBD_STATUS_STALL_PID; }

NTSTATUS UnprogrammedBox::GetPortStatus(ULONG* status) {
  *status = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
  return STATUS_SUCCESS;
}

void UnprogrammedBox::ConnectPort(UsbPortEvents* port) {
  std::lock_guard lock(mutex_);
  port_ = port;
}

void UnprogrammedBox::Reset() {
  std::lock_guard lock(mutex_);
  std::fill(memory_.begin(), memory_.end(), 0);
  cpuHeld_ = true;
  running_ = BootProgram::None;
  // Lets the next start of the main firmware make the box leave again. returned_ is not emptied,
  // so ReturningDevice still gives the earlier device until then.
  departed_ = false;
  leavingPending_ = false;
  core_.Reset();
}

bool UnprogrammedBox::CpuHeld() const {
  std::lock_guard lock(mutex_);
  return cpuHeld_;
}

BootProgram UnprogrammedBox::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool UnprogrammedBox::Departed() const {
  std::lock_guard lock(mutex_);
  return departed_;
}

std::vector<UCHAR> UnprogrammedBox::Memory(ULONG address, ULONG length) const {
  std::lock_guard lock(mutex_);
  if (address >= BootLogic::MemorySize) return {};
  // The check above keeps the subtraction from wrapping. Asking for 0x100 bytes at 0xFFF0 returns
  // the 16 that exist.
  const ULONG n = std::min(length, BootLogic::MemorySize - address);
  return std::vector<UCHAR>(memory_.begin() + address, memory_.begin() + address + n);
}

UsbDevice* UnprogrammedBox::ReturningDevice() const {
  std::lock_guard lock(mutex_);
  return returned_.empty() ? nullptr : returned_.back().get();
}

void UnprogrammedBox::ScriptFault(const BootFault& fault) {
  TransferFault script = TransferFault::OnControl().At(fault.Nth).Fail(fault.Status);
  script.Request = fault.Request;
  script.Value = fault.Value;
  // Requests run under the same lock, so the fault script cannot change in the middle of one.
  std::lock_guard lock(mutex_);
  core_.Faults().Add(script);
}

void UnprogrammedBox::ClearFaults() {
  std::lock_guard lock(mutex_);
  core_.Faults().Clear();
}

}  // namespace box
