// The transfer worker: start, queue, the worker routine, the flush at exit and stop.
//
// WorkListLock guards WorkList, WorkerCommand, WorkerThread, the ring of requests in flight and
// the changes of WorkerIdle, so that WorkerIdle is set exactly while nothing is queued or in
// flight: Queue clears it in the same locked step that links a request (one lined up behind a
// transfer in flight finds it clear), and the worker and the bus's last completion set it only
// after finding the list and the ring empty under the lock. A stop that waits on WorkerIdle
// therefore never passes a request that was queued before it started waiting.
//
// Lock order: WorkListLock, then the transport's StagedChainLock and TransferObjectLock (a
// line-up links the transfer under both); the transport calls back (EndedClean) holding none.
#include "functional/adapter/worker.h"

#include "functional/adapter/dispatch.h"
#include "functional/adapter/streamrequests.h"
#include "functional/transport/usbdi.h"
#include "functional/debuglog.h"
#include "functional/devicecontext.h"
#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/usb.h"

namespace {

constexpr LONG WorkSemaphoreLimit = 0x7FFFFFFF;
constexpr LONG OneRelease = 1;

KSSTREAM_HEADER* FirstHeader(PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBuffers == 0) return nullptr;
  return srb->CommandData.DataBufferArray;
}

// Completes a request without moving data: its buffer stays as it came, DataUsed says that
// it carries no byte and the status why (see NoTransferStatus).
void CompleteWithoutData(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  if (KSSTREAM_HEADER* header = FirstHeader(srb)) header->DataUsed = 0;
  srb->Status = status;
  CompleteStreamRequest(srb);
}

// Unlinks the oldest request, or returns nullptr when the list is empty. Lock held.
PHW_STREAM_REQUEST_BLOCK TakeOldestLocked(DeviceContext* device) {
  if (IsListEmpty(&device->WorkList)) return nullptr;
  PLIST_ENTRY link = RemoveHeadList(&device->WorkList);
  InterlockedDecrement(&device->WorkCount);
  return CONTAINING_RECORD(link, QueueEntry, Link)->Request;
}

PHW_STREAM_REQUEST_BLOCK TakeOldest(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  PHW_STREAM_REQUEST_BLOCK srb = TakeOldestLocked(device);
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return srb;
}

// A playback write that carries a format change: it takes its turn in the queue, but moves no
// data through the bus.
bool IsFormatChange(const KSSTREAM_HEADER* header) {
  return header != nullptr && (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TYPECHANGED) != 0;
}

// Where a data request's transfer goes; its buffer header, or nullptr when it has none.
KSSTREAM_HEADER* TransferOf(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb, USBD_PIPE_HANDLE* pipe,
                            ULONG* length, ULONG* transferFlags) {
  KSSTREAM_HEADER* header = FirstHeader(srb);
  if (header == nullptr) return nullptr;
  if (srb->Command == SRB_WRITE_DATA) {
    *pipe = device->BulkOutPipe;
    *length = header->DataUsed;
    *transferFlags = PlaybackTransferFlags;
  } else {
    *pipe = device->BulkInPipe;
    *length = header->FrameExtent;
    *transferFlags = CaptureTransferFlags;
  }
  return header;
}

BOOLEAN EndedClean(StagedTransfer* ended, ULONG moved, StagedTransfer* next, PVOID context);

StagedOwner OwnerOf(DeviceContext* device) { return StagedOwner{&device->WorkSemaphore, EndedClean, device}; }

// Completes a request whose transfer ended with what it moved.
void CompleteTransferred(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status, ULONG moved) {
  srb->Status = status;
  KSSTREAM_HEADER* header = FirstHeader(srb);  // a started request has one
  if (header != nullptr) header->DataUsed = moved;
  VSK_INFO("%s: %u bytes %08X", srb->Command == SRB_WRITE_DATA ? "write" : "read", moved, status);
  if (header != nullptr && srb->Command != SRB_WRITE_DATA) {
    // Captured buffers carry no time stamps and no flags.
    header->PresentationTime.Time = 0;
    header->PresentationTime.Numerator = 0;
    header->PresentationTime.Denominator = 0;
    header->Duration = 0;
    header->OptionsFlags = 0;
  }
  CompleteStreamRequest(srb);
}

StagedTransfer* SlotTransfer(DeviceContext* device, ULONG slot) {
  return &device->StagedTransfers[slot % StagedTransferCount];
}

// The ring of requests in flight (DeviceContext::InFlight). Lock held.
ULONG NewSlotLocked(DeviceContext* device) {
  return (device->InFlightHead + device->InFlightCount) % StagedTransferCount;
}
void PushInFlightLocked(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb) {
  device->InFlight[NewSlotLocked(device)] = srb;
  ++device->InFlightCount;
}
PHW_STREAM_REQUEST_BLOCK PopInFlightLocked(DeviceContext* device) {
  PHW_STREAM_REQUEST_BLOCK srb = device->InFlight[device->InFlightHead];
  device->InFlight[device->InFlightHead] = nullptr;
  device->InFlightHead = (device->InFlightHead + 1) % StagedTransferCount;
  --device->InFlightCount;
  return srb;
}

// Lines a capture read up behind the newest transfer in flight, when the bus will go on to it by
// itself and the read moves data now; false leaves it to be started in its turn. The queueing
// thread and the worker both come here, so the bus goes from buffer to buffer with nobody woken
// while reads are queued. WorkListLock held (the transport's locks are taken inside it, never
// the other way round).
bool LineUpLocked(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb) {
  if (device->ChainOpen == FALSE || device->InFlightCount == 0 || device->InFlightCount >= StagedTransferCount ||
      device->WorkerCommand == WorkerCommandExit || srb->Command != SRB_READ_DATA)
    return false;
  USBD_PIPE_HANDLE pipe = nullptr;
  ULONG length = 0;
  ULONG transferFlags = 0;
  KSSTREAM_HEADER* header = TransferOf(device, srb, &pipe, &length, &transferFlags);
  if (header == nullptr || NoTransferStatus(device, srb) != STATUS_PENDING) return false;
  const ULONG slot = NewSlotLocked(device);
  const StagedOwner owner = OwnerOf(device);
  if (!LineUpStagedTransfer(device, SlotTransfer(device, slot), pipe, length, transferFlags, header->Data,
                            SlotTransfer(device, slot + StagedTransferCount - 1), &owner))
    return false;
  PushInFlightLocked(device, srb);
  return true;
}

// Where a transfer of the worker's moved every byte clean: on the bus's completion (or the
// worker's thread, when the bus completes at once). The request completes here, in order (the
// ones before it completed before it started), and the read lined up behind it goes on unless
// its stream no longer runs; then, or when the worker waits for the ring to drain, the worker is
// woken to take what is left in its turn.
BOOLEAN EndedClean(StagedTransfer*, ULONG moved, StagedTransfer* next, PVOID context) {
  auto* device = static_cast<DeviceContext*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  PHW_STREAM_REQUEST_BLOCK srb = PopInFlightLocked(device);
  const bool exiting = device->WorkerCommand == WorkerCommandExit;
  BOOLEAN goOn = TRUE;
  if (next != nullptr &&
      (exiting || NoTransferStatus(device, device->InFlight[device->InFlightHead]) != STATUS_PENDING)) {
    goOn = FALSE;
    device->HeadHeld = TRUE;
    device->ChainOpen = FALSE;
  }
  const bool drained = device->InFlightCount == 0;
  if (drained) device->ChainOpen = FALSE;
  const bool wake = goOn == FALSE || exiting || (drained && !IsListEmpty(&device->WorkList));
  KeReleaseSpinLock(&device->WorkListLock, irql);

  CompleteTransferred(srb, STATUS_SUCCESS, moved);
  if (wake) {
    KeReleaseSemaphore(&device->WorkSemaphore, IO_NO_INCREMENT, OneRelease, FALSE);
  } else if (drained) {
    // Idle once the completion is out, unless more came meanwhile or the worker is up anyway.
    KeAcquireSpinLock(&device->WorkListLock, &irql);
    if (device->InFlightCount == 0 && IsListEmpty(&device->WorkList) && device->WorkerBusy == FALSE)
      KeSetEvent(&device->WorkerIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&device->WorkListLock, irql);
  }
  return goOn;
}

// Gives every request in flight behind a transfer that will not go on (it ended for the worker
// to judge, or was held, or the chain closed) back to the front of the list, in order: none of
// them started, and each is taken again in its turn as if it had just been queued. Lock held.
void RequeueInFlightLocked(DeviceContext* device) {
  while (device->InFlightCount != 0) {
    const ULONG slot = (device->InFlightHead + device->InFlightCount - 1) % StagedTransferCount;
    (void)WithdrawStagedTransfer(device, SlotTransfer(device, slot));
    PHW_STREAM_REQUEST_BLOCK srb = device->InFlight[slot];
    device->InFlight[slot] = nullptr;
    --device->InFlightCount;
    InsertHeadList(&device->WorkList, &QueueEntryOf(srb)->Link);
    InterlockedIncrement(&device->WorkCount);
  }
  device->ChainOpen = FALSE;
  device->HeadHeld = FALSE;
}

// Starts the transfer of a request taken off the list while nothing is in flight; or, when its
// stream is not running or the transport has given up, completes it at once without data.
void StartRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb) {
  USBD_PIPE_HANDLE pipe = nullptr;
  ULONG length = 0;
  ULONG transferFlags = 0;
  KSSTREAM_HEADER* header = TransferOf(device, srb, &pipe, &length, &transferFlags);
  if (IsFormatChange(header)) {
    FormatChangeInTurn(srb);
    return;
  }
  const NTSTATUS refusal = NoTransferStatus(device, srb);
  if (header == nullptr || refusal != STATUS_PENDING) {
    CompleteWithoutData(srb, refusal == STATUS_PENDING ? STATUS_SUCCESS : refusal);
    return;
  }
  device->RecoveryPipe = pipe;
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  const ULONG slot = NewSlotLocked(device);
  PushInFlightLocked(device, srb);
  // Reads may line up behind it from now on (a playback buffer can take seconds at a low rate,
  // so a stop would wait for a second one).
  device->ChainOpen = srb->Command == SRB_READ_DATA;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  const StagedOwner owner = OwnerOf(device);
  StartStagedTransfer(device, SlotTransfer(device, slot), pipe, length, transferFlags, header->Data, &owner);
}

// Works off the queue, oldest first, each request completed after the one before it. Transfers
// that move every byte clean complete on the bus (EndedClean) and the bus goes on to the read
// lined up behind; the worker is woken for the rest: a transfer that ended on a failed or short
// stage (judged here, the requests behind it taken again in their turn), a held one, the ring
// drained with requests queued, and the exit. Returns when what is in flight runs on by itself,
// or nothing is left. When exiting, what is in flight is finished and nothing more is started.
void ProcessRequests(DeviceContext* device, bool exiting) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&device->WorkListLock, &irql);
    if (device->InFlightCount != 0) {
      StagedTransfer* head = SlotTransfer(device, device->InFlightHead);
      if (StagedTransferEnded(head)) {
        device->ChainOpen = FALSE;
        PHW_STREAM_REQUEST_BLOCK srb = device->InFlight[device->InFlightHead];
        KeReleaseSpinLock(&device->WorkListLock, irql);
        ULONG moved = 0;
        const NTSTATUS status = FinishStagedTransfer(device, head, &moved);
        CompleteTransferred(srb, status, moved);
        KeAcquireSpinLock(&device->WorkListLock, &irql);
        (void)PopInFlightLocked(device);
        RequeueInFlightLocked(device);
        KeReleaseSpinLock(&device->WorkListLock, irql);
        continue;
      }
      if (device->HeadHeld != FALSE || (exiting && WithdrawStagedTransfer(device, head))) {
        // The withdraw of an exit took the head back already; the rest follow it.
        RequeueInFlightLocked(device);
        KeReleaseSpinLock(&device->WorkListLock, irql);
        if (exiting) return;
        continue;
      }
      // The head runs; queued reads line up behind the newest.
      while (!exiting && !IsListEmpty(&device->WorkList)) {
        PHW_STREAM_REQUEST_BLOCK oldest = CONTAINING_RECORD(device->WorkList.Flink, QueueEntry, Link)->Request;
        if (!LineUpLocked(device, oldest)) break;
        (void)TakeOldestLocked(device);
      }
      KeReleaseSpinLock(&device->WorkListLock, irql);
      return;
    }
    // Told to exit: what is queued is cancelled by the exit.
    PHW_STREAM_REQUEST_BLOCK srb =
        exiting || device->WorkerCommand == WorkerCommandExit ? nullptr : TakeOldestLocked(device);
    KeReleaseSpinLock(&device->WorkListLock, irql);
    if (srb == nullptr) return;
    StartRequest(device, srb);
  }
}

// Before the worker waits: WorkerIdle when nothing is queued or in flight; the lock makes the
// test and the set one step against Queue's link-and-clear and the bus's last completion.
void SetIdleIfNothingQueued(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  device->WorkerBusy = FALSE;
  if (IsListEmpty(&device->WorkList) && device->InFlightCount == 0)
    KeSetEvent(&device->WorkerIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&device->WorkListLock, irql);
}

// After a wake: the order, and the worker is up (WorkerBusy) until it next waits.
ULONG TakeCommand(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  device->WorkerBusy = TRUE;
  const ULONG command = device->WorkerCommand;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return command;
}

bool NothingInFlight(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  const bool none = device->InFlightCount == 0;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return none;
}

void WaitForWork(DeviceContext* device) {
  KeWaitForSingleObject(&device->WorkSemaphore, Executive, KernelMode, FALSE, nullptr);
}

void TransferWorkerRoutine(PVOID context) {
  auto* device = static_cast<DeviceContext*>(context);
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

  for (;;) {
    SetIdleIfNothingQueued(device);
    // Released for each request queued to the list, each transfer that becomes the worker's,
    // a drained ring with requests queued, and the exit order.
    WaitForWork(device);
    const ULONG command = TakeCommand(device);
    if (command == WorkerCommandExit) {
      // What is in flight ends first (the bus's ends wake the worker while it exits).
      for (ProcessRequests(device, true); !NothingInFlight(device); ProcessRequests(device, true))
        WaitForWork(device);
      break;
    }
    if (command == WorkerCommandProcess) {
      KeClearEvent(&device->WorkerIdle);
      ProcessRequests(device, false);
    }
  }

  // Whatever is still queued goes back without data.
  for (PHW_STREAM_REQUEST_BLOCK srb = TakeOldest(device); srb != nullptr; srb = TakeOldest(device))
    CompleteWithoutData(srb, STATUS_CANCELLED);

  KeSetEvent(&device->WorkerIdle, IO_NO_INCREMENT, FALSE);
  // The last touch of the DeviceContext: the teardown may free it once this is set.
  KeSetEvent(&device->WorkerExited, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

HANDLE ReadWorkerThread(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  HANDLE thread = device->WorkerThread;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return thread;
}

// Waits until the worker's thread has really ended, so nothing of it runs once the teardown
// returns, and closes its handle.
void ReleaseWorkerThread(HANDLE thread) {
  PVOID object = nullptr;
  if (NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object,
                                           nullptr))) {
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
  }
  ZwClose(thread);
}

}  // namespace

NTSTATUS StartTransferWorker(DeviceContext* device) {
  device->WorkerCommand = WorkerCommandNone;
  device->InFlightHead = 0;
  device->InFlightCount = 0;
  device->ChainOpen = FALSE;
  device->HeadHeld = FALSE;
  device->WorkerBusy = FALSE;
  InitializeListHead(&device->WorkList);
  KeInitializeSpinLock(&device->WorkListLock);
  KeInitializeEvent(&device->WorkerExited, NotificationEvent, FALSE);
  KeInitializeEvent(&device->WorkerIdle, NotificationEvent, FALSE);
  KeInitializeSemaphore(&device->WorkSemaphore, 0, WorkSemaphoreLimit);
  device->WorkCount = 0;

  HANDLE thread = nullptr;
  const NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                               TransferWorkerRoutine, device);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  device->WorkerThread = thread;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return status;
}

void QueueTransferRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb) {
  QueueEntry* entry = QueueEntryOf(srb);
  entry->Request = srb;

  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  // Without a running worker nobody would ever complete the request.
  const bool accepted = device->WorkerThread != nullptr && device->WorkerCommand != WorkerCommandExit;
  if (accepted && IsListEmpty(&device->WorkList) && LineUpLocked(device, srb)) {
    // Behind the running read, on the caller's thread: nobody is woken (WorkerIdle is clear
    // while anything is in flight).
    KeReleaseSpinLock(&device->WorkListLock, irql);
    return;
  }
  if (accepted) {
    device->WorkerCommand = WorkerCommandProcess;
    InterlockedIncrement(&device->WorkCount);
    InsertTailList(&device->WorkList, &entry->Link);
    KeClearEvent(&device->WorkerIdle);
  }
  KeReleaseSpinLock(&device->WorkListLock, irql);

  if (!accepted) {
    CompleteWithoutData(srb, STATUS_DEVICE_NOT_CONNECTED);
    return;
  }
  KeReleaseSemaphore(&device->WorkSemaphore, IO_NO_INCREMENT, OneRelease, FALSE);
}

void StopTransferWorker(DeviceContext* device) {
  KIRQL irql;
  // What is lined up behind the running transfer stays for the worker to cancel: closed before
  // the order, so nothing lined up after it starts either.
  if (ReadWorkerThread(device) != nullptr) CloseStagedChain(device);
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  HANDLE thread = device->WorkerThread;
  const bool running = thread != nullptr && device->WorkerCommand != WorkerCommandExit;
  if (running) device->WorkerCommand = WorkerCommandExit;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  if (!running) return;

  KeReleaseSemaphore(&device->WorkSemaphore, IO_NO_INCREMENT, OneRelease, FALSE);
  // A transfer the box stopped answering is aborted, so the worker gets to its exit.
  BeginWorkerWait(device);
  WaitEndingStalledTransfers(device, &device->WorkerExited, TransferStallBound);
  EndWorkerWait(device);
  ReleaseWorkerThread(thread);

  KeAcquireSpinLock(&device->WorkListLock, &irql);
  device->WorkerThread = nullptr;
  KeReleaseSpinLock(&device->WorkListLock, irql);
}

ULONG WaitForTransferWorkerIdle(DeviceContext* device, LONGLONG bound) {
  if (ReadWorkerThread(device) == nullptr) return 0;
  BeginWorkerWait(device);
  const ULONG aborts = WaitEndingStalledTransfers(device, &device->WorkerIdle, bound);
  EndWorkerWait(device);
  return aborts;
}

NTSTATUS NoTransferStatus(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb) {
  const KSSTATE state = ReadStreamState(StreamOf(srb));
  if (state == KSSTATE_STOP) return STATUS_CANCELLED;
  if (state != KSSTATE_RUN) {
    // Paused: no capture data flows yet, so an empty read loses nothing; a write's bytes
    // would be lost, so it fails instead.
    return srb->Command == SRB_WRITE_DATA ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
  }
  const ULONG flags = ReadDeviceFlags(device);
  if ((flags & DeviceFailed) != 0) return STATUS_DEVICE_NOT_CONNECTED;
  if ((flags & TransferHalted) != 0) return STATUS_IO_DEVICE_ERROR;
  return STATUS_PENDING;
}
