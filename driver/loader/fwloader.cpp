// The firmware download: the device descriptor read, the loader stage, the choice of the main
// image and its two-pass download, each request one synchronous control transfer to the box's
// controller through the bus driver below.
#include "loader/bootprotocol.h"
#include "loader/debuglog.h"
#include "loader/loader.h"
#include "loader/variants.h"

namespace vorskaboot {

namespace {

// The URB every request is built in. The platform's URBs are larger than the 80 bytes of the
// 32-bit system they come from, so the size is the machine's own.
constexpr SIZE_T LoaderUrbSize = sizeof(URB);
constexpr USHORT VendorRequestUrbLength = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr USHORT DescriptorRequestUrbLength = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr ULONG HostToDevice = USBD_TRANSFER_DIRECTION_OUT;  // no transfer flags
constexpr UCHAR DeviceDescriptorIndex = 0;
constexpr USHORT DescriptorLanguage = 0;

struct FirmwareSelectionEntry {
  USHORT VendorId;
  USHORT ProductId;
  const FirmwareImage* Image;
};

// The built-in main image of each box variant.
const FirmwareSelectionEntry FirmwareSelection[] = {
    {VendorIdA, ProductIdA1, &mainhex_a},  // variant 1
    {VendorIdA, ProductIdA2, &mainhex_b},  // variant 2
    {VendorIdB, ProductIdB1, &mainhex_c},  // variant 3
    {VendorIdB, ProductIdB2, &mainhex_a},  // variant 4
};

PURB AllocateUrb() {
  return static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, LoaderUrbSize, LoaderPoolTag));
}

// One host-to-device vendor request with `length` bytes of `data` (copied, so the image's
// read-only records are never handed to the bus).
NTSTATUS SendBootRequest(LoaderDeviceExtension* extension, PURB urb, UCHAR request,
                         USHORT address, const UCHAR* data, USHORT length) {
  UCHAR buffer[HexRecordMaxData];
  if (length > sizeof(buffer)) return STATUS_INVALID_PARAMETER;
  if (length != 0) RtlCopyMemory(buffer, data, length);
  RtlZeroMemory(urb, LoaderUrbSize);
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, VendorRequestUrbLength, HostToDevice, 0,
                        request, address, BootRequestIndex, buffer, nullptr, length, nullptr);
  return Submit(extension, urb);
}

bool IsDataRecord(const FirmwareImage* image, ULONG index) {
  return index < image->Count && image->Records[index].Type == HexRecordTypeData;
}

// Bytes of an image's data records, for the log.
ULONG DataBytes(const FirmwareImage* image) {
  ULONG bytes = 0;
  for (ULONG i = 0; IsDataRecord(image, i); ++i) bytes += image->Records[i].Length;
  return bytes;
}

}  // namespace

const FirmwareImage* SelectFirmware(USHORT vendorId, USHORT productId) {
  for (const FirmwareSelectionEntry& entry : FirmwareSelection)
    if (entry.VendorId == vendorId && entry.ProductId == productId) return entry.Image;
  return nullptr;
}

NTSTATUS Submit(LoaderDeviceExtension* extension, PURB urb) {
  KEVENT done;
  IO_STATUS_BLOCK ioStatus = {};
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, extension->LowerDevice,
                                           nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IofCallDriver(extension->LowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

NTSTATUS SetCpuReset(LoaderDeviceExtension* extension, UCHAR hold) {
  PURB urb = AllocateUrb();
  if (urb == nullptr) return STATUS_NO_MEMORY;
  SendBootRequest(extension, urb, FirmwareLoadRequest, CpuResetAddressEarly, &hold, sizeof(hold));
  const NTSTATUS status =
      SendBootRequest(extension, urb, FirmwareLoadRequest, CpuResetAddressLate, &hold, sizeof(hold));
  ExFreePoolWithTag(urb, LoaderPoolTag);
  return status;
}

NTSTATUS DownloadRecords(LoaderDeviceExtension* extension, const FirmwareImage* image) {
  PURB urb = AllocateUrb();
  if (urb == nullptr) return STATUS_NO_MEMORY;
  NTSTATUS last = STATUS_SUCCESS;
  // A failure ends its pass and is what the download reports, even when the internal pass
  // goes on to succeed: the image did not reach the box whole.
  NTSTATUS failure = STATUS_SUCCESS;

  // External memory first, written by the loader stage while it runs.
  for (ULONG i = 0; IsDataRecord(image, i); ++i) {
    const HexRecord& r = image->Records[i];
    if (r.Address <= InternalMemoryLast) continue;
    last = SendBootRequest(extension, urb, ExternalWriteRequest, r.Address, r.Data, r.Length);
    if (last < 0) {
      VBT_ERROR("download: external record %lu at 0x%04X failed %08X", static_cast<unsigned long>(i),
                r.Address, last);
      failure = last;
      break;
    }
  }

  SetCpuReset(extension, CpuResetHold);

  // Then internal memory, with the CPU held, which ends the loader stage.
  for (ULONG i = 0; IsDataRecord(image, i); ++i) {
    const HexRecord& r = image->Records[i];
    if (r.Address > InternalMemoryLast) continue;
    last = SendBootRequest(extension, urb, FirmwareLoadRequest, r.Address, r.Data, r.Length);
    if (last < 0) {
      VBT_ERROR("download: internal record %lu at 0x%04X failed %08X", static_cast<unsigned long>(i),
                r.Address, last);
      if (failure == STATUS_SUCCESS) failure = last;
      break;
    }
  }

  ExFreePoolWithTag(urb, LoaderPoolTag);
  return failure != STATUS_SUCCESS ? failure : last;
}

NTSTATUS LoadLoaderStage(LoaderDeviceExtension* extension) {
  NTSTATUS status = SetCpuReset(extension, CpuResetHold);
  if (status != STATUS_SUCCESS) {
    VBT_ERROR("loader stage: CPU reset failed %08X", status);
    return status;
  }
  status = DownloadRecords(extension, &loaderhex);
  if (status == STATUS_SUCCESS) status = SetCpuReset(extension, CpuResetRun);
  if (status == STATUS_SUCCESS)
    VBT_TRACE("loader stage: %lu records, %lu bytes, running", static_cast<unsigned long>(loaderhex.Count),
              static_cast<unsigned long>(DataBytes(&loaderhex)));
  else
    VBT_ERROR("loader stage failed %08X", status);
  return status;
}

NTSTATUS LoadMainImage(LoaderDeviceExtension* extension, const FirmwareImage* image) {
  NTSTATUS status = DownloadRecords(extension, image);
  if (status >= 0) {
    SetCpuReset(extension, CpuResetHold);
    KeStallExecutionProcessor(FirmwareSettleMicroseconds);
    status = SetCpuReset(extension, CpuResetRun);
  }
  if (NT_SUCCESS(status))
    VBT_TRACE("main image: %lu records, %lu bytes, CPU started", static_cast<unsigned long>(image->Count),
              static_cast<unsigned long>(DataBytes(image)));
  else
    VBT_ERROR("main image download failed %08X", status);
  return status;
}

NTSTATUS DownloadFirmware(LoaderDeviceExtension* extension) {
  PURB urb = AllocateUrb();
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, LoaderUrbSize);
  UsbBuildGetDescriptorRequest(urb, DescriptorRequestUrbLength, USB_DEVICE_DESCRIPTOR_TYPE,
                               DeviceDescriptorIndex, DescriptorLanguage,
                               &extension->DeviceDescriptor, nullptr,
                               sizeof(extension->DeviceDescriptor), nullptr);
  NTSTATUS status = Submit(extension, urb);
  ExFreePoolWithTag(urb, LoaderPoolTag);
  if (NT_ERROR(status)) {
    VBT_ERROR("device descriptor read failed %08X", status);
    return status;
  }
  extension->VendorId = extension->DeviceDescriptor.idVendor;
  extension->ProductId = extension->DeviceDescriptor.idProduct;
  VBT_TRACE("device descriptor: %04X:%04X", extension->VendorId, extension->ProductId);

  status = LoadLoaderStage(extension);
  // The loader stage needs the time to come up, whatever the outcome.
  KeStallExecutionProcessor(FirmwareSettleMicroseconds);
  if (status < 0) return status;

  HANDLE file = nullptr;
  if (NT_SUCCESS(OpenFileForRead(ReleaseFirmwareFile, &file))) {
    CloseFile(file);
    return ReadHexFile(extension, ReleaseFirmwareFile);
  }
  if (NT_SUCCESS(OpenFileForRead(DebugFirmwareFile, &file))) {
    // Debug firmware on a box is worth a warning.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_WARNING_LEVEL, "Download DBG Firmware as file\n");
    CloseFile(file);
    return ReadHexFile(extension, DebugFirmwareFile);
  }

  const FirmwareImage* image = SelectFirmware(extension->VendorId, extension->ProductId);
  if (image == nullptr) {
    VBT_ERROR("no built-in firmware for %04X:%04X", extension->VendorId, extension->ProductId);
    return STATUS_INSUFFICIENT_RESOURCES;  // the loader stage keeps running
  }
  VBT_TRACE("firmware: built-in image for %04X:%04X", extension->VendorId, extension->ProductId);
  return LoadMainImage(extension, image);
}

}  // namespace vorskaboot
