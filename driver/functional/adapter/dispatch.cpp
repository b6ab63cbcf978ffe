// vorskacap's driver entry and request dispatch: registration with the stream class, the
// device request entry with its command table, the request queues that serialize device
// requests and each stream's control requests, the cancel and time-out entries, and the
// completion reports.
//
// The driver registers with synchronization turned off, so the stream class may call any
// entry on several threads at once. Whoever finds a queue idle becomes its owner and runs
// requests until the queue is empty; later arrivals are linked into the queue through the
// entry in their own request extension and return at once.
#include "functional/adapter/dispatch.h"

#include "functional/adapter/bringup.h"
#include "functional/adapter/properties.h"
#include "functional/adapter/streamproperties.h"
#include "functional/adapter/streamrequests.h"
#include "functional/adapter/streams.h"
#include "functional/adapter/streamstate.h"
#include "functional/debuglog.h"

namespace {

// The stream class may hand buffers aligned to this many bytes.
constexpr ULONG RequiredBufferAlignment = 4;

// Device commands. Commands whose work is done elsewhere in the driver name that handler here;
// until it exists they answer STATUS_NOT_IMPLEMENTED.
constexpr CommandEntry DeviceCommands[] = {
    {SRB_GET_STREAM_INFO, StreamInfoRequest},              // stream table
    {SRB_OPEN_STREAM, OpenStreamRequest},                  // stream open
    {SRB_CLOSE_STREAM, CloseStreamRequest},                // stream close
    {SRB_OPEN_DEVICE_INSTANCE, NotImplementedRequest},
    {SRB_CLOSE_DEVICE_INSTANCE, NotImplementedRequest},
    {SRB_GET_DEVICE_PROPERTY, GetDevicePropertyRequest},   // device property get
    {SRB_SET_DEVICE_PROPERTY, SetDevicePropertyRequest},   // device property set
    {SRB_INITIALIZE_DEVICE, InitializeDeviceRequest},      // bring-up
    {SRB_CHANGE_POWER_STATE, SucceedRequest},              // the box is not touched
    {SRB_UNINITIALIZE_DEVICE, UninitializeDeviceRequest},  // teardown unless DeviceReleased
    {SRB_UNKNOWN_DEVICE_COMMAND, NotImplementedRequest},
    {SRB_PAGING_OUT_DRIVER, SucceedRequest},
    {SRB_GET_DATA_INTERSECTION, DataIntersectionRequest},  // format negotiation
    {SRB_INITIALIZATION_COMPLETE, InitializationCompleteRequest},  // filters, input detection
    {SRB_SURPRISE_REMOVAL, UninitializeDeviceRequest},     // as SRB_UNINITIALIZE_DEVICE
};

// Control commands of one stream, and what any other command gets.
struct StreamCommandTable {
  const CommandEntry* Entries;
  ULONG Count;
  RequestHandler Other;
};

constexpr CommandEntry CaptureStreamCommands[] = {
    {SRB_GET_STREAM_STATE, GetStreamStateRequest},
    {SRB_SET_STREAM_STATE, CaptureSetStateRequest},        // capture transitions
    {SRB_SET_STREAM_PROPERTY, SucceedRequest},
    {SRB_GET_STREAM_PROPERTY, GetStreamProperty},          // stream properties
    {SRB_INDICATE_MASTER_CLOCK, IndicateMasterClockRequest},
    {SRB_SET_STREAM_RATE, NotImplementedRequest},
    {SRB_PROPOSE_DATA_FORMAT, SucceedRequest},
    {SRB_PROPOSE_STREAM_RATE, NotImplementedRequest},
    {SRB_BEGIN_FLUSH, NotImplementedRequest},
    {SRB_END_FLUSH, NotImplementedRequest},
};
constexpr CommandEntry PlaybackStreamCommands[] = {
    {SRB_GET_STREAM_STATE, GetStreamStateRequest},
    {SRB_SET_STREAM_STATE, PlaybackSetStateRequest},       // playback transitions
    {SRB_SET_STREAM_PROPERTY, SucceedRequest},
    {SRB_GET_STREAM_PROPERTY, GetStreamProperty},          // stream properties
    {SRB_INDICATE_MASTER_CLOCK, IndicateMasterClockRequest},
    {SRB_SET_STREAM_RATE, SucceedRequest},
    {SRB_PROPOSE_DATA_FORMAT, SucceedRequest},
    {SRB_PROPOSE_STREAM_RATE, SucceedRequest},
    {SRB_BEGIN_FLUSH, SucceedRequest},
    {SRB_END_FLUSH, SucceedRequest},
};
// Stream 2 has no state of its own: its set-state requests succeed doing nothing, so it
// always answers stop.
constexpr CommandEntry AnalogVideoStreamCommands[] = {
    {SRB_GET_STREAM_STATE, GetStreamStateRequest},
    {SRB_PROPOSE_DATA_FORMAT, ProposeAnalogVideoFormatRequest},
};

constexpr StreamCommandTable StreamCommands[StreamCount] = {
    {CaptureStreamCommands, sizeof(CaptureStreamCommands) / sizeof(CommandEntry),
     NotImplementedRequest},
    {PlaybackStreamCommands, sizeof(PlaybackStreamCommands) / sizeof(CommandEntry),
     NotImplementedRequest},
    {AnalogVideoStreamCommands, sizeof(AnalogVideoStreamCommands) / sizeof(CommandEntry),
     SucceedRequest},
};

RequestHandler FindHandler(const CommandEntry* entries, ULONG count, ULONG command,
                           RequestHandler other) {
  for (ULONG i = 0; i < count; ++i)
    if (entries[i].Command == command) return entries[i].Handler;
  return other;
}

// The device queue comes into being with the first device request. Unlocked: the stream class
// sends SRB_INITIALIZE_DEVICE, the first request, alone.
void SetUpDeviceQueue(DeviceContext* device) {
  InitializeListHead(&device->DeviceQueue);
  KeInitializeSpinLock(&device->QueueLock);
  device->DeviceQueueBusy = 0;
  device->DeviceQueueReady = 1;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  HW_INITIALIZATION_DATA init;
  RtlZeroMemory(&init, sizeof(init));
  init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  init.HwInterrupt = nullptr;
  init.HwReceivePacket = ReceiveDevicePacket;
  init.HwCancelPacket = CancelPacket;
  init.HwRequestTimeoutHandler = RequestTimeout;
  init.DeviceExtensionSize = sizeof(DeviceContext);
  init.PerRequestExtensionSize = sizeof(QueueEntry);
  init.PerStreamExtensionSize = sizeof(StreamContext);
  init.FilterInstanceExtensionSize = 0;
  init.BusMasterDMA = FALSE;
  init.Dma24BitAddresses = FALSE;
  init.BufferAlignment = RequiredBufferAlignment;
  init.TurnOffSynchronization = TRUE;
  init.DmaBufferSize = 0;
  init.NumNameExtensions = 0;
  init.NameExtensionArray = nullptr;
  const NTSTATUS status = StreamClassRegisterAdapter(driverObject, registryPath, &init);
  if (NT_SUCCESS(status))
    VSK_TRACE("DriverEntry: registered with the stream class");
  else
    VSK_ERROR("DriverEntry: StreamClassRegisterAdapter failed %08X", status);
  return status;
}

namespace {

// Device requests that change what the streams rely on, or talk to the box beside them.
bool TakesControlLock(ULONG command) {
  return command == SRB_GET_DEVICE_PROPERTY || command == SRB_SET_DEVICE_PROPERTY ||
         command == SRB_CLOSE_STREAM;
}

}  // namespace

void InitializeControlLock(DeviceContext* device) {
  KeInitializeEvent(&device->ControlLock, SynchronizationEvent, TRUE);
  KeInitializeEvent(&device->ControlLockChanged, NotificationEvent, FALSE);
}

void AcquireControlLock(DeviceContext* device) {
  KeWaitForSingleObject(&device->ControlLock, Executive, KernelMode, FALSE, nullptr);
}

void ReleaseControlLock(DeviceContext* device) {
  KeSetEvent(&device->ControlLock, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&device->ControlLockChanged, IO_NO_INCREMENT, FALSE);
}

bool AcquireControlLockForWorker(DeviceContext* device) {
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  for (;;) {
    // Cleared before both tests, so a release or a waiter that comes after them still wakes us.
    KeClearEvent(&device->ControlLockChanged);
    if (InterlockedCompareExchange(&device->WorkerAwaited, 0, 0) != 0) return false;
    if (KeWaitForSingleObject(&device->ControlLock, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS)
      return true;
    KeWaitForSingleObject(&device->ControlLockChanged, Executive, KernelMode, FALSE, nullptr);
  }
}

void BeginWorkerWait(DeviceContext* device) {
  InterlockedIncrement(&device->WorkerAwaited);
  KeSetEvent(&device->ControlLockChanged, IO_NO_INCREMENT, FALSE);
}

void EndWorkerWait(DeviceContext* device) { InterlockedDecrement(&device->WorkerAwaited); }

void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  if (device->DeviceQueueReady == 0) SetUpDeviceQueue(device);

  srb->Status = STATUS_PENDING;
  if (EnterQueue(srb, &device->QueueLock, &device->DeviceQueueBusy, &device->DeviceQueue)) return;

  PHW_STREAM_REQUEST_BLOCK current = srb;
  do {
    current->Status = STATUS_SUCCESS;
    const bool locked = TakesControlLock(current->Command);
    if (locked) AcquireControlLock(device);
    FindHandler(DeviceCommands, sizeof(DeviceCommands) / sizeof(CommandEntry), current->Command,
                NotImplementedRequest)(current);
    if (locked) ReleaseControlLock(device);
    // A handler that leaves STATUS_PENDING completes the request itself later.
    if (current->Status != STATUS_PENDING) CompleteDeviceRequest(current);
  } while (LeaveQueue(&device->QueueLock, &device->DeviceQueueBusy, &device->DeviceQueue, &current));
}

void ReceiveStreamControlPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  const ULONG stream = srb->StreamObject->StreamNumber;
  if (stream >= StreamCount) {
    // No such stream can be open; refuse rather than index past the queues.
    srb->Status = STATUS_INVALID_PARAMETER;
    CompleteStreamRequest(srb);
    return;
  }
  if (EnterQueue(srb, &device->QueueLock, &device->StreamQueueBusy[stream],
                 &device->StreamQueue[stream]))
    return;

  const StreamCommandTable& table = StreamCommands[stream];
  PHW_STREAM_REQUEST_BLOCK current = srb;
  do {
    current->Status = STATUS_SUCCESS;
    const bool locked = current->Command == SRB_SET_STREAM_STATE;
    if (locked) AcquireControlLock(device);
    FindHandler(table.Entries, table.Count, current->Command, table.Other)(current);
    if (locked) ReleaseControlLock(device);
    CompleteStreamRequest(current);
  } while (LeaveQueue(&device->QueueLock, &device->StreamQueueBusy[stream],
                      &device->StreamQueue[stream], &current));
}

bool EnterQueue(PHW_STREAM_REQUEST_BLOCK srb, PKSPIN_LOCK lock, ULONG* busy, PLIST_ENTRY list) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  if (*busy == 1) {
    QueueEntry* entry = QueueEntryOf(srb);
    entry->Request = srb;
    InsertTailList(list, &entry->Link);
    KeReleaseSpinLock(lock, irql);
    return true;
  }
  *busy = 1;
  KeReleaseSpinLock(lock, irql);
  return false;
}

bool LeaveQueue(PKSPIN_LOCK lock, ULONG* busy, PLIST_ENTRY list, PHW_STREAM_REQUEST_BLOCK* next) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  if (IsListEmpty(list)) {
    *busy = 0;
    KeReleaseSpinLock(lock, irql);
    return false;
  }
  PLIST_ENTRY link = RemoveHeadList(list);
  KeReleaseSpinLock(lock, irql);
  *next = CONTAINING_RECORD(link, QueueEntry, Link)->Request;
  return true;
}

void InitializeStreamQueues(DeviceContext* device) {
  InitializeControlLock(device);
  for (ULONG stream = 0; stream < StreamCount; ++stream) {
    InitializeListHead(&device->PendingList[stream]);
    InitializeListHead(&device->StreamQueue[stream]);
    KeInitializeSpinLock(&device->PendingLock[stream]);
    device->PendingCount[stream] = 0;
    device->StreamQueueBusy[stream] = 0;
  }
}

void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  // The request named is not looked at: every open stream's pending list is flushed.
  DeviceContext* device = DeviceOf(srb);
  for (ULONG stream = 0; stream < StreamCount; ++stream)
    if (device->OpenStream[stream] != nullptr) FlushStream(device->OpenStream[stream]);
}

void RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb) {
  // No request is failed for taking long: the stream class simply starts the count again.
  srb->TimeoutCounter = srb->TimeoutOriginal;
}

void FlushStream(StreamContext* stream) {
  DeviceContext* device = stream->Device;
  const ULONG n = stream->StreamObject->StreamNumber;
  if (n >= StreamCount) return;
  KIRQL irql;
  KeAcquireSpinLock(&device->PendingLock[n], &irql);
  while (!IsListEmpty(&device->PendingList[n])) {
    PLIST_ENTRY link = RemoveHeadList(&device->PendingList[n]);
    --device->PendingCount[n];
    PHW_STREAM_REQUEST_BLOCK srb = CONTAINING_RECORD(link, QueueEntry, Link)->Request;
    if (srb->NumberOfBuffers > 0 && srb->CommandData.DataBufferArray != nullptr)
      srb->CommandData.DataBufferArray[0].DataUsed = 0;
    srb->Status = STATUS_CANCELLED;
    CompleteStreamRequest(srb);
  }
  KeReleaseSpinLock(&device->PendingLock[n], irql);
}

void CompleteDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

void CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void NotImplementedRequest(PHW_STREAM_REQUEST_BLOCK srb) { srb->Status = STATUS_NOT_IMPLEMENTED; }

void SucceedRequest(PHW_STREAM_REQUEST_BLOCK srb) { srb->Status = STATUS_SUCCESS; }
