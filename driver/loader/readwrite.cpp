// Open and close of the loader's device. The loader serves no data; a handle only keeps the
// device from being deleted under it (on systems other than Wdm10Only).
#include "loader/loader.h"

namespace vorskaboot {

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (Wdm10Only) return CompleteWith(irp, STATUS_SUCCESS);
  // The acquisition is held for the file object until its close.
  return CompleteWith(irp, RemoveLockAcquire(&ExtensionOf(deviceObject)->RemoveLock));
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (!Wdm10Only) RemoveLockRelease(&ExtensionOf(deviceObject)->RemoveLock);
  return CompleteWith(irp, STATUS_SUCCESS);
}

}  // namespace vorskaboot
