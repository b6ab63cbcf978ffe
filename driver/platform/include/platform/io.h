// The I/O manager: driver and device objects, I/O request packets (IRPs) with their stack
// locations, sending and completing requests, device stacks, the PnP and power entry points,
// work items.
//
// Completion follows the platform: IoCompleteRequest walks the stack locations upwards and
// calls each completion routine whose invoke flags match; a routine returning
// STATUS_MORE_PROCESSING_REQUIRED stops the walk and takes the request back. Requests built by
// IoBuildDeviceIoControlRequest are finished and freed by the I/O manager when the walk reaches
// the top. A second completion of one request is reported as a platform fault and ignored.
#pragma once

#include <string>

#include "platform/kernel.h"

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
struct IO_STACK_LOCATION;
struct FILE_OBJECT;
struct MDL;
struct DEVOBJ_EXTENSION;
struct IO_WORKITEM;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PIRP = IRP*;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
using PFILE_OBJECT = FILE_OBJECT*;
using PMDL = MDL*;
using PDEVOBJ_EXTENSION = DEVOBJ_EXTENSION*;
using PIO_WORKITEM = IO_WORKITEM*;
using DEVICE_TYPE = ULONG;

// ---------------------------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------------------------

// clang-format off
inline constexpr UCHAR IRP_MJ_CREATE                   = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE                    = 0x02;
inline constexpr UCHAR IRP_MJ_READ                     = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE                    = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION        = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION          = 0x06;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS            = 0x09;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL           = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL  = 0x0F;
inline constexpr UCHAR IRP_MJ_SHUTDOWN                 = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP                  = 0x12;
inline constexpr UCHAR IRP_MJ_POWER                    = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL           = 0x17;
inline constexpr UCHAR IRP_MJ_PNP                      = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION         = 0x1B;

// PnP minor functions (IRP_MJ_PNP).
inline constexpr UCHAR IRP_MN_START_DEVICE                 = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE          = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE                = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE         = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE                  = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE            = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE           = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS       = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE              = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES           = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES              = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS  = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT            = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_READ_CONFIG                  = 0x0F;
inline constexpr UCHAR IRP_MN_WRITE_CONFIG                 = 0x10;
inline constexpr UCHAR IRP_MN_EJECT                        = 0x11;
inline constexpr UCHAR IRP_MN_SET_LOCK                     = 0x12;
inline constexpr UCHAR IRP_MN_QUERY_ID                     = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE       = 0x14;
inline constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION        = 0x15;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION    = 0x16;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL             = 0x17;
inline constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;

// Power minor functions (IRP_MJ_POWER).
inline constexpr UCHAR IRP_MN_WAIT_WAKE       = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE  = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER       = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER     = 0x03;

// IO_STACK_LOCATION::Control bits.
inline constexpr UCHAR SL_PENDING_RETURNED  = 0x01;
inline constexpr UCHAR SL_ERROR_RETURNED    = 0x02;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL  = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR   = 0x80;

// DEVICE_OBJECT::Flags.
inline constexpr ULONG DO_VERIFY_VOLUME         = 0x00000002;
inline constexpr ULONG DO_BUFFERED_IO           = 0x00000004;
inline constexpr ULONG DO_EXCLUSIVE             = 0x00000008;
inline constexpr ULONG DO_DIRECT_IO             = 0x00000010;
inline constexpr ULONG DO_MAP_IO_BUFFER         = 0x00000020;
inline constexpr ULONG DO_DEVICE_INITIALIZING   = 0x00000080;
inline constexpr ULONG DO_SHUTDOWN_REGISTERED   = 0x00000800;
inline constexpr ULONG DO_BUS_ENUMERATED_DEVICE = 0x00001000;
inline constexpr ULONG DO_POWER_PAGABLE         = 0x00002000;
inline constexpr ULONG DO_POWER_INRUSH          = 0x00004000;

// Device types and characteristics.
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN  = 0x00000022;
inline constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
inline constexpr DEVICE_TYPE FILE_DEVICE_KS       = 0x0000002F;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN         = 0x00000100;
inline constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME  = 0x00000080;

// Control codes.
inline constexpr ULONG METHOD_BUFFERED   = 0;
inline constexpr ULONG METHOD_IN_DIRECT  = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER    = 3;
inline constexpr ULONG FILE_ANY_ACCESS   = 0;
// clang-format on

constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// ---------------------------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------------------------

enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
};
inline constexpr int POWER_SYSTEM_MAXIMUM = 7;

enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};

union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };

enum POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
};

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved : 14;
  ULONG Address;
  ULONG UINumber;
  DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

enum DEVICE_RELATION_TYPE {
  BusRelations = 0,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
};

enum DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined = 0,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile,
};

enum BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
};

// ---------------------------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------------------------

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_ADD_DEVICE = NTSTATUS(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);
using PDRIVER_ADD_DEVICE = DRIVER_ADD_DEVICE*;
using DRIVER_UNLOAD = void(PDRIVER_OBJECT driverObject);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;
// deviceObject is the device of the stack location that set the routine (nullptr for the
// location of the request's creator).
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // first of the driver's devices, linked by NextDevice
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;  // open handles and references taken with ObReferenceObject
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // the device attached directly above, if any
  PIRP CurrentIrp;
  ULONG Flags;                    // DO_*
  ULONG Characteristics;
  PVOID DeviceExtension;          // zero-filled, DeviceExtensionSize bytes
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;                // stack locations a request to this device needs
  ULONG AlignmentRequirement;
  PDEVOBJ_EXTENSION DeviceObjectExtension;  // the I/O manager's own record
};

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  UNICODE_STRING FileName;
  ULONG Flags;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;  // SL_*
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    // Laid out so that IoControlCode shares its slot with Others.Argument3: a URB in
    // Argument1 and the port-status output in Argument1 leave the control code intact.
    struct {
      ULONG OutputBufferLength;
      alignas(PVOID) ULONG InputBufferLength;
      alignas(PVOID) ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      ULONG SystemContext;
      alignas(PVOID) POWER_STATE_TYPE Type;
      alignas(PVOID) POWER_STATE State;
      alignas(PVOID) POWER_ACTION ShutdownType;
    } Power;
    struct {
      PVOID AllocatedResources;
      PVOID AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));

// The I/O manager's own bookkeeping of a request; drivers do not touch it.
struct IRP_PLATFORM_STATE {
  ULONG Magic;
  LONG State;  // active, completing, finished, freed (changed atomically)
  ULONG Origin;         // who allocated the request and finishes it
  CCHAR AllocatedStackSize;
  PVOID BufferedOutput;  // METHOD_BUFFERED output: caller's buffer and its length
  ULONG BufferedOutputLength;
};

struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;  // StackCount + 1 when no driver holds a location
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PDRIVER_CANCEL CancelRoutine;  // changed only through IoSetCancelRoutine
  PVOID UserBuffer;
  union {
    struct {
      PVOID DriverContext[4];  // free for the driver that currently owns the request
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      LIST_ENTRY ListEntry;  // free for the driver that currently owns the request
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  IRP_PLATFORM_STATE IoManagerPrivate;
};

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

constexpr USHORT IoSizeOfIrp(CCHAR stackSize) {
  return static_cast<USHORT>(sizeof(IRP) + static_cast<SIZE_T>(stackSize) * sizeof(IO_STACK_LOCATION));
}

// Allocates a request with `stackSize` locations, no driver holding one (nullptr: no memory).
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
// Re-initialises a request for reuse: everything cleared, `stackSize` locations (at most the
// allocated number).
void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);
// Same as IoInitializeIrp with the allocated size, and IoStatus.Status = status.
void IoReuseIrp(PIRP irp, NTSTATUS status);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}
// Copies the current location to the next, without completion routine and control bits.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  RtlCopyMemory(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Sets the routine that runs when the next lower driver completes the request.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                   BOOLEAN invokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// Atomically replaces the request's cancel routine; returns the previous one.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
// The one system cancel spin lock.
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Marks the request cancelled and calls its cancel routine (with the cancel spin lock held,
// which the routine releases). Returns TRUE when a routine was called.
BOOLEAN IoCancelIrp(PIRP irp);

// Builds a (internal) device-control request for `device` with the next location set up, the
// calling thread as owner and METHOD_* buffering from the code. When it completes, the I/O
// manager copies buffered output back, fills *iosb, signals *event and frees the request.
// nullptr when there is no memory.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK iosb);

// Passes the request to `device`: takes the next location and calls the device's driver's
// dispatch routine for its major function; returns what that returns. Does not block itself.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }
// Completes the request (see the file header). A second completion is a platform fault.
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }

// ---------------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------------

// Creates a device object with a zero-filled extension, StackSize 1, DO_DEVICE_INITIALIZING set,
// linked into the driver's device list. A name is registered in the object namespace:
// STATUS_OBJECT_NAME_COLLISION when it is taken, STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// Unlinks the device and releases its name; the memory goes when the last reference is gone.
// Deleting a device that still has one attached above is a platform fault.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);

// Attaches `source` above the top of `target`'s stack (source->StackSize = top's + 1) and
// returns that top device, or nullptr when the target is being deleted.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
// Detaches whatever is attached directly above `targetDevice`.
void IoDetachDevice(PDEVICE_OBJECT targetDevice);
// Top of the stack `device` belongs to; the Reference form takes a reference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
// The device directly below `device`, or nullptr.
PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT device);

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

// TRUE when the system offers this WDM version (see IoSetWdmVersion).
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);

// ---------------------------------------------------------------------------------------------
// Power manager
// ---------------------------------------------------------------------------------------------

using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT deviceObject, UCHAR minorFunction,
                                    POWER_STATE powerState, PVOID context,
                                    PIO_STATUS_BLOCK ioStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

// Sends a power request down a device stack (IofCallDriver).
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Lets the next power request of the device go (bookkeeping).
void PoStartNextPowerIrp(PIRP irp);
// Records the device's power state; returns the previous one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
// Asks for a power request (set, query, wait-wake) to the top of the stack of `device` (a
// physical device). Without a hook the request is built and sent at once on the calling thread,
// so `completion` may run before this returns. Returns STATUS_PENDING when the request was
// sent, STATUS_INVALID_PARAMETER for another minor function, STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);

// ---------------------------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------------------------

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };
using IO_WORKITEM_ROUTINE = void(PDEVICE_OBJECT deviceObject, PVOID context);
using PIO_WORKITEM_ROUTINE = IO_WORKITEM_ROUTINE*;

// nullptr when there is no memory.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
// Runs routine(device, context) later on the system worker thread at PASSIVE_LEVEL, with a
// reference on the device meanwhile. Queuing an item that is still queued is a platform fault.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType,
                     PVOID context);
void IoFreeWorkItem(PIO_WORKITEM item);

// ---------------------------------------------------------------------------------------------
// Test and tool controls
// ---------------------------------------------------------------------------------------------

// A driver object as the system makes one for a driver it loads: every MajorFunction entry
// fails requests with STATUS_INVALID_DEVICE_REQUEST, a DriverExtension exists. `name` may be
// nullptr. STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS PlatformCreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driverObject);
// Frees it; devices still in its list are a platform fault (and are left alone).
void PlatformDeleteDriverObject(PDRIVER_OBJECT driverObject);

// Replaces the default of PoRequestPowerIrp (nullptr restores it). The hook does what the
// power manager would and returns PoRequestPowerIrp's result.
using PoRequestPowerIrpHook = NTSTATUS (*)(PDEVICE_OBJECT device, UCHAR minorFunction,
                                           POWER_STATE powerState,
                                           PREQUEST_POWER_COMPLETE completion, PVOID context,
                                           PIRP* irp, PVOID hookContext);
void SetPoRequestPowerIrpHook(PoRequestPowerIrpHook hook, PVOID hookContext);

// The WDM version IoIsWdmVersionAvailable answers for (default 1.30: a system offering 1.0 to
// 1.30).
void IoSetWdmVersion(UCHAR majorVersion, UCHAR minorVersion);

// Blocks until every queued work item has run.
void IoWaitForWorkItems();

// Requests completed twice (or sent again without reuse) since the last reset; each is also a
// platform fault.
ULONG IoDoubleCompletionCount();
void IoResetDoubleCompletionCount();
// Requests allocated and not yet freed (by IoAllocateIrp or IoBuildDeviceIoControlRequest).
ULONG IoLiveIrpCount();
// Device objects created and not yet gone.
ULONG IoLiveDeviceCount();
ULONG PoStartNextPowerIrpCount();
// Names in the object namespace: devices made by IoCreateDevice with a name, and symbolic links
// (with their target).
bool IoDeviceNameExists(const std::u16string& name);
bool IoSymbolicLinkExists(const std::u16string& link, std::u16string* target = nullptr);
// The name a device was created with ("" for none).
std::u16string IoDeviceName(PDEVICE_OBJECT device);
