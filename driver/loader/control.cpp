// Device-control requests: the loader answers none of its own and passes internal requests
// (the USB requests of its own download and of anyone above) down to the bus driver.
#include "loader/loader.h"

namespace vorskaboot {

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  LoaderRemoveLock* lock = &ExtensionOf(deviceObject)->RemoveLock;
  NTSTATUS status = RemoveLockAcquire(lock);
  if (NT_SUCCESS(status)) {
    RemoveLockRelease(lock);
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  LoaderDeviceExtension* extension = ExtensionOf(deviceObject);
  NTSTATUS status = RemoveLockAcquire(&extension->RemoveLock);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  status = PassDown(extension, irp);
  RemoveLockRelease(&extension->RemoveLock);
  return status;
}

}  // namespace vorskaboot
