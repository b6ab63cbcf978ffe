// The loader's driver entry, AddDevice and Unload, the remove lock, and the two ways a request
// goes down the stack.
#include <atomic>

#include "loader/loader.h"
#include "loader/debuglog.h"

namespace vorskaboot {

// TRUE on a system without WDM 1.10. OpenFileForRead then fails at once, so DownloadFirmware falls
// through to SelectFirmware.
BOOLEAN Wdm10Only = FALSE;
UNICODE_STRING DriverRegistryPath = {};

namespace {

// WDM versions the entry asks about: 1.0 is required; a system without 1.10 is Wdm10Only.
constexpr UCHAR WdmMajorVersion = 1;
constexpr UCHAR WdmMinorVersion10 = 0x00;
constexpr UCHAR WdmMinorVersion110 = 0x10;

// Removal may begin on one thread while a create or a power step reads the flag on another.
BOOLEAN ReadRemoved(LoaderRemoveLock* lock) {
  return std::atomic_ref<BOOLEAN>(lock->Removed).load();
}

// Completion routine of ForwardAndWait; context is the event on that caller's stack. The status it
// returns stops completion here, so the IRP stays valid for the waiter.
NTSTATUS SignalForwardedRequest(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the waiting dispatch routine completes it
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  if (!IoIsWdmVersionAvailable(WdmMajorVersion, WdmMinorVersion10)) return STATUS_UNSUCCESSFUL;
  Wdm10Only = IoIsWdmVersionAvailable(WdmMajorVersion, WdmMinorVersion110) ? FALSE : TRUE;

  const USHORT length = registryPath != nullptr ? registryPath->Length : 0;
  // One extra WCHAR holds a terminator that a counted string need not have. A Length of 10
  // allocates 12 bytes and puts the 0 at copy[5]; a null path gives an empty string with
  // MaximumLength 2.
  const SIZE_T size = static_cast<SIZE_T>(length) + sizeof(WCHAR);
  auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, LoaderPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (length != 0) RtlCopyMemory(copy, registryPath->Buffer, length);
  copy[length / sizeof(WCHAR)] = 0;
  DriverRegistryPath.Buffer = copy;
  DriverRegistryPath.Length = length;
  DriverRegistryPath.MaximumLength = static_cast<USHORT>(size);

  driverObject->DriverExtension->AddDevice = AddDevice;
  driverObject->DriverUnload = Unload;
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  // Read and write keep the system's default, which fails them as invalid device requests.
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {
  if (DriverRegistryPath.Buffer != nullptr)
    ExFreePoolWithTag(DriverRegistryPath.Buffer, LoaderPoolTag);
  DriverRegistryPath = {};
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, LoaderDeviceName);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(LoaderDeviceExtension), &name,
                                   FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    VBT_ERROR("AddDevice: IoCreateDevice failed %08X", status);
    return status;
  }

  LoaderDeviceExtension* extension = ExtensionOf(device);
  extension->FunctionalDevice = device;
  extension->PhysicalDevice = physicalDevice;
  RemoveLockInitialize(&extension->RemoveLock);

  extension->DeviceName.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, name.MaximumLength, LoaderPoolTag));
  if (extension->DeviceName.Buffer == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    RtlCopyMemory(extension->DeviceName.Buffer, name.Buffer, name.MaximumLength);
    extension->DeviceName.Length = name.Length;
    extension->DeviceName.MaximumLength = name.MaximumLength;

    device->Flags |= DO_DIRECT_IO;
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
    if (extension->LowerDevice == nullptr) {
      status = STATUS_DEVICE_REMOVED;
    } else {
      device->Flags |= DO_POWER_PAGABLE;
      device->Flags &= ~DO_DEVICE_INITIALIZING;
      VBT_TRACE("AddDevice: the un-programmed box arrived, device attached");
      return STATUS_SUCCESS;
    }
  }

  if (extension->DeviceName.Buffer != nullptr)
    ExFreePoolWithTag(extension->DeviceName.Buffer, LoaderPoolTag);
  if (extension->LowerDevice != nullptr) IoDetachDevice(extension->LowerDevice);
  IoDeleteDevice(device);
  VBT_ERROR("AddDevice failed %08X", status);
  return status;
}

void RemoveLockInitialize(LoaderRemoveLock* lock) {
  lock->Count = 1;
  lock->Removed = FALSE;
  KeInitializeEvent(&lock->Event, NotificationEvent, FALSE);
}

// Counts first and tests the flag second. In the reverse order, removal could set the flag and
// finish its wait between the two steps, and the caller would go on using a device being torn
// down. After a failure the caller holds nothing and must not release.
NTSTATUS RemoveLockAcquire(LoaderRemoveLock* lock) {
  InterlockedIncrement(&lock->Count);
  if (ReadRemoved(lock)) {
    RemoveLockRelease(lock);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void RemoveLockRelease(LoaderRemoveLock* lock) {
  if (InterlockedDecrement(&lock->Count) == 0) KeSetEvent(&lock->Event, IO_NO_INCREMENT, FALSE);
}

// The caller must hold one acquisition. With one other request in flight the count is 3; the two
// releases leave 1, and that request's release brings it to 0 and sets the event. With none in
// flight, 2 drops to 0 and the wait returns at once.
void RemoveLockReleaseAndWait(LoaderRemoveLock* lock) {
  std::atomic_ref<BOOLEAN>(lock->Removed).store(TRUE);
  RemoveLockRelease(lock);  // the caller's own acquisition
  RemoveLockRelease(lock);  // the count of 1 it started with
  KeWaitForSingleObject(&lock->Event, Executive, KernelMode, FALSE, nullptr);
}

// The lower driver gets this driver's own stack location, so no completion routine can be set, and
// the IRP must not be touched after the call.
NTSTATUS PassDown(LoaderDeviceExtension* extension, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(extension->LowerDevice, irp);
}

NTSTATUS ForwardAndWait(LoaderDeviceExtension* extension, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Copied, not skipped, because the completion routine needs a stack location below this driver's
  // own.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalForwardedRequest, &done, TRUE, TRUE, TRUE);
  IofCallDriver(extension->LowerDevice, irp);
  // Waited for whatever the call returned: the completion routine always runs.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Read from the IRP because IofCallDriver may have returned only STATUS_PENDING. The caller
  // still has to complete the IRP.
  return irp->IoStatus.Status;
}

}  // namespace vorskaboot
