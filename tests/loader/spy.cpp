// The lower filter of the loader suite (see spy.h).
#include "tests/loader/spy.h"

#include "loader/loader.h"

namespace loadertest {
namespace {

// Sits below the loader as a filter driver that records what comes down and can answer in place of
// the bus driver. LowerSpyEntry points every major function at SpyDispatch, which records PnP and
// power requests, then completes a request that matches a rule or passes it on. Records, rules and
// retired devices live in the one LowerSpy, shared under its mutex by the tests and the threads
// that send requests. A removed device is first retired and then deleted at unload.
struct SpyExtension {
  PDEVICE_OBJECT Lower;
};

NTSTATUS SpyDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<SpyExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Copied out now, because the request may be gone once it has been completed or passed down, and
  // the removal check at the end still needs both values.
  const UCHAR major = stack->MajorFunction;
  const UCHAR minor = stack->MinorFunction;
  const bool power = major == IRP_MJ_POWER;
  // Only these two minors carry a type and state. Another power request, such as a wait-wake, is
  // recorded as SystemPowerState with state 0.
  const bool setOrQuery = power && (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER);
  const POWER_STATE_TYPE type = setOrQuery ? stack->Parameters.Power.Type : SystemPowerState;
  const ULONG state = !setOrQuery ? 0
                      : type == DevicePowerState
                          ? static_cast<ULONG>(stack->Parameters.Power.State.DeviceState)
                          : static_cast<ULONG>(stack->Parameters.Power.State.SystemState);
  if (major == IRP_MJ_PNP || power) {
    // The device attached directly above is the loader's. Its power state is read before the
    // request goes on, so the record shows whether the loader stored the new state before or after
    // passing the request down.
    PDEVICE_OBJECT above = device->AttachedDevice;
    const DEVICE_POWER_STATE loaderState =
        above != nullptr ? vorskaboot::ExtensionOf(above)->DevicePowerState : PowerDeviceUnspecified;
    LowerSpy::Get().Record(
        {major, minor, type, state, loaderState, KeGetCurrentIrql(), std::this_thread::get_id()});
  }

  if (std::optional<SpyRule> rule = LowerSpy::Get().Match(major, minor, type, state)) {
    if (power) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = rule->Status;
    KIRQL old = PASSIVE_LEVEL;
    // Completion routines of the drivers above run inside IoCompleteRequest on this thread, so
    // raising the level here makes them run at DISPATCH_LEVEL.
    if (rule->AtDispatchLevel) KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (rule->AtDispatchLevel) KeLowerIrql(old);
    return rule->Status;
  }

  PDEVICE_OBJECT lower = extension->Lower;
  IoSkipCurrentIrpStackLocation(irp);
  if (power) {
    PoStartNextPowerIrp(irp);
    return PoCallDriver(lower, irp);
  }
  const NTSTATUS status = IofCallDriver(lower, irp);
  if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
    // The loader above detaches from this device only after the removal came back: the device
    // goes when the driver unloads.
    IoDetachDevice(lower);
    LowerSpy::Get().Retire(device);
  }
  return status;
}

NTSTATUS SpyAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(SpyExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<SpyExtension*>(device->DeviceExtension);
  extension->Lower = IoAttachDeviceToDeviceStack(device, physical);
  device->Flags |= DO_POWER_PAGABLE;
  // Cleared last, once Lower is set: a device still marked as initializing accepts no attachment
  // above it.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void SpyUnload(PDRIVER_OBJECT) { LowerSpy::Get().DeleteRetired(); }

}  // namespace

NTSTATUS LowerSpyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = SpyAddDevice;
  driver->DriverUnload = SpyUnload;
  for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = SpyDispatch;
  return STATUS_SUCCESS;
}

LowerSpy& LowerSpy::Get() {
  static LowerSpy spy;
  return spy;
}

// Leaves retired_ alone, since those devices still wait for their deletion at unload.
void LowerSpy::Reset() {
  std::lock_guard lock(mutex_);
  records_.clear();
  rules_.clear();
}

void LowerSpy::AddRule(const SpyRule& rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(rule);
}

std::vector<SpyRecord> LowerSpy::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<SpyRecord> LowerSpy::PowerRecords() const {
  std::vector<SpyRecord> out;
  for (const SpyRecord& r : Records())
    if (r.Major == IRP_MJ_POWER) out.push_back(r);
  return out;
}

std::vector<UCHAR> LowerSpy::PnpMinors() const {
  std::vector<UCHAR> out;
  for (const SpyRecord& r : Records())
    if (r.Major == IRP_MJ_PNP) out.push_back(r.Minor);
  return out;
}

void LowerSpy::Retire(PDEVICE_OBJECT device) {
  std::lock_guard lock(mutex_);
  retired_.push_back(device);
}

// Takes the list under the lock and deletes outside it; a second call finds the list empty, so no
// device is deleted twice.
void LowerSpy::DeleteRetired() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard lock(mutex_);
    devices.swap(retired_);
  }
  for (PDEVICE_OBJECT d : devices) IoDeleteDevice(d);
}

void LowerSpy::Record(const SpyRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

// The first rule that fits wins and stays in place for later requests. An unset type or state fits
// anything: a rule for DevicePowerState with no state answers D0 and D3 alike.
std::optional<SpyRule> LowerSpy::Match(UCHAR major, UCHAR minor, POWER_STATE_TYPE type,
                                       ULONG state) {
  std::lock_guard lock(mutex_);
  for (const SpyRule& r : rules_) {
    if (r.Major != major || r.Minor != minor) continue;
    if (r.Type && *r.Type != type) continue;
    if (r.State && *r.State != state) continue;
    return r;
  }
  return std::nullopt;
}

}  // namespace loadertest
