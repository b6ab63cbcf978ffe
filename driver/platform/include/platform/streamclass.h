// The stream class as a minidriver sees it: request blocks and their command codes, stream
// objects, the registration data, the stream descriptor a minidriver publishes, property and
// intersection descriptors, and the calls a minidriver makes into the stream class
// (registration, completion notifications, filter registration).
//
// These structures only live in memory between the stream class and the minidriver, so they
// have the layout this machine gives; the sizes the minidriver reports (StreamDescriptorSize)
// are computed from them.
#pragma once

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/ks.h"

struct HW_STREAM_REQUEST_BLOCK;
struct HW_STREAM_OBJECT;
struct PORT_CONFIGURATION_INFORMATION;
struct HW_STREAM_DESCRIPTOR;
using PHW_STREAM_REQUEST_BLOCK = HW_STREAM_REQUEST_BLOCK*;
using PHW_STREAM_OBJECT = HW_STREAM_OBJECT*;
using PPORT_CONFIGURATION_INFORMATION = PORT_CONFIGURATION_INFORMATION*;
using PHW_STREAM_DESCRIPTOR = HW_STREAM_DESCRIPTOR*;

// ---------------------------------------------------------------------------------------------
// Request blocks
// ---------------------------------------------------------------------------------------------

// Command of a request block: stream commands below 0x100, device commands from 0x100.
enum SRB_COMMAND : ULONG {
  SRB_READ_DATA = 0,
  SRB_WRITE_DATA = 1,
  SRB_GET_STREAM_STATE = 2,
  SRB_SET_STREAM_STATE = 3,
  SRB_SET_STREAM_PROPERTY = 4,
  SRB_GET_STREAM_PROPERTY = 5,
  SRB_OPEN_MASTER_CLOCK = 6,
  SRB_INDICATE_MASTER_CLOCK = 7,
  SRB_UNKNOWN_STREAM_COMMAND = 8,
  SRB_SET_STREAM_RATE = 9,
  SRB_PROPOSE_DATA_FORMAT = 10,
  SRB_CLOSE_MASTER_CLOCK = 11,
  SRB_PROPOSE_STREAM_RATE = 12,
  SRB_SET_DATA_FORMAT = 13,
  SRB_GET_STREAM_RATE = 14,
  SRB_BEGIN_FLUSH = 15,
  SRB_END_FLUSH = 16,

  SRB_GET_STREAM_INFO = 0x100,
  SRB_OPEN_STREAM = 0x101,
  SRB_CLOSE_STREAM = 0x102,
  SRB_OPEN_DEVICE_INSTANCE = 0x103,
  SRB_CLOSE_DEVICE_INSTANCE = 0x104,
  SRB_GET_DEVICE_PROPERTY = 0x105,
  SRB_SET_DEVICE_PROPERTY = 0x106,
  SRB_INITIALIZE_DEVICE = 0x107,
  SRB_CHANGE_POWER_STATE = 0x108,
  SRB_UNINITIALIZE_DEVICE = 0x109,
  SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
  SRB_PAGING_OUT_DRIVER = 0x10B,
  SRB_GET_DATA_INTERSECTION = 0x10C,
  SRB_INITIALIZATION_COMPLETE = 0x10D,
  SRB_SURPRISE_REMOVAL = 0x10E,
};

// HW_STREAM_REQUEST_BLOCK::Flags.
inline constexpr ULONG SRB_HW_FLAGS_DATA_TRANSFER = 0x00000001;
inline constexpr ULONG SRB_HW_FLAGS_STREAM_REQUEST = 0x00000002;

// A property request as the stream class hands it on, after checking it against the tables.
struct STREAM_PROPERTY_DESCRIPTOR {
  KSPROPERTY* Property;     // the caller's property structure (PropertyInputSize bytes)
  ULONG PropertySetID;      // index of the set in the table the request was checked against
  PVOID PropertyInfo;       // the data buffer (PropertyOutputSize bytes)
  ULONG PropertyInputSize;
  ULONG PropertyOutputSize;
};
using PSTREAM_PROPERTY_DESCRIPTOR = STREAM_PROPERTY_DESCRIPTOR*;

// SRB_GET_DATA_INTERSECTION: the caller's range and the buffer for the chosen format.
struct STREAM_DATA_INTERSECT_INFO {
  ULONG StreamNumber;
  KSDATARANGE* DataRange;
  PVOID DataFormatBuffer;
  ULONG SizeOfDataFormatBuffer;
};
using PSTREAM_DATA_INTERSECT_INFO = STREAM_DATA_INTERSECT_INFO*;

struct STREAM_TIME_REFERENCE {
  KSTIME CurrentOnboardClockValue;
  LARGE_INTEGER OnboardClockFrequency;
  LARGE_INTEGER CurrentSystemTime;
  ULONG Reserved[2];
};
using PSTREAM_TIME_REFERENCE = STREAM_TIME_REFERENCE*;

struct HW_STREAM_REQUEST_BLOCK {
  ULONG SizeOfThisPacket;
  SRB_COMMAND Command;
  NTSTATUS Status;
  PHW_STREAM_OBJECT StreamObject;  // stream requests only
  PVOID HwDeviceExtension;
  PVOID SRBExtension;              // PerRequestExtensionSize bytes, zero-filled per request
  union {
    KSSTREAM_HEADER* DataBufferArray;             // SRB_READ_DATA, SRB_WRITE_DATA
    PHW_STREAM_DESCRIPTOR StreamBuffer;           // SRB_GET_STREAM_INFO
    KSSTATE StreamState;                          // SRB_GET/SET_STREAM_STATE
    PSTREAM_TIME_REFERENCE TimeReference;
    PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;     // property requests
    KSDATAFORMAT* OpenFormat;                     // SRB_OPEN_STREAM, SRB_PROPOSE_DATA_FORMAT
    PPORT_CONFIGURATION_INFORMATION ConfigInfo;   // SRB_INITIALIZE_DEVICE
    HANDLE MasterClockHandle;                     // SRB_OPEN/INDICATE_MASTER_CLOCK
    DEVICE_POWER_STATE DeviceState;               // SRB_CHANGE_POWER_STATE
    PSTREAM_DATA_INTERSECT_INFO IntersectInfo;    // SRB_GET_DATA_INTERSECTION
    PVOID MethodInfo;
    LONG FilterTypeIndex;
    BOOLEAN Wakeup;
  } CommandData;
  ULONG NumberOfBuffers;   // KSSTREAM_HEADERs in DataBufferArray
  ULONG TimeoutCounter;    // seconds left; the stream class counts down while the request is out
  ULONG TimeoutOriginal;   // what TimeoutCounter started from
  HW_STREAM_REQUEST_BLOCK* NextSRB;  // free for the minidriver while it owns the request
  PIRP Irp;                // the request packet behind the block (data requests)
  ULONG Flags;             // SRB_HW_FLAGS_*
  PVOID HwInstanceExtension;
  union {
    ULONG NumberOfBytesToTransfer;
    ULONG ActualBytesTransferred;  // set by the minidriver: bytes of the answer
  };
  ULONG Reserved[4];
};

// ---------------------------------------------------------------------------------------------
// Minidriver entry points and the stream object
// ---------------------------------------------------------------------------------------------

using HW_RECEIVE_DEVICE_SRB = void(PHW_STREAM_REQUEST_BLOCK srb);
using PHW_RECEIVE_DEVICE_SRB = HW_RECEIVE_DEVICE_SRB*;
using PHW_RECEIVE_STREAM_DATA_SRB = HW_RECEIVE_DEVICE_SRB*;
using PHW_RECEIVE_STREAM_CONTROL_SRB = HW_RECEIVE_DEVICE_SRB*;
using PHW_CANCEL_SRB = HW_RECEIVE_DEVICE_SRB*;
using PHW_REQUEST_TIMEOUT_HANDLER = HW_RECEIVE_DEVICE_SRB*;
using PHW_INTERRUPT = BOOLEAN (*)(PVOID deviceExtension);

struct HW_TIME_CONTEXT;
using PHW_CLOCK_FUNCTION = void (*)(HW_TIME_CONTEXT* timeContext);
using PHW_EVENT_ROUTINE = NTSTATUS (*)(void* eventDescriptor);

struct HW_CLOCK_OBJECT {
  PHW_CLOCK_FUNCTION HwClockFunction = {};
  ULONG ClockSupportFlags = {};
  ULONG Reserved[2] = {};
};

struct HW_STREAM_OBJECT {
  ULONG SizeOfThisPacket = {};
  ULONG StreamNumber = {};
  PVOID HwStreamExtension = {};  // PerStreamExtensionSize bytes, zero-filled at open
  PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket = {};
  PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket = {};
  HW_CLOCK_OBJECT HwClockObject = {};
  BOOLEAN Dma = {};
  BOOLEAN Pio = {};
  PVOID HwDeviceExtension = {};
  ULONG StreamHeaderMediaSpecific = {};
  ULONG StreamHeaderWorkspace = {};
  BOOLEAN Allocator = {};
  PHW_EVENT_ROUTINE HwEventRoutine = {};
  ULONG Reserved[2] = {};
};

// ---------------------------------------------------------------------------------------------
// Registration and the stream descriptor
// ---------------------------------------------------------------------------------------------
// (In the stream object and descriptor structures, members a table's initializer leaves out
// are zero.)

struct HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;
  PHW_INTERRUPT HwInterrupt;
  PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
  PHW_CANCEL_SRB HwCancelPacket;
  PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
  ULONG DeviceExtensionSize;
  ULONG PerRequestExtensionSize;
  ULONG PerStreamExtensionSize;
  ULONG FilterInstanceExtensionSize;
  BOOLEAN BusMasterDMA;
  BOOLEAN Dma24BitAddresses;
  ULONG BufferAlignment;
  BOOLEAN TurnOffSynchronization;
  ULONG DmaBufferSize;
  ULONG NumNameExtensions;
  WCHAR** NameExtensionArray;
  ULONG Reserved[2];
};
using PHW_INITIALIZATION_DATA = HW_INITIALIZATION_DATA*;

// What SRB_INITIALIZE_DEVICE carries; the minidriver sets StreamDescriptorSize.
struct PORT_CONFIGURATION_INFORMATION {
  ULONG SizeOfThisPacket;
  PVOID HwDeviceExtension;
  PDEVICE_OBJECT ClassDeviceObject;       // the stream class's device for the adapter
  PDEVICE_OBJECT PhysicalDeviceObject;    // the next device down the stack
  ULONG SystemIoBusNumber;
  ULONG AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  ULONG InterruptMode;
  ULONG DmaChannel;
  ULONG NumberOfAccessRanges;
  PVOID AccessRanges;
  ULONG StreamDescriptorSize;             // set by the minidriver: bytes of SRB_GET_STREAM_INFO
  PIRP Irp;
  PVOID InterruptObject;
  PVOID DmaAdapterObject;
  PDEVICE_OBJECT RealPhysicalDeviceObject;  // the bus's physical device of the adapter
  ULONG Reserved[1];
};

struct HW_STREAM_HEADER {
  ULONG NumberOfStreams = {};
  ULONG SizeOfHwStreamInformation = {};
  ULONG NumDevPropArrayEntries = {};
  const KSPROPERTY_SET* DevicePropertiesArray = {};
  ULONG NumDevEventArrayEntries = {};
  const KSEVENT_SET* DeviceEventsArray = {};
  const KSTOPOLOGY* Topology = {};
  PHW_EVENT_ROUTINE DeviceEventRoutine = {};
  LONG NumDevMethodArrayEntries = {};
  const KSMETHOD_SET* DeviceMethodsArray = {};
};

struct HW_STREAM_INFORMATION {
  ULONG NumberOfPossibleInstances = {};
  KSPIN_DATAFLOW DataFlow = {};
  BOOLEAN DataAccessible = {};
  ULONG NumberOfFormatArrayEntries = {};
  const KSDATAFORMAT* const* StreamFormatsArray = {};
  PVOID ClassReserved[4] = {};
  ULONG NumStreamPropArrayEntries = {};
  const KSPROPERTY_SET* StreamPropertiesArray = {};
  ULONG NumStreamEventArrayEntries = {};
  const KSEVENT_SET* StreamEventsArray = {};
  const GUID* Category = {};
  const GUID* Name = {};
  ULONG MediumsCount = {};
  const KSPIN_MEDIUM* Mediums = {};
  BOOLEAN BridgeStream = {};
  ULONG Reserved[2] = {};
};

// The SRB_GET_STREAM_INFO answer: the header, then NumberOfStreams information records.
struct HW_STREAM_DESCRIPTOR {
  HW_STREAM_HEADER StreamHeader;
  HW_STREAM_INFORMATION StreamInfo;  // first of NumberOfStreams
};

// ---------------------------------------------------------------------------------------------
// Calls into the stream class
// ---------------------------------------------------------------------------------------------

enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE {
  ReadyForNextDeviceRequest = 0,
  DeviceRequestComplete = 1,
  SignalDeviceEvent = 2,
  SignalMultipleDeviceEvents = 3,
  DeleteDeviceEvent = 4,
};

enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
  ReadyForNextStreamDataRequest = 0,
  ReadyForNextStreamControlRequest = 1,
  HardwareStarved = 2,
  StreamRequestComplete = 3,
  SignalMultipleStreamEvents = 4,
  SignalStreamEvent = 5,
  DeleteStreamEvent = 6,
};

// Called once from DriverEntry (Argument1: the driver object, Argument2: the registry path).
// Its status is the load result. Never blocks.
NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData);

// DeviceRequestComplete: the device request `srb` is finished; the minidriver may not touch
// it afterwards. Any thread, any time; never blocks. The other types are accepted and ignored
// (with synchronization turned off the stream class does not wait for them).
void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, PHW_STREAM_REQUEST_BLOCK srb);

// StreamRequestComplete: as above, for a request of the stream `StreamObject`.
void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, PHW_STREAM_REQUEST_BLOCK srb);

// Publishes a filter without kernel-streaming pins for the physical device: its interface
// class, its pins' directions (TRUE = output) and mediums; CategoryList must be nullptr. The
// result need not be examined. STATUS_INVALID_PARAMETER for missing arrays.
NTSTATUS StreamClassRegisterFilterWithNoKSPins(PDEVICE_OBJECT DeviceObject,
                                               const GUID* InterfaceClassGUID, ULONG PinCount,
                                               const BOOL* PinDirection,
                                               const KSPIN_MEDIUM* MediumList,
                                               const GUID* CategoryList);
