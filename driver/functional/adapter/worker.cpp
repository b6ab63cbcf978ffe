// The transfer worker: start, queue, the worker routine, the flush at exit and stop.
//
// WorkListLock guards WorkList, WorkerCommand, WorkerThread and the changes of WorkerIdle, so
// that WorkerIdle is set exactly while nothing is queued or in progress: Queue clears it in
// the same locked step that links a request, and the worker sets it only after finding the
// list empty under the lock. A stop that waits on WorkerIdle therefore never passes a request
// that was queued before it started waiting.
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

// Starts the transfer of a request in its turn; or, when its stream is not running or the
// transport has given up, completes it at once without data and returns false.
bool StartRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb, StagedTransfer* transfer) {
  USBD_PIPE_HANDLE pipe = nullptr;
  ULONG length = 0;
  ULONG transferFlags = 0;
  KSSTREAM_HEADER* header = TransferOf(device, srb, &pipe, &length, &transferFlags);
  if (IsFormatChange(header)) {
    FormatChangeInTurn(srb);
    return false;
  }
  const NTSTATUS refusal = NoTransferStatus(device, srb);
  if (header == nullptr || refusal != STATUS_PENDING) {
    CompleteWithoutData(srb, refusal == STATUS_PENDING ? STATUS_SUCCESS : refusal);
    return false;
  }
  device->RecoveryPipe = pipe;
  StartStagedTransfer(device, transfer, pipe, length, transferFlags, header->Data, nullptr,
                      &device->WorkSemaphore);
  return true;
}

// Lines the transfer of the request after the running one up behind it, when it has bytes to
// move now; false leaves it to be started in its turn (it completes only after the one before).
bool LineUpRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb, StagedTransfer* transfer,
                   StagedTransfer* running) {
  USBD_PIPE_HANDLE pipe = nullptr;
  ULONG length = 0;
  ULONG transferFlags = 0;
  KSSTREAM_HEADER* header = TransferOf(device, srb, &pipe, &length, &transferFlags);
  if (header == nullptr || IsFormatChange(header) || length == 0 || header->Data == nullptr ||
      NoTransferStatus(device, srb) != STATUS_PENDING)
    return false;
  StartStagedTransfer(device, transfer, pipe, length, transferFlags, header->Data, running,
                      &device->WorkSemaphore);
  return true;
}

// Waits for a started request's transfer and completes the request with what it moved.
void FinishRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb, StagedTransfer* transfer) {
  ULONG moved = 0;
  const NTSTATUS status = FinishStagedTransfer(device, transfer, &moved);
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

// The oldest queued request when it can be lined up behind `current`: both capture reads (a
// playback buffer can take seconds at a low rate, so a stop would wait for a second one), and
// not once the worker is told to exit. Taken off the list, or nullptr; what it moves is decided
// when it is lined up.
PHW_STREAM_REQUEST_BLOCK TakeNextOfSameKind(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK current) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  PHW_STREAM_REQUEST_BLOCK next = nullptr;
  if (device->WorkerCommand != WorkerCommandExit && !IsListEmpty(&device->WorkList)) {
    PHW_STREAM_REQUEST_BLOCK oldest = CONTAINING_RECORD(device->WorkList.Flink, QueueEntry, Link)->Request;
    if (oldest->Command == SRB_READ_DATA && current->Command == SRB_READ_DATA) next = TakeOldestLocked(device);
  }
  device->WorkerHoldsNext = next != nullptr;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return next;
}

// The worker lets go of the request it held behind the running one; from here on a queued
// request wakes it again. Every path on from here looks at the list before the worker waits.
void ReleaseHeldNext(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  device->WorkerHoldsNext = FALSE;
  KeReleaseSpinLock(&device->WorkListLock, irql);
}

ULONG ReadCommand(DeviceContext* device);

// What the worker has taken off the list and not yet completed: the request whose transfer
// runs, and the next of the same direction, lined up behind it (its transfer started) or
// waiting for its turn.
struct InFlight {
  PHW_STREAM_REQUEST_BLOCK Current = nullptr;
  StagedTransfer* CurrentTransfer = nullptr;
  PHW_STREAM_REQUEST_BLOCK Next = nullptr;
  bool NextStarted = false;
  StagedTransfer* NextTransfer = nullptr;
};

// Works off the queue, oldest first, each request completed after the one before it, until
// the running transfer has to be waited for (the worker is woken through WorkSemaphore when
// it ends, or when more is queued, so it can line the next request up meanwhile). The bus
// goes on to the lined-up request's stages as soon as the running one has moved its last
// byte, and the worker wakes about once per request. A lined-up request that did not start
// (the one before it ended on a failed or short stage) is taken in its turn as if it had just
// come off the list. When exiting, what was taken is finished (or cancelled if it never
// started) and nothing more is taken.
void ProcessRequests(DeviceContext* device, InFlight& f, bool exiting) {
  for (;;) {
    if (f.Current != nullptr) {
      if (!StagedTransferEnded(f.CurrentTransfer)) {
        if (f.Next == nullptr && !exiting) {
          f.Next = TakeNextOfSameKind(device, f.Current);
          f.NextStarted = f.Next != nullptr && LineUpRequest(device, f.Next, f.NextTransfer, f.CurrentTransfer);
        }
        if (!exiting) return;
      }
      FinishRequest(device, f.Current, f.CurrentTransfer);
      if (f.NextStarted && WithdrawStagedTransfer(device, f.NextTransfer)) f.NextStarted = false;
      StagedTransfer* finished = f.CurrentTransfer;
      f.CurrentTransfer = f.NextTransfer;
      f.NextTransfer = finished;
      f.Current = nullptr;
      if (f.Next != nullptr) {
        PHW_STREAM_REQUEST_BLOCK next = f.Next;
        f.Next = nullptr;
        ReleaseHeldNext(device);
        if (f.NextStarted) {
          f.NextStarted = false;
          f.Current = next;
        } else if (exiting) {
          CompleteWithoutData(next, STATUS_CANCELLED);
        } else if (StartRequest(device, next, f.CurrentTransfer)) {
          f.Current = next;
        }
        continue;
      }
    }
    // Told to exit: the next wake finishes what is taken; what is queued is cancelled.
    if (exiting || ReadCommand(device) == WorkerCommandExit) return;
    PHW_STREAM_REQUEST_BLOCK srb = TakeOldest(device);
    if (srb == nullptr) return;
    if (StartRequest(device, srb, f.CurrentTransfer)) f.Current = srb;
  }
}

// Sets WorkerIdle when nothing is queued; the lock makes the test and the set one step
// against Queue's link-and-clear.
void SetIdleIfNothingQueued(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  if (IsListEmpty(&device->WorkList)) KeSetEvent(&device->WorkerIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&device->WorkListLock, irql);
}

ULONG ReadCommand(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->WorkListLock, &irql);
  const ULONG command = device->WorkerCommand;
  KeReleaseSpinLock(&device->WorkListLock, irql);
  return command;
}

void TransferWorkerRoutine(PVOID context) {
  auto* device = static_cast<DeviceContext*>(context);
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);

  InFlight inFlight;
  inFlight.CurrentTransfer = &device->StagedTransfers[0];
  inFlight.NextTransfer = &device->StagedTransfers[1];
  for (;;) {
    if (inFlight.Current == nullptr) SetIdleIfNothingQueued(device);
    // Released once each time a transfer becomes the worker's, and for each queued request
    // unless one is lined up behind the running transfer (its end wakes the worker then).
    KeWaitForSingleObject(&device->WorkSemaphore, Executive, KernelMode, FALSE, nullptr);
    const ULONG command = ReadCommand(device);
    if (command == WorkerCommandExit) {
      ProcessRequests(device, inFlight, true);
      break;
    }
    if (command == WorkerCommandProcess) {
      KeClearEvent(&device->WorkerIdle);
      ProcessRequests(device, inFlight, false);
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
  device->WorkerHoldsNext = FALSE;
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
  const bool wake = device->WorkerHoldsNext == FALSE;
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
  if (wake) KeReleaseSemaphore(&device->WorkSemaphore, IO_NO_INCREMENT, OneRelease, FALSE);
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
