// The simulated un-programmed box: standard requests first, then the boot logic's firmware
// load, then the loader stage's external-memory request; anything else stalls.
#include "box/unprogrammedbox.h"

#include <algorithm>

#include "box/bootfirmware.h"
#include "box/usbdescriptors.h"
#include "box/workingbox.h"
#include "loader/variants.h"

namespace box {

namespace {

constexpr UCHAR BootInterfaceValue = 1;
constexpr UCHAR DeviceDescriptorLength = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr UCHAR ConfigurationDescriptorLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr UCHAR InterfaceDescriptorLength = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr USHORT BootConfigurationTotalLength =
    ConfigurationDescriptorLength + InterfaceDescriptorLength;
constexpr UCHAR LowByteMask = 0xFF;

const vorskaboot::BoxVariantIds* VariantIds(UCHAR variant) {
  for (const auto& v : vorskaboot::BoxVariants)
    if (v.Variant == variant) return &v;
  return &vorskaboot::BoxVariants[0];
}

void PutLe16(std::vector<UCHAR>& out, USHORT value) {
  out.push_back(static_cast<UCHAR>(value));
  out.push_back(static_cast<UCHAR>(value >> 8));
}

std::vector<UCHAR> BuildDeviceDescriptor(USHORT vendorId, USHORT productId) {
  std::vector<UCHAR> d = {DeviceDescriptorLength, USB_DEVICE_DESCRIPTOR_TYPE};
  PutLe16(d, UsbRelease);
  d.insert(d.end(), {VendorSpecificClass, VendorSpecificClass, VendorSpecificClass,
                     ControlPacketSize});
  PutLe16(d, vendorId);
  PutLe16(d, productId);
  PutLe16(d, BootLogic::DeviceRelease);
  d.insert(d.end(), {0, 0, 0, 1});  // no strings, one configuration
  return d;
}

// One configuration with one interface and no endpoints besides the default pipe.
std::vector<UCHAR> BuildConfiguration() {
  std::vector<UCHAR> c = {ConfigurationDescriptorLength, USB_CONFIGURATION_DESCRIPTOR_TYPE};
  PutLe16(c, BootConfigurationTotalLength);
  c.insert(c.end(), {1, BootInterfaceValue, 0, BusPoweredAttributes, MaxPower500mA});
  c.insert(c.end(), {InterfaceDescriptorLength, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0,
                     0,  // no endpoints but the default pipe
                     VendorSpecificClass, VendorSpecificClass, VendorSpecificClass, 0});
  return c;
}

}  // namespace

UnprogrammedBox::UnprogrammedBox(UnprogrammedBoxConfig config)
    : config_(std::move(config)),
      deviceDescriptor_(BuildDeviceDescriptor(
          config_.VendorId.value_or(VariantIds(config_.Variant)->VendorId),
          config_.ProductId.value_or(VariantIds(config_.Variant)->ProductId))),
      configuration_(BuildConfiguration()),
      memory_(BootLogic::MemorySize, 0) {}

USHORT UnprogrammedBox::VendorId() const {
  return config_.VendorId.value_or(VariantIds(config_.Variant)->VendorId);
}
USHORT UnprogrammedBox::ProductId() const {
  return config_.ProductId.value_or(VariantIds(config_.Variant)->ProductId);
}

UsbTransferResult UnprogrammedBox::ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) {
  Outcome outcome;
  UsbPortEvents* port = nullptr;
  UsbDevice* returning = nullptr;
  {
    std::lock_guard lock(mutex_);
    USBD_STATUS faultStatus = USBD_STATUS_SUCCESS;
    if (data == nullptr && setup.wLength != 0)
      outcome = {USBD_STATUS_INVALID_PARAMETER, 0};
    else if (TakeFault(setup, &faultStatus))
      outcome = {faultStatus, 0};  // the box never saw it
    else
      outcome = Dispatch(setup, data);

    TraceEntry entry;
    entry.Kind = TraceKind::Control;
    entry.Setup = setup;
    if (outcome.Moved != 0) entry.Data.assign(data, data + outcome.Moved);
    entry.Status = outcome.Status;
    trace_.push_back(std::move(entry));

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

UnprogrammedBox::Outcome UnprogrammedBox::Dispatch(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const UCHAR type = setup.bmRequestType & UsbRequestType::TypeMask;
  if (type == BMREQUEST_STANDARD) return Standard(setup, data);
  if (type == BMREQUEST_VENDOR &&
      (setup.bmRequestType & UsbRequestType::RecipientMask) == BMREQUEST_TO_DEVICE) {
    if (setup.bRequest == BootLogic::FirmwareLoadRequest) return FirmwareLoad(setup, data);
    if (setup.bRequest == BootLogic::ExternalMemoryRequest) return ExternalMemory(setup, data);
  }
  return {USBD_STATUS_STALL_PID, 0};
}

UnprogrammedBox::Outcome UnprogrammedBox::Standard(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
  switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
      if (!in) break;
      const UCHAR kind = static_cast<UCHAR>(setup.wValue >> 8);
      const std::vector<UCHAR>* source = nullptr;
      if (kind == USB_DEVICE_DESCRIPTOR_TYPE) source = &deviceDescriptor_;
      if (kind == USB_CONFIGURATION_DESCRIPTOR_TYPE && (setup.wValue & LowByteMask) == 0)
        source = &configuration_;
      if (source == nullptr) break;
      const ULONG n = std::min<ULONG>(setup.wLength, static_cast<ULONG>(source->size()));
      std::copy_n(source->begin(), n, data);
      return {USBD_STATUS_SUCCESS, n};
    }
    case USB_REQUEST_SET_CONFIGURATION:
      if (in || setup.wValue > BootInterfaceValue) break;
      configurationValue_ = static_cast<UCHAR>(setup.wValue);
      return {USBD_STATUS_SUCCESS, 0};
    case USB_REQUEST_GET_CONFIGURATION:
      if (!in || setup.wLength < 1) break;
      data[0] = configurationValue_;
      return {USBD_STATUS_SUCCESS, 1};
    case USB_REQUEST_GET_STATUS:
      if (!in || setup.wLength < 2) break;
      data[0] = 0;
      data[1] = 0;
      return {USBD_STATUS_SUCCESS, 2};
    case USB_REQUEST_SET_ADDRESS:
      if (in) break;
      return {USBD_STATUS_SUCCESS, 0};
    default:
      break;
  }
  return {USBD_STATUS_STALL_PID, 0};
}

UnprogrammedBox::Outcome UnprogrammedBox::MemoryAccess(const USB_SETUP_PACKET& setup, UCHAR* data,
                                                       ULONG first, ULONG end) {
  const ULONG address = setup.wValue;
  if (address < first || address + setup.wLength > end) return {USBD_STATUS_STALL_PID, 0};
  if (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST)
    std::copy_n(memory_.begin() + address, setup.wLength, data);
  else
    std::copy_n(data, setup.wLength, memory_.begin() + address);
  return {USBD_STATUS_SUCCESS, setup.wLength};
}

UnprogrammedBox::Outcome UnprogrammedBox::FirmwareLoad(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
  if (setup.wValue == BootLogic::CpuResetEarly || setup.wValue == BootLogic::CpuResetLate) {
    if (setup.wLength != 1) return {USBD_STATUS_STALL_PID, 0};
    if (in) {
      data[0] = cpuHeld_ ? BootLogic::CpuResetHoldBit : 0;
    } else {
      WriteCpuReset(data[0]);
    }
    return {USBD_STATUS_SUCCESS, 1};
  }
  return MemoryAccess(setup, data, 0, BootLogic::InternalMemoryEnd);
}

UnprogrammedBox::Outcome UnprogrammedBox::ExternalMemory(const USB_SETUP_PACKET& setup,
                                                         UCHAR* data) {
  if (running_ != BootProgram::LoaderStage) return {USBD_STATUS_STALL_PID, 0};
  return MemoryAccess(setup, data, BootLogic::InternalMemoryEnd, BootLogic::MemorySize);
}

void UnprogrammedBox::WriteCpuReset(UCHAR value) {
  const bool hold = (value & BootLogic::CpuResetHoldBit) != 0;
  if (hold) {
    cpuHeld_ = true;
    running_ = BootProgram::None;
    return;
  }
  if (!cpuHeld_) return;  // already running
  cpuHeld_ = false;
  running_ = Identify();
  if (running_ == BootProgram::MainFirmware && !departed_) {
    departed_ = true;
    returned_.push_back(config_.MakeReturningDevice ? config_.MakeReturningDevice()
                                                    : std::make_unique<WorkingBox>());
    leavingPending_ = true;
  }
}

// Follows the reset vector to our identification block and checks it against the memory it
// describes and this box's variant.
BootProgram UnprogrammedBox::Identify() const {
  if (memory_[bootfw::ResetVector] != bootfw::Ljmp) return BootProgram::Unknown;
  const ULONG entry = static_cast<ULONG>(memory_[bootfw::ResetVector + 1]) << 8 |
                      memory_[bootfw::ResetVector + 2];
  if (entry + bootfw::IdentSize > BootLogic::MemorySize) return BootProgram::Unknown;
  const UCHAR* block = memory_.data() + entry;
  if (!std::equal(block + bootfw::IdentMagicOffset,
                  block + bootfw::IdentMagicOffset + sizeof(bootfw::IdentMagic),
                  reinterpret_cast<const UCHAR*>(bootfw::IdentMagic)))
    return BootProgram::Unknown;
  const ULONG first = entry + bootfw::IdentSize;
  const ULONG last = static_cast<ULONG>(block[bootfw::IdentCheckedEndOffset]) |
                     static_cast<ULONG>(block[bootfw::IdentCheckedEndOffset + 1]) << 8;
  if (last < first) return BootProgram::Unknown;
  std::uint32_t crc = 0;
  for (int i = 3; i >= 0; --i)
    crc = crc << 8 | block[bootfw::IdentCrcOffset + static_cast<std::size_t>(i)];
  if (bootfw::Crc32(memory_.data() + first, last - first + 1) != crc) return BootProgram::Unknown;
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

bool UnprogrammedBox::TakeFault(const USB_SETUP_PACKET& setup, USBD_STATUS* status) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->Fault.Request && *it->Fault.Request != setup.bRequest) continue;
    if (it->Fault.Value && *it->Fault.Value != setup.wValue) continue;
    if (it->Skip > 0) {
      --it->Skip;
      continue;
    }
    *status = it->Fault.Status;
    faults_.erase(it);
    return true;
  }
  return false;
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
  departed_ = false;
  leavingPending_ = false;
  configurationValue_ = 0;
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
  const ULONG n = std::min(length, BootLogic::MemorySize - address);
  return std::vector<UCHAR>(memory_.begin() + address, memory_.begin() + address + n);
}

UsbDevice* UnprogrammedBox::ReturningDevice() const {
  std::lock_guard lock(mutex_);
  return returned_.empty() ? nullptr : returned_.back().get();
}

void UnprogrammedBox::ScriptFault(const BootFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({fault, fault.Nth > 0 ? fault.Nth - 1 : 0});
}

void UnprogrammedBox::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<TraceEntry> UnprogrammedBox::Trace(size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= trace_.size()) return {};
  return std::vector<TraceEntry>(trace_.begin() + static_cast<std::ptrdiff_t>(from), trace_.end());
}

size_t UnprogrammedBox::TraceSize() const {
  std::lock_guard lock(mutex_);
  return trace_.size();
}

std::string UnprogrammedBox::TraceText(size_t from) const { return RenderTrace(Trace(from)); }

void UnprogrammedBox::ClearTrace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

}  // namespace box
