// PnP and power dispatch of the loader: the PnP table with its handlers (the start handler
// downloads the firmware), and the power state machine that orders system and device power
// requests, driven by a table of (state, event) cells whose actions chain until one returns.
#include "loader/loader.h"
#include "loader/debuglog.h"

namespace vorskaboot {

namespace {

// ---------------------------------------------------------------------------------------------
// PnP
// ---------------------------------------------------------------------------------------------

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PnpPassDown(LoaderDeviceExtension* extension, PIRP irp) { return PassDown(extension, irp); }

NTSTATUS PnpStartDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = ForwardAndWait(extension, irp);
  VBT_TRACE("IRP_MN_START_DEVICE: lower driver %08X", status);
  if (NT_SUCCESS(status)) {
    status = DownloadFirmware(extension);
    if (NT_SUCCESS(status)) extension->PnpState = Started;
  }
  if (NT_SUCCESS(status))
    VBT_TRACE("IRP_MN_START_DEVICE: firmware running, the box leaves the bus");
  else
    VBT_ERROR("IRP_MN_START_DEVICE failed %08X", status);
  return CompleteRequest(irp, status);
}

NTSTATUS PnpQueryRemoveDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  // On such systems open handles hold no remove lock, so they must keep the device here.
  if (Wdm10Only && extension->PnpState == Started &&
      InterlockedCompareExchange(&extension->FunctionalDevice->ReferenceCount, 0, 0) > 0) {
    VBT_WARN("IRP_MN_QUERY_REMOVE_DEVICE refused: open handles");
    return CompleteRequest(irp, STATUS_DEVICE_BUSY);
  }
  extension->PreviousPnpState = extension->PnpState;
  extension->PnpState = RemovePending;
  return PassDown(extension, irp);
}

// Releases the dispatch routine's remove lock acquisition itself: the device is gone after it.
NTSTATUS PnpRemoveDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  extension->PnpState = Removed;
  VBT_TRACE("IRP_MN_REMOVE_DEVICE: device removed");
  const NTSTATUS status = PassDown(extension, irp);
  RemoveLockReleaseAndWait(&extension->RemoveLock);
  if (extension->DeviceName.Buffer != nullptr)
    ExFreePoolWithTag(extension->DeviceName.Buffer, LoaderPoolTag);
  extension->DeviceName = {};
  IoDetachDevice(extension->LowerDevice);
  IoDeleteDevice(extension->FunctionalDevice);
  return status;
}

NTSTATUS PnpCancelRemoveDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (extension->PnpState != RemovePending) return PassDown(extension, irp);
  const NTSTATUS status = ForwardAndWait(extension, irp);
  if (NT_SUCCESS(status)) extension->PnpState = extension->PreviousPnpState;
  return CompleteRequest(irp, status);
}

NTSTATUS PnpStopDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  extension->PnpState = NotStarted;
  VBT_TRACE("IRP_MN_STOP_DEVICE");
  return PassDown(extension, irp);
}

NTSTATUS PnpQueryStopDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (extension->PnpState == Started) extension->PnpState = StopPending;
  return PassDown(extension, irp);
}

NTSTATUS PnpCancelStopDevice(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (extension->PnpState != StopPending) return PassDown(extension, irp);
  const NTSTATUS status = ForwardAndWait(extension, irp);
  if (NT_SUCCESS(status)) extension->PnpState = Started;
  return CompleteRequest(irp, status);
}

constexpr USHORT DeviceCapabilitiesVersion = 1;

NTSTATUS PnpQueryCapabilities(LoaderDeviceExtension* extension, PIRP irp) {
  PDEVICE_CAPABILITIES capabilities =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (capabilities == nullptr || capabilities->Version < DeviceCapabilitiesVersion)
    return PassDown(extension, irp);
  const NTSTATUS status = ForwardAndWait(extension, irp);
  if (NT_SUCCESS(status)) {
    capabilities->SurpriseRemovalOK = 1;
    RtlCopyMemory(&extension->Capabilities, capabilities, sizeof(DEVICE_CAPABILITIES));
  }
  return CompleteRequest(irp, status);
}

NTSTATUS PnpSurpriseRemoval(LoaderDeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  extension->PnpState = SurpriseRemoved;
  VBT_TRACE("IRP_MN_SURPRISE_REMOVAL: the box left the bus");
  return PassDown(extension, irp);
}

using PnpHandler = NTSTATUS (*)(LoaderDeviceExtension* extension, PIRP irp);

// Indexed by minor function; higher minor functions go down untouched.
constexpr PnpHandler PnpHandlers[] = {
    PnpStartDevice,         // 0x00 IRP_MN_START_DEVICE
    PnpQueryRemoveDevice,   // 0x01 IRP_MN_QUERY_REMOVE_DEVICE
    PnpRemoveDevice,        // 0x02 IRP_MN_REMOVE_DEVICE
    PnpCancelRemoveDevice,  // 0x03 IRP_MN_CANCEL_REMOVE_DEVICE
    PnpStopDevice,          // 0x04 IRP_MN_STOP_DEVICE
    PnpQueryStopDevice,     // 0x05 IRP_MN_QUERY_STOP_DEVICE
    PnpCancelStopDevice,    // 0x06 IRP_MN_CANCEL_STOP_DEVICE
    PnpPassDown,            // 0x07 IRP_MN_QUERY_DEVICE_RELATIONS
    PnpPassDown,            // 0x08 IRP_MN_QUERY_INTERFACE
    PnpQueryCapabilities,   // 0x09 IRP_MN_QUERY_CAPABILITIES
    PnpPassDown,            // 0x0A IRP_MN_QUERY_RESOURCES
    PnpPassDown,            // 0x0B IRP_MN_QUERY_RESOURCE_REQUIREMENTS
    PnpPassDown,            // 0x0C IRP_MN_QUERY_DEVICE_TEXT
    PnpPassDown,            // 0x0D IRP_MN_FILTER_RESOURCE_REQUIREMENTS
    PnpPassDown,            // 0x0E
    PnpPassDown,            // 0x0F IRP_MN_READ_CONFIG
    PnpPassDown,            // 0x10 IRP_MN_WRITE_CONFIG
    PnpPassDown,            // 0x11 IRP_MN_EJECT
    PnpPassDown,            // 0x12 IRP_MN_SET_LOCK
    PnpPassDown,            // 0x13 IRP_MN_QUERY_ID
    PnpPassDown,            // 0x14 IRP_MN_QUERY_PNP_DEVICE_STATE
    PnpPassDown,            // 0x15 IRP_MN_QUERY_BUS_INFORMATION
    PnpPassDown,            // 0x16 IRP_MN_DEVICE_USAGE_NOTIFICATION
    PnpSurpriseRemoval,     // 0x17 IRP_MN_SURPRISE_REMOVAL
};
constexpr ULONG PnpHandlerCount = sizeof(PnpHandlers) / sizeof(PnpHandlers[0]);
static_assert(PnpHandlerCount == 24);
static_assert(IRP_MN_SURPRISE_REMOVAL == PnpHandlerCount - 1);

// ---------------------------------------------------------------------------------------------
// Power state machine
// ---------------------------------------------------------------------------------------------

// Machine states (a new request starts in state 0, zeroed with its context).
constexpr ULONG PowerStateSystemUpPassedDown = 1;
constexpr ULONG PowerStateSystemUpDeviceRequested = 2;
constexpr ULONG PowerStateSystemDownDeviceRequested = 3;
constexpr ULONG PowerStateSystemDownPassedDown = 4;
constexpr ULONG PowerStateDeviceUpPassedDown = 5;
constexpr ULONG PowerStateDeviceDownPassedDown = 6;
constexpr ULONG PowerStateQueryUpPassedDown = 9;
constexpr ULONG PowerStateQueryDownPassedDown = 10;
constexpr ULONG PowerStateDeviceRequestReceived = 11;
constexpr ULONG PowerStateFinished = 12;

// A call's result before any action sets it.
constexpr NTSTATUS PowerResultUnset = -1;

enum PowerAction : UCHAR {
  PowerNone,  // a cell without an action
  A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12, A13, A14, A15, A16, A17, A18,
  PowerReturn,  // the chain ends; the call returns its result
};

struct PowerRun {
  PowerIrpContext* Context;
  ULONG Event;
  NTSTATUS Result;
};

// clang-format off
constexpr PowerAction PowerTable[PowerStateCount][PowerEventCount] = {
    // dispatch   passed-down done  device request done
    {A1,          PowerNone,        PowerNone},  // 0 new
    {PowerNone,   A4,               PowerNone},  // 1 system up, passed down
    {PowerNone,   PowerNone,        A10},        // 2 system up, device request asked for
    {PowerNone,   PowerNone,        A11},        // 3 system down, device request asked for
    {PowerNone,   A5,               PowerNone},  // 4 system down, passed down
    {PowerNone,   A12,              PowerNone},  // 5 device set-power up, passed down
    {PowerNone,   A8,               PowerNone},  // 6 device set-power down, passed down
    {PowerNone,   PowerNone,        A14},        // 7 not entered
    {PowerNone,   PowerNone,        A15},        // 8 not entered
    {PowerNone,   A16,              PowerNone},  // 9 device query-power up, passed down
    {PowerNone,   A18,              PowerNone},  // 10 device query-power down, passed down
    {PowerNone,   PowerNone,        A2},         // 11 device request received
    {PowerNone,   PowerNone,        PowerNone},  // 12 finished
};
// clang-format on

bool IsSetPower(const PowerIrpContext* context) {
  return context->Stack->MinorFunction == IRP_MN_SET_POWER;
}
SYSTEM_POWER_STATE NewSystemState(const PowerIrpContext* context) {
  return context->Stack->Parameters.Power.State.SystemState;
}
DEVICE_POWER_STATE NewDeviceState(const PowerIrpContext* context) {
  return context->Stack->Parameters.Power.State.DeviceState;
}

NTSTATUS PowerPassedDownDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  return RunPowerMachine(static_cast<PowerIrpContext*>(context), PowerEventPassedDownDone,
                         irp->IoStatus.Status);
}

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                       PIO_STATUS_BLOCK ioStatus) {
  RunPowerMachine(static_cast<PowerIrpContext*>(context), PowerEventDeviceRequestDone,
                  ioStatus->Status);
}

void CallDownFromWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* power = static_cast<PowerIrpContext*>(context);
  // The call may finish the request and free the context: take what is needed first.
  PIO_WORKITEM item = power->WorkItem;
  PDEVICE_OBJECT lower = power->Extension->LowerDevice;
  PoCallDriver(lower, power->Irp);
  IoFreeWorkItem(item);
}

PowerAction ActionA1(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  // The machine's own reference keeps the extension alive until the request finishes. Without
  // one (removal began since the dispatch routine's acquisition) the request goes no further:
  // it completes now with the lock's failure.
  const NTSTATUS acquired = RemoveLockAcquire(&c->Extension->RemoveLock);
  if (!NT_SUCCESS(acquired)) {
    c->Status = acquired;
    run->Result = acquired;
    return A8;
  }
  c->HoldsRemoveLock = TRUE;
  run->Result = STATUS_PENDING;
  IoMarkIrpPending(c->Irp);
  if (c->Stack->Parameters.Power.Type == DevicePowerState) {
    c->State = PowerStateDeviceRequestReceived;
    return A2;
  }
  if (NewSystemState(c) < c->Extension->SystemPowerState) {
    c->State = PowerStateSystemUpPassedDown;
    return A3;
  }
  c->State = PowerStateSystemDownDeviceRequested;
  return A6;
}

PowerAction ActionA2(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  const bool up = NewDeviceState(c) < c->Extension->DevicePowerState;
  if (IsSetPower(c)) {
    if (!up) return A13;
    c->State = PowerStateDeviceUpPassedDown;
    return A3;
  }
  if (!up) return A17;
  c->State = PowerStateQueryUpPassedDown;
  return A3;
}

PowerAction ActionA3(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  PIRP irp = c->Irp;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, PowerPassedDownDone, c, TRUE, TRUE, TRUE);
  if (Wdm10Only && KeGetCurrentIrql() > PASSIVE_LEVEL) {
    // Such systems take power requests at passive level only.
    IoMarkIrpPending(irp);
    c->WorkItem = IoAllocateWorkItem(c->Extension->FunctionalDevice);
    if (c->WorkItem != nullptr) {
      IoQueueWorkItem(c->WorkItem, CallDownFromWorkItem, DelayedWorkQueue, c);
      return PowerReturn;
    }
    // No work item to be had: the call is made here rather than not at all.
  }
  PoCallDriver(c->Extension->LowerDevice, irp);  // may finish the request and free c
  return PowerReturn;
}

PowerAction ActionA4(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  if (c->Status < 0) return A8;
  if (IsSetPower(c)) c->Extension->SystemPowerState = NewSystemState(c);
  c->State = PowerStateSystemUpDeviceRequested;
  run->Result = STATUS_MORE_PROCESSING_REQUIRED;
  return A6;
}

PowerAction ActionA5(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  if (IsSetPower(c)) c->Extension->SystemPowerState = NewSystemState(c);
  return A8;
}

PowerAction ActionA6(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  const SYSTEM_POWER_STATE system = NewSystemState(c);
  DEVICE_POWER_STATE device = PowerDeviceD3;
  if (system == PowerSystemWorking) {
    device = PowerDeviceD0;
  } else if (static_cast<ULONG>(system) < POWER_SYSTEM_MAXIMUM) {  // a state the table holds
    device = c->Extension->Capabilities.DeviceState[system];
    if (device < PowerDeviceD3) device = PowerDeviceD3;
  }
  c->DeviceState = device;
  c->MinorFunction = c->Stack->MinorFunction;
  return A7;
}

PowerAction ActionA7(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  if (Wdm10Only && c->DeviceState == c->Extension->DevicePowerState) {
    c->Status = STATUS_SUCCESS;
    return PowerTable[c->State][PowerEventDeviceRequestDone];
  }
  POWER_STATE state;
  state.DeviceState = c->DeviceState;
  // The completion may run (and finish the request) before this returns.
  const NTSTATUS status = PoRequestPowerIrp(c->Extension->PhysicalDevice, c->MinorFunction, state,
                                            DeviceRequestDone, c, nullptr);
  if (NT_SUCCESS(status)) return PowerReturn;
  c->Status = status;
  return A8;
}

PowerAction ActionA8(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  PIRP irp = c->Irp;
  PoStartNextPowerIrp(irp);
  // Inside the completion routine the request's own completion goes on with this status;
  // otherwise the machine completes it here.
  irp->IoStatus.Status = c->Status;
  if (run->Event == PowerEventPassedDownDone)
    run->Result = c->Status;
  else
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (c->HoldsRemoveLock) RemoveLockRelease(&c->Extension->RemoveLock);
  return A9;
}

PowerAction ActionA9(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  c->State = PowerStateFinished;
  ExFreePoolWithTag(c, LoaderPoolTag);
  run->Context = nullptr;
  return PowerReturn;
}

PowerAction ActionA10(PowerRun* run) {
  if (run->Result == PowerResultUnset) run->Result = STATUS_SUCCESS;
  return A8;
}

PowerAction ActionA11(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  if (run->Result == PowerResultUnset) run->Result = STATUS_SUCCESS;
  if (c->Status < 0) return A8;
  c->State = PowerStateSystemDownPassedDown;
  return A3;
}

PowerAction ActionA12(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  if (c->Status < 0 || !IsSetPower(c)) return A8;
  c->Extension->DevicePowerState = NewDeviceState(c);
  run->Result = STATUS_MORE_PROCESSING_REQUIRED;
  return A15;
}

PowerAction ActionA13(PowerRun*) { return A14; }

PowerAction ActionA14(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  if (run->Event == PowerEventDeviceRequestDone) run->Result = STATUS_SUCCESS;
  c->State = PowerStateDeviceDownPassedDown;
  if (NewDeviceState(c) > c->Extension->DevicePowerState)
    c->Extension->DevicePowerState = NewDeviceState(c);
  return A3;
}

PowerAction ActionA15(PowerRun* run) {
  if (run->Event == PowerEventDeviceRequestDone) run->Result = STATUS_SUCCESS;
  return A8;
}

PowerAction ActionA16(PowerRun*) { return A8; }

PowerAction ActionA17(PowerRun* run) {
  run->Context->State = PowerStateQueryDownPassedDown;
  return A3;
}

PowerAction ActionA18(PowerRun* run) {
  PowerIrpContext* c = run->Context;
  // A lower driver that does not know the query does not veto it.
  if (c->Status == STATUS_INVALID_PARAMETER) c->Status = STATUS_SUCCESS;
  return A8;
}

using PowerActionRoutine = PowerAction (*)(PowerRun* run);

constexpr PowerActionRoutine PowerActions[] = {
    nullptr,  // PowerNone
    ActionA1,  ActionA2,  ActionA3,  ActionA4,  ActionA5,  ActionA6,
    ActionA7,  ActionA8,  ActionA9,  ActionA10, ActionA11, ActionA12,
    ActionA13, ActionA14, ActionA15, ActionA16, ActionA17, ActionA18,
};
static_assert(sizeof(PowerActions) / sizeof(PowerActions[0]) == PowerReturn);

}  // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  LoaderDeviceExtension* extension = ExtensionOf(deviceObject);
  NTSTATUS status = RemoveLockAcquire(&extension->RemoveLock);
  if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);

  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor >= PnpHandlerCount) {
    status = PassDown(extension, irp);
    RemoveLockRelease(&extension->RemoveLock);
    return status;
  }
  status = PnpHandlers[minor](extension, irp);
  if (minor != IRP_MN_REMOVE_DEVICE) RemoveLockRelease(&extension->RemoveLock);
  return status;
}

NTSTATUS RunPowerMachine(PowerIrpContext* context, ULONG event, NTSTATUS status) {
  if (context->State >= PowerStateCount || event >= PowerEventCount) return STATUS_UNSUCCESSFUL;
  PowerAction action = PowerTable[context->State][event];
  if (action == PowerNone) return STATUS_UNSUCCESSFUL;
  if (event != PowerEventDispatch) context->Status = status;
  PowerRun run{context, event, PowerResultUnset};
  while (action != PowerReturn && action != PowerNone) action = PowerActions[action](&run);
  return run.Result;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
  LoaderDeviceExtension* extension = ExtensionOf(deviceObject);
  NTSTATUS status = RemoveLockAcquire(&extension->RemoveLock);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, status);
  }

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    VBT_TRACE("%s: %s power state %d", stack->MinorFunction == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER",
              stack->Parameters.Power.Type == SystemPowerState ? "system" : "device",
              static_cast<int>(stack->Parameters.Power.State.SystemState));
    auto* context = static_cast<PowerIrpContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerIrpContext), LoaderPoolTag));
    if (context == nullptr) {
      PoStartNextPowerIrp(irp);
      status = CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    } else {
      RtlZeroMemory(context, sizeof(PowerIrpContext));
      context->Extension = extension;
      context->Irp = irp;
      context->Stack = stack;
      status = RunPowerMachine(context, PowerEventDispatch, STATUS_SUCCESS);
    }
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(extension->LowerDevice, irp);
  }
  RemoveLockRelease(&extension->RemoveLock);
  return status;
}

}  // namespace vorskaboot
