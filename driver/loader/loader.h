// Private header of vorskaboot, the firmware loader: its global state, the device extension
// with its remove lock, the power request context, and the routines the loader's files share.
#pragma once

#include "loader/firmware.h"
#include "loader/vorskaboot.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/usb.h"

namespace vorskaboot {

inline constexpr ULONG LoaderPoolTag = MakePoolTag("Wdm ");

// Name of the loader's device object.
inline constexpr WCHAR LoaderDeviceName[] = u"\\DosDevices\\CORVIDLOADER";

// Firmware files, tried in this order.
inline constexpr WCHAR ReleaseFirmwareFile[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\VORSKA.HEX";
inline constexpr WCHAR DebugFirmwareFile[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\VORSKAD.HEX";

// --- global state (drventry.cpp)

// Set by DriverEntry when the system offers WDM 1.0 but not 1.10.
extern BOOLEAN Wdm10Only;
// NUL-terminated copy of the registry path DriverEntry received (paged pool).
extern UNICODE_STRING DriverRegistryPath;

// --- the device extension

enum LoaderPnpState : ULONG {
  NotStarted = 0,
  Started = 1,
  StopPending = 2,
  RemovePending = 3,
  SurpriseRemoved = 4,
  Removed = 5,
};

struct LoaderRemoveLock {
  volatile LONG Count;  // outstanding acquisitions; starts at 1
  BOOLEAN Removed;      // set once removal has begun
  KEVENT Event;         // signalled when Count reaches 0
};

struct LoaderDeviceExtension {
  PDEVICE_OBJECT FunctionalDevice;
  PDEVICE_OBJECT LowerDevice;     // every request that goes down goes here
  PDEVICE_OBJECT PhysicalDevice;  // target of PoRequestPowerIrp
  LoaderRemoveLock RemoveLock;
  UNICODE_STRING DeviceName;  // non-paged copy of the device object's name
  LoaderPnpState PnpState;
  LoaderPnpState PreviousPnpState;  // saved by a query-remove
  DEVICE_CAPABILITIES Capabilities;
  DEVICE_POWER_STATE DevicePowerState;  // 0 until the first device set-power
  SYSTEM_POWER_STATE SystemPowerState;  // 0 until the first system set-power
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  USHORT VendorId;
  USHORT ProductId;
};

inline LoaderDeviceExtension* ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<LoaderDeviceExtension*>(device->DeviceExtension);
}

// --- power requests

// Events that drive the power state machine.
inline constexpr ULONG PowerEventDispatch = 0;
inline constexpr ULONG PowerEventPassedDownDone = 1;
inline constexpr ULONG PowerEventDeviceRequestDone = 2;
inline constexpr ULONG PowerEventCount = 3;

inline constexpr ULONG PowerStateCount = 13;  // 0 new .. 12 finished

struct PowerIrpContext {
  LoaderDeviceExtension* Extension;
  PIRP Irp;
  PIO_STACK_LOCATION Stack;        // the loader's location of Irp: what was asked for
  ULONG State;                     // 0..12
  NTSTATUS Status;                 // of the last step
  DEVICE_POWER_STATE DeviceState;  // for the device power request asked for
  UCHAR MinorFunction;             // for the device power request asked for
  BOOLEAN HoldsRemoveLock;         // the machine's own acquisition
  PIO_WORKITEM WorkItem;           // a call down deferred to the delayed work queue
};

// --- drventry.cpp

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);
void Unload(PDRIVER_OBJECT driverObject);

void RemoveLockInitialize(LoaderRemoveLock* lock);
// STATUS_SUCCESS, or STATUS_DELETE_PENDING (nothing held) once removal has begun. Never blocks.
NTSTATUS RemoveLockAcquire(LoaderRemoveLock* lock);
void RemoveLockRelease(LoaderRemoveLock* lock);
// Marks removal begun, gives up the caller's acquisition and the initial count, and waits
// without time limit until every other acquisition is released. Passive level.
void RemoveLockReleaseAndWait(LoaderRemoveLock* lock);

// Skips this driver's stack location and calls the lower device; returns what it returns.
NTSTATUS PassDown(LoaderDeviceExtension* extension, PIRP irp);
// Sends the request down and waits (without time limit, passive level) until the lower
// drivers complete it; returns its IoStatus.Status. The caller completes the request.
NTSTATUS ForwardAndWait(LoaderDeviceExtension* extension, PIRP irp);

// --- readwrite.cpp

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);

// --- control.cpp

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);

// --- pnp.cpp

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
// Runs the power state machine of one request for one event; `status` is the status of the
// request that completed (events 1 and 2). Returns the machine's result for that event.
NTSTATUS RunPowerMachine(PowerIrpContext* context, ULONG event, NTSTATUS status);

// --- fwloader.cpp: the download. All run at passive level, block on the bus, and send every
// request to LowerDevice.

// Reads the device descriptor, loads and starts the loader stage, then loads the main image:
// the release HEX file, else the debug HEX file, else the built-in image of the box variant.
// The descriptor read's error; the loader stage's failure; the main download's status;
// STATUS_INSUFFICIENT_RESOURCES for a variant without a built-in image (or without memory).
NTSTATUS DownloadFirmware(LoaderDeviceExtension* extension);
// Holds the CPU, writes the loader stage's records, lets the CPU run it. First non-zero
// status of the three steps, else the run's status.
NTSTATUS LoadLoaderStage(LoaderDeviceExtension* extension);
// Writes the image (external records first, then with the CPU held the internal ones), holds
// the CPU, pauses one second, and lets the CPU run the main firmware. A negative download
// status, else the run's status.
NTSTATUS LoadMainImage(LoaderDeviceExtension* extension, const FirmwareImage* image);
// Two passes over the image in its order: external records with ExternalWriteRequest, the CPU
// held, internal records with FirmwareLoadRequest; a failing request ends its pass. The first
// failing request's status, else the status of the last request sent (STATUS_SUCCESS when
// none was); STATUS_NO_MEMORY without an URB.
NTSTATUS DownloadRecords(LoaderDeviceExtension* extension, const FirmwareImage* image);
// Writes the CPU reset byte at both addresses. The second write's status; STATUS_NO_MEMORY.
NTSTATUS SetCpuReset(LoaderDeviceExtension* extension, UCHAR hold);
// Sends one URB down and waits for it without time limit; the request's final status
// (STATUS_INSUFFICIENT_RESOURCES when no request could be built).
NTSTATUS Submit(LoaderDeviceExtension* extension, PURB urb);

// The built-in main image for a box variant's IDs; nullptr for IDs the table does not hold.
const FirmwareImage* SelectFirmware(USHORT vendorId, USHORT productId);

// --- fileio.cpp: file operations (passive level)

// Opens a file by full path for reading; STATUS_UNSUCCESSFUL without touching the file system
// on a Wdm10Only system.
NTSTATUS OpenFileForRead(PCWSTR path, HANDLE* handle);
// The file's size, all 64 bits of it; 0 when the size cannot be read.
ULONGLONG QueryFileSize(HANDLE handle);
// Reads `length` bytes from the start of the file; *bytesRead gets the number read.
NTSTATUS ReadWholeFile(HANDLE handle, PVOID buffer, ULONG length, ULONG* bytesRead);
void CloseFile(HANDLE handle);
// Reads a HEX file into an image, checked whole before anything is sent, and downloads it with
// LoadMainImage; that call's status, or the open or read failure, or
// STATUS_INSUFFICIENT_RESOURCES, or STATUS_FILE_INVALID for a file ParseHexRecords refuses or
// one larger than MaxHexFileBytes, refused unread (then one debug line: HexFileRefusedMessage,
// the path, the line and the cause). Releases the
// file and its buffers on every path.
NTSTATUS ReadHexFile(LoaderDeviceExtension* extension, PCWSTR path);

}  // namespace vorskaboot
