// USB transport of vorskacap: configuration and pipes, synchronous URB submission, pipe reset,
// port query, the recovered block transfer and the staged bulk transfer of stream data.
#include "functional/transport/usbdi.h"

#include "functional/debuglog.h"
#include "functional/devicecontext.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/usb.h"

namespace {

// The URB header's Length field is a USHORT, so the request sizes are kept in that width.
constexpr USHORT DescriptorRequestSize = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT BulkUrbSize = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr USHORT PipeUrbSize = sizeof(_URB_PIPE_REQUEST);
constexpr LONG AnyValue = -1;  // USBD_ParseConfigurationDescriptorEx: match anything

constexpr const char* SubmitTraceLabel = "Waited";

// StagedTransfer::State. Free: not started or finished. LinedUp: waits behind another (or, once
// that one ended on a stage the worker judges, for a withdraw). Running: a stage is on the bus
// or about to be. Ended: Ended is set and the worker has the transfer. Refused: it ended before
// the bus, with StageStatus.
constexpr ULONG StagedFree = 0;
constexpr ULONG StagedLinedUp = 1;
constexpr ULONG StagedRunning = 2;
constexpr ULONG StagedEnded = 3;
constexpr ULONG StagedRefused = 4;
constexpr const char* StagedTraceLabel = "Staged RW Time Taken";

// The URB union holds every request layout at offset 0.
template <typename Request>
PURB AsUrb(Request* request) {
  return reinterpret_cast<PURB>(request);
}

// How a staged transfer treats a failed stage, by the URB's bus status.
enum class StageErrorClass { PassedOver, Retried, Final };

// After one of these errors the staged loop keeps the bytes that did arrive and goes on to the
// next stage. A failure that moved nothing still counts as an empty stage, which bounds how long
// it can repeat.
constexpr USBD_STATUS PassedOverStatuses[] = {
    USBD_STATUS_CRC,           USBD_STATUS_BTSTUFF,       USBD_STATUS_DATA_TOGGLE_MISMATCH,
    USBD_STATUS_PID_CHECK_FAILURE, USBD_STATUS_UNEXPECTED_PID, USBD_STATUS_DATA_OVERRUN,
    USBD_STATUS_DATA_UNDERRUN, USBD_STATUS_XACT_ERROR,
};
// These errors get the port check, the pause and the limited retry of the staged loop.
constexpr USBD_STATUS RetriedStatuses[] = {
    USBD_STATUS_DEV_NOT_RESPONDING,
    USBD_STATUS_BUFFER_OVERRUN,
};

// N is deduced from the array, so a status added to either table is searched without a count to
// update.
template <size_t N>
bool StatusIn(const USBD_STATUS (&table)[N], USBD_STATUS status) {
  for (USBD_STATUS entry : table)
    if (entry == status) return true;
  return false;
}

// A status in neither table is Final. That includes the preset USBD_STATUS_PENDING, so a request
// that failed without the bus writing a status is not retried.
StageErrorClass ClassifyStageError(USBD_STATUS status) {
  if (StatusIn(PassedOverStatuses, status)) return StageErrorClass::PassedOver;
  if (StatusIn(RetriedStatuses, status)) return StageErrorClass::Retried;
  return StageErrorClass::Final;
}

// Completion routine of every request the transport sends: wakes the waiting caller and keeps
// the packet, which belongs to the caller.
NTSTATUS SignalCaller(PDEVICE_OBJECT, PIRP, PVOID context) {
  // The event lies on the waiter's stack and may be gone once the waiter wakes, so nothing touches
  // it after this call.
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // This status stops the I/O manager from completing the packet further, which lets the caller
  // read IoStatus and then reuse or free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sets the next stack location of `irp` up as an internal device control to the bus driver
// with `argument` (a URB or the port-status output) and the completion routine on `event`.
void PrepareBusRequest(PIRP irp, PDEVICE_OBJECT lower, ULONG controlCode, PVOID argument,
                       PKEVENT event) {
  // Initialised for each request, so a reused packet never waits on a signal left from the request
  // before.
  KeInitializeEvent(event, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = controlCode;
  // Argument1 overlays a different slot of the parameter union than IoControlCode, so the control
  // code set above survives.
  next->Parameters.Others.Argument1 = argument;
  next->DeviceObject = lower;
  irp->UserEvent = event;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  // The three TRUE values ask for the routine on success, error and cancel, so the waiter is woken
  // however the packet ends.
  IoSetCompletionRoutine(irp, SignalCaller, event, TRUE, TRUE, TRUE);
}

// Takes the final status: the call's own unless it pended, then the packet's once the
// completion routine has signalled.
NTSTATUS AwaitBusRequest(PIRP irp, PKEVENT event, NTSTATUS callStatus) {
  // Without STATUS_PENDING the packet has already finished and the call's status is the final one.
  if (callStatus != STATUS_PENDING) return callStatus;
  // No timeout: the event and often the URB belong to the caller's frame, which must not return
  // while the bus driver may still use them. A stalled pipe transfer is ended from another thread
  // through AbortPipe.
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// Makes the shared packet ready for another request to LowerDevice.
void ReinitializeTransferRequest(DeviceContext* device) {
  // Must be the same stack size AllocateTransferObjects gave IoAllocateIrp, because
  // IoInitializeIrp clears that many bytes. It also wipes the old status and completion routine,
  // so PrepareBusRequest has to follow.
  const CCHAR stackSize = device->LowerDevice->StackSize;
  IoInitializeIrp(device->TransferRequest, IoSizeOfIrp(stackSize), stackSize);
}

// The result is in counter ticks and *frequency is ticks per second: 20000 ticks at 10000000 per
// second are 2 ms.
LONGLONG ElapsedSince(const LARGE_INTEGER& start, LONGLONG* frequency) {
  LARGE_INTEGER hz;
  const LARGE_INTEGER now = KeQueryPerformanceCounter(&hz);
  *frequency = hz.QuadPart;
  return now.QuadPart - start.QuadPart;
}

// The configuration path sends its two requests on packets built for the purpose, which the
// I/O manager frees.
NTSTATUS SubmitConfigurationRequest(DeviceContext* device, PURB urb) {
  // Completion of this packet fills iosb and signals the event, so no completion routine is set
  // and the packet is not freed here.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device->LowerDevice,
                                           nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  const NTSTATUS status = IofCallDriver(device->LowerDevice, irp);
  if (status != STATUS_PENDING) return status;
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  // The status comes from iosb because the I/O manager may already have freed the packet.
  return iosb.Status;
}

// Nonpaged, because the bus driver may touch URBs and their buffers at an IRQL where a page fault
// is not allowed.
PVOID AllocateNonPaged(SIZE_T bytes) {
  return ExAllocatePoolWithTag(NonPagedPool, bytes, VorskaPoolTag);
}

// Pairs with AllocateNonPaged by its tag. The block from USBD_CreateConfigurationRequest is not
// one of these and goes back through ExFreePool.
void FreeOwned(PVOID block) { ExFreePoolWithTag(block, VorskaPoolTag); }

// Reads the configuration descriptor into ConfigurationDescriptorBuffer; *received is what
// the last read returned and *size the buffer's size.
NTSTATUS ReadConfigurationDescriptor(DeviceContext* device, ULONG* received, ULONG* size) {
  // Reads with a first buffer size, then again with the descriptor's own wTotalLength if that is
  // larger. STATUS_SUCCESS means only that a buffer was there to read into; ConfigureDevice judges
  // the received bytes.
  PURB request = static_cast<PURB>(AllocateNonPaged(DescriptorRequestSize));
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG bufferSize = ConfigurationReadSize;
  for (;;) {
    auto* buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateNonPaged(bufferSize));
    if (buffer == nullptr) {
      FreeOwned(request);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The context owns the buffer from here on, so the later exits leave it for FreeConfiguration.
    device->ConfigurationDescriptorBuffer = buffer;
    RtlZeroMemory(request, DescriptorRequestSize);
    UsbBuildGetDescriptorRequest(request, DescriptorRequestSize, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, bufferSize, nullptr);
    // The request's own status is not consulted: what counts is what arrived.
    SubmitConfigurationRequest(device, request);
    ULONG got = request->UrbControlDescriptorRequest.TransferBufferLength;
    // Clamped so that later checks against this count cannot reach past the buffer.
    if (got > bufferSize) got = bufferSize;
    *received = got;
    *size = bufferSize;
    // wTotalLength may be read only once a whole descriptor header has arrived.
    if (got < sizeof(USB_CONFIGURATION_DESCRIPTOR)) break;
    const ULONG total = buffer->wTotalLength;
    // Each repeat needs a total above the current size, so the buffer grows every time and the
    // 16-bit total bounds the loop. A 255-byte buffer and a total of 300 would lead to a second
    // read of 300 bytes.
    if (total <= bufferSize) break;
    FreeOwned(buffer);
    // Cleared before the next allocation, so a failure there does not leave FreeConfiguration a
    // freed pointer.
    device->ConfigurationDescriptorBuffer = nullptr;
    bufferSize = total;
  }
  FreeOwned(request);
  return STATUS_SUCCESS;
}

// Sleeps the thread, so it must be called below DISPATCH_LEVEL.
void PauseBeforeRetry() {
  LARGE_INTEGER pause;
  pause.QuadPart = TransferRetryPause;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

// True when the port still holds the box; otherwise DeviceFailed is set.
bool PortStillConnected(DeviceContext* device) {
  ULONG port = 0;
  const NTSTATUS status = GetPortStatus(device, &port);
  if (!NT_ERROR(status) && (port & USBD_PORT_CONNECTED) != 0) return true;
  VSK_ERROR("port status %08X (0x%X): the box is gone, device failed", status, port);
  SetDeviceFlags(device, DeviceFailed);
  return false;
}

const char* PipeName(DeviceContext* device, USBD_PIPE_HANDLE pipe) {
  return pipe == device->BulkInPipe ? "bulk in" : pipe == device->BulkOutPipe ? "bulk out" : "pipe";
}

NTSTATUS BlockTransferEntered(DeviceContext* device);
void SendStages(StagedTransfer* transfer);

}  // namespace

// ---- configuration -------------------------------------------------------------------------

NTSTATUS ConfigureDevice(DeviceContext* device) {
  // On failure, whatever was already stored in the context stays there for FreeConfiguration to
  // release.
  ULONG received = 0;
  ULONG size = 0;
  NTSTATUS status = ReadConfigurationDescriptor(device, &received, &size);
  if (status != STATUS_SUCCESS) return status;

  // Never select on bytes the box did not send: an empty or short answer, or one shorter than
  // the total length it gives, ends the configuration here.
  PUSB_CONFIGURATION_DESCRIPTOR config = device->ConfigurationDescriptorBuffer;
  // The received count is tested first, so wTotalLength is not read from bytes that never came.
  // The middle test catches a total such as 4, which 9 received bytes would otherwise satisfy.
  if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || received < config->wTotalLength)
    return STATUS_DEVICE_DATA_ERROR;

  USHORT requestSize = 0;
  PURB select = USBD_CreateConfigurationRequest(config, &requestSize);
  if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The wildcards match any interface, and the result serves only as proof that the descriptor
  // contains one.
  if (USBD_ParseConfigurationDescriptorEx(config, config, AnyValue, AnyValue, AnyValue, AnyValue,
                                          AnyValue) == nullptr) {
    ExFreePool(select);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  USBD_INTERFACE_INFORMATION& requested = select->UrbSelectConfiguration.Interface;
  // The limits go in before the request is sent, because the bus driver reads them while it opens
  // the pipes.
  for (ULONG i = 0; i < requested.NumberOfPipes; ++i)
    requested.Pipes[i].MaximumTransferSize = PipeMaximumTransferSize;
  UsbBuildSelectConfigurationRequest(select, requestSize, config);
  status = SubmitConfigurationRequest(device, select);
  device->ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
  if (NT_ERROR(status)) {
    ExFreePool(select);
    return status;
  }

  const USBD_INTERFACE_INFORMATION& selected = select->UrbSelectConfiguration.Interface;
  // The interface information ends in a variable number of pipes, so its own Length gives the size
  // to copy. The copy is needed because the select URB is freed below.
  auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateNonPaged(selected.Length));
  if (info == nullptr) {
    ExFreePool(select);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(info, &selected, selected.Length);
  device->InterfaceInfo = info;

  // SetEncoderSettings picks its bit rate range by this flag, so stored settings must be loaded
  // after it is decided.
  device->HighSpeedBus = 0;
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
    const USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
    // One pipe above the full-speed packet size is enough to mark the bus as high speed.
    if (pipe.MaximumPacketSize > FullSpeedMaxPacketSize) device->HighSpeedBus = 1;
    // The top address bit gives the direction: 0x82 is an IN pipe, 0x02 an OUT pipe. With several
    // pipes in one direction the last one is kept.
    if (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)
      device->BulkInPipe = pipe.PipeHandle;
    else
      device->BulkOutPipe = pipe.PipeHandle;
  }
  ExFreePool(select);
  return status;
}

void FreeConfiguration(DeviceContext* device) {
  // Each pointer is tested and then cleared, so this works after a partly failed ConfigureDevice
  // and can be repeated.
  if (device->InterfaceInfo != nullptr) FreeOwned(device->InterfaceInfo);
  device->InterfaceInfo = nullptr;
  if (device->ConfigurationDescriptorBuffer != nullptr)
    FreeOwned(device->ConfigurationDescriptorBuffer);
  device->ConfigurationDescriptorBuffer = nullptr;
}

// ---- transfer objects ------------------------------------------------------------------------

NTSTATUS AllocateTransferObjects(DeviceContext* device) {
  KeInitializeSpinLock(&device->TransferObjectLock);
  KeInitializeEvent(&device->TransferObjectsIdle, NotificationEvent, FALSE);
  device->TransferObjectUsers = 0;
  device->TransferObjectsClosed = FALSE;
  device->TransferRequest = IoAllocateIrp(device->LowerDevice->StackSize, FALSE);
  if (device->TransferRequest == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  device->BulkUrb = static_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(AllocateNonPaged(BulkUrbSize));
  if (device->BulkUrb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(device->BulkUrb, BulkUrbSize);
  device->PipeUrb = static_cast<_URB_PIPE_REQUEST*>(AllocateNonPaged(PipeUrbSize));
  if (device->PipeUrb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(device->PipeUrb, PipeUrbSize);
  KeInitializeSpinLock(&device->StagedChainLock);
  device->StagedChainClosed = FALSE;
  for (StagedTransfer& transfer : device->StagedTransfers) {
    transfer.Device = device;
    transfer.State = StagedFree;
    transfer.Next = nullptr;
    KeInitializeEvent(&transfer.Ended, NotificationEvent, FALSE);
    transfer.Request = IoAllocateIrp(device->LowerDevice->StackSize, FALSE);
    if (transfer.Request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    transfer.Urb = static_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(AllocateNonPaged(BulkUrbSize));
    if (transfer.Urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

bool EnterTransferObjects(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->TransferObjectLock, &irql);
  // The test and the count share one lock hold, so the teardown either sees this user or has
  // already shut it out. Entries may nest: a transfer calls ResetPipe and GetPortStatus while
  // inside, and each needs its own leave.
  const bool open = device->TransferObjectsClosed == FALSE;
  if (open) ++device->TransferObjectUsers;
  KeReleaseSpinLock(&device->TransferObjectLock, irql);
  return open;
}

void LeaveTransferObjects(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->TransferObjectLock, &irql);
  // The count drops on every leave, but the event is due only after the close. With a pipe reset
  // nested in a transfer, the inner leave takes 2 to 1 and the outer one takes 1 to 0 and signals.
  const bool last = --device->TransferObjectUsers == 0 && device->TransferObjectsClosed != FALSE;
  // Set under the lock: the teardown may free the event's DeviceContext once it sees it.
  if (last) KeSetEvent(&device->TransferObjectsIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&device->TransferObjectLock, irql);
}

void FreeTransferObjects(DeviceContext* device) {
  // A stream thread may be in a microcode download or a pipe reset right now: from here on
  // nobody new gets in, and whoever is in finishes (or has its stalled transfer aborted).
  KIRQL irql;
  KeAcquireSpinLock(&device->TransferObjectLock, &irql);
  device->TransferObjectsClosed = TRUE;
  const bool inUse = device->TransferObjectUsers != 0;
  KeReleaseSpinLock(&device->TransferObjectLock, irql);
  if (inUse) WaitEndingStalledTransfers(device, &device->TransferObjectsIdle, TransferStallBound);
  KeAcquireSpinLock(&device->TransferObjectLock, &irql);
  KeReleaseSpinLock(&device->TransferObjectLock, irql);

  if (device->BulkUrb != nullptr) FreeOwned(device->BulkUrb);
  device->BulkUrb = nullptr;
  if (device->PipeUrb != nullptr) FreeOwned(device->PipeUrb);
  device->PipeUrb = nullptr;
  if (device->TransferRequest != nullptr) IoFreeIrp(device->TransferRequest);
  device->TransferRequest = nullptr;
  for (StagedTransfer& transfer : device->StagedTransfers) {
    if (transfer.Urb != nullptr) FreeOwned(transfer.Urb);
    transfer.Urb = nullptr;
    if (transfer.Request != nullptr) IoFreeIrp(transfer.Request);
    transfer.Request = nullptr;
  }
}

// ---- requests --------------------------------------------------------------------------------

NTSTATUS SubmitUrb(DeviceContext* device, PURB urb) {
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  // Each call has its own packet, so this can run while TransferRequest is out with the bus
  // driver; AbortPipe depends on that.
  PIRP irp = IoAllocateIrp(device->LowerDevice->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const LARGE_INTEGER start = KeQueryPerformanceCounter(nullptr);

  KEVENT event;
  PrepareBusRequest(irp, device->LowerDevice, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, &event);
  const NTSTATUS status = AwaitBusRequest(irp, &event, IofCallDriver(device->LowerDevice, irp));
  if (NT_ERROR(status)) {
    LONGLONG frequency = 0;
    const LONGLONG elapsed = ElapsedSince(start, &frequency);
    TimingTrace(SubmitTraceLabel, elapsed, frequency);
  }
  // The packet is still ours to free because SignalCaller stopped its completion.
  IoFreeIrp(irp);
  return status;
}

NTSTATUS ResetPipe(DeviceContext* device, USBD_PIPE_HANDLE pipe) {
  if (!EnterTransferObjects(device)) return STATUS_INVALID_DEVICE_STATE;
  if (device->PipeUrb == nullptr) {
    LeaveTransferObjects(device);
    return STATUS_INVALID_DEVICE_STATE;
  }
  _URB_PIPE_REQUEST& request = *device->PipeUrb;
  RtlZeroMemory(&request, PipeUrbSize);
  request.Hdr.Length = PipeUrbSize;
  request.Hdr.Function = URB_FUNCTION_RESET_PIPE;
  request.PipeHandle = pipe;
  const NTSTATUS status = SubmitUrb(device, AsUrb(device->PipeUrb));
  LeaveTransferObjects(device);
  VSK_WARN("%s: pipe reset %08X", PipeName(device, pipe), status);
  return status;
}

NTSTATUS AbortPipe(DeviceContext* device, USBD_PIPE_HANDLE pipe) {
  if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
  // Its own URB: the pipe URB may be in use by the thread whose transfer this ends.
  _URB_PIPE_REQUEST request;
  RtlZeroMemory(&request, PipeUrbSize);
  request.Hdr.Length = PipeUrbSize;
  request.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  request.PipeHandle = pipe;
  const NTSTATUS status = SubmitUrb(device, AsUrb(&request));
  VSK_WARN("%s: pipe abort %08X", PipeName(device, pipe), status);
  return status;
}

ULONG WaitEndingStalledTransfers(DeviceContext* device, PKEVENT event, LONGLONG bound) {
  ULONG aborts = 0;
  for (;;) {
    LARGE_INTEGER wait;
    wait.QuadPart = bound;
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS)
      return aborts;
    (void)AbortPipe(device, device->BulkInPipe);
    (void)AbortPipe(device, device->BulkOutPipe);
    ++aborts;
  }
}

NTSTATUS GetPortStatus(DeviceContext* device, PULONG portStatus) {
  *portStatus = 0;
  if (!EnterTransferObjects(device)) return STATUS_INVALID_DEVICE_STATE;
  if (device->TransferRequest == nullptr) {
    LeaveTransferObjects(device);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Overwrites whatever the shared packet held, so no other request may be outstanding on it.
  ReinitializeTransferRequest(device);
  KEVENT event;
  // The bus driver writes the port bits straight through this pointer, which stays valid because
  // the call waits for completion.
  PrepareBusRequest(device->TransferRequest, device->LowerDevice,
                    IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus, &event);
  const NTSTATUS status = AwaitBusRequest(device->TransferRequest, &event,
                                          IofCallDriver(device->LowerDevice, device->TransferRequest));
  LeaveTransferObjects(device);
  return status;
}

NTSTATUS BlockTransfer(DeviceContext* device) {
  // The caller fills BulkUrb and RecoveryPipe beforehand. On return the URB's buffer and length
  // describe the last attempt alone, because a retry advances both.
  if (!EnterTransferObjects(device)) return STATUS_INVALID_DEVICE_STATE;
  const NTSTATUS status = device->TransferRequest == nullptr || device->BulkUrb == nullptr
                              ? STATUS_INVALID_DEVICE_STATE
                              : BlockTransferEntered(device);
  LeaveTransferObjects(device);
  return status;
}

namespace {

NTSTATUS BlockTransferEntered(DeviceContext* device) {
  _URB_BULK_OR_INTERRUPT_TRANSFER& urb = *device->BulkUrb;
  ULONG remaining = urb.TransferBufferLength;
  ULONG attempts = 0;
  const LARGE_INTEGER start = KeQueryPerformanceCounter(nullptr);

  NTSTATUS status;
  for (;;) {
    // Preset on every attempt, so a status the bus never wrote cannot pass for the last one's.
    urb.Hdr.Status = USBD_STATUS_PENDING;
    ReinitializeTransferRequest(device);
    KEVENT event;
    PrepareBusRequest(device->TransferRequest, device->LowerDevice, IOCTL_INTERNAL_USB_SUBMIT_URB,
                      AsUrb(device->BulkUrb), &event);
    const KIRQL oldIrql = KfRaiseIrql(DISPATCH_LEVEL);
    const NTSTATUS callStatus = IofCallDriver(device->LowerDevice, device->TransferRequest);
    KfLowerIrql(oldIrql);
    status = AwaitBusRequest(device->TransferRequest, &event, callStatus);
    if (!NT_ERROR(status)) break;
    VSK_WARN("block transfer: %s failed %08X (USBD %08X), attempt %u", PipeName(device, urb.PipeHandle),
             status, urb.Hdr.Status, attempts + 1);

    ResetPipe(device, device->RecoveryPipe);
    SetDeviceFlags(device, TransferHalted);
    if (urb.Hdr.Status != USBD_STATUS_DEV_NOT_RESPONDING) break;
    if (!PortStillConnected(device)) break;
    if (++attempts >= TransferRetryLimit) break;

    // Resume with what the failed attempt left over.
    ULONG moved = urb.TransferBufferLength;
    if (moved > remaining) moved = remaining;
    remaining -= moved;
    urb.TransferBuffer = static_cast<UCHAR*>(urb.TransferBuffer) + moved;
    urb.TransferBufferLength = remaining;
    ClearDeviceFlags(device, TransferHalted);
    PauseBeforeRetry();
  }

  LONGLONG frequency = 0;
  const LONGLONG elapsed = ElapsedSince(start, &frequency);
  TimingTrace(SubmitTraceLabel, elapsed, frequency);
  return status;
}

// The staged transfer's stages. The one who sends a stage and its completion both count the
// Handoff down; whichever comes second looks at the stage and sends the next, so a stage that
// completes on the sender's thread is followed in a loop there (no recursion) and one that
// completes on the bus's thread is followed from its completion, without a wake of the worker.

StagedTransfer* StageDone(StagedTransfer* transfer);
StagedTransfer* EndClean(StagedTransfer* transfer);

NTSTATUS StageEnded(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* transfer = static_cast<StagedTransfer*>(context);
  if (InterlockedDecrement(&transfer->Handoff) == 0) SendStages(StageDone(transfer));
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the next stage of `transfer` (from Moved, at most StageSize), and on while stages end
// at once with all they asked for.
void SendStages(StagedTransfer* transfer) {
  while (transfer != nullptr) {
    DeviceContext* device = transfer->Device;
    PIRP irp = transfer->Request;
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = *transfer->Urb;
    const ULONG left = transfer->Length - transfer->Moved;
    transfer->Stage = left < StageSize ? left : StageSize;
    const CCHAR stackSize = device->LowerDevice->StackSize;
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    RtlZeroMemory(&urb, BulkUrbSize);
    urb.Hdr.Length = BulkUrbSize;
    urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.Hdr.Status = USBD_STATUS_PENDING;
    urb.PipeHandle = transfer->Pipe;
    urb.TransferFlags = transfer->TransferFlags;
    urb.TransferBufferLength = transfer->Stage;
    urb.TransferBuffer = transfer->Buffer + transfer->Moved;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = AsUrb(transfer->Urb);
    next->DeviceObject = device->LowerDevice;
    IoSetCompletionRoutine(irp, StageEnded, transfer, TRUE, TRUE, TRUE);
    // A stage is never cancelled through its packet: a stream stop waits for it instead.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    InterlockedExchange(&transfer->Handoff, 2);
    (void)IofCallDriver(device->LowerDevice, irp);  // the status is the packet's, at completion
    if (InterlockedDecrement(&transfer->Handoff) != 0) return;
    transfer = StageDone(transfer);
  }
}

// Looks at the stage that just ended: returns the transfer whose next stage is to go out (this
// one, or the one lined up behind it once this one moved every byte), or nullptr once the
// transfer is the worker's (every byte moved, or a stage to judge).
StagedTransfer* StageDone(StagedTransfer* transfer) {
  const NTSTATUS status = transfer->Request->IoStatus.Status;
  ULONG stageMoved = transfer->Urb->TransferBufferLength;
  if (stageMoved > transfer->Stage) stageMoved = transfer->Stage;
  transfer->StageStatus = status;
  transfer->StageMoved = stageMoved;
  const bool clean = NT_SUCCESS(status) && stageMoved == transfer->Stage;
  if (clean) {
    ++transfer->CleanStages;
    transfer->Moved += stageMoved;
    if (transfer->Moved < transfer->Length) return transfer;
  }
  if (clean && transfer->Owner.CleanEnd != nullptr) return EndClean(transfer);
  DeviceContext* device = transfer->Device;
  KIRQL irql;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  StagedTransfer* next = clean ? transfer->Next : nullptr;
  if (next != nullptr) next->State = StagedRunning;
  // One that ended on a stage to judge leaves the one behind it waiting for a withdraw.
  transfer->Next = nullptr;
  transfer->State = StagedEnded;
  KeReleaseSpinLock(&device->StagedChainLock, irql);
  // The signal first: who wakes by it finishes the transfer, which waits for Ended. Ended is the
  // last touch: the worker may start the transfer again, or exit, once it is set.
  if (transfer->Owner.EndedSignal != nullptr)
    KeReleaseSemaphore(transfer->Owner.EndedSignal, IO_NO_INCREMENT, 1, FALSE);
  KeSetEvent(&transfer->Ended, IO_NO_INCREMENT, FALSE);
  return next;
}

// A transfer that moved every byte clean, to its owner's CleanEnd: freed first (the owner may
// start it again at once, so nothing here touches it after the call), then the one lined up
// behind it goes out if the owner lets it and nobody closed the chain meanwhile.
StagedTransfer* EndClean(StagedTransfer* transfer) {
  DeviceContext* device = transfer->Device;
  const StagedOwner owner = transfer->Owner;
  const ULONG moved = transfer->Moved;
  const bool entered = transfer->Entered != FALSE;
  LONGLONG frequency = 0;
  const LONGLONG elapsed = ElapsedSince(transfer->Started, &frequency);
  TimingTrace(StagedTraceLabel, elapsed, frequency);
  transfer->Entered = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  StagedTransfer* next = transfer->Next;
  transfer->Next = nullptr;
  transfer->State = StagedFree;
  KeReleaseSpinLock(&device->StagedChainLock, irql);
  if (entered) LeaveTransferObjects(device);
  const BOOLEAN goOn = owner.CleanEnd(transfer, moved, next, owner.Context);
  if (next == nullptr || goOn == FALSE) return nullptr;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  const bool start = next->State == StagedLinedUp && device->StagedChainClosed == FALSE;
  if (start) next->State = StagedRunning;
  KeReleaseSpinLock(&device->StagedChainLock, irql);
  return start ? next : nullptr;
}

// Sends the transfer on from Moved after the worker judged a stage, and waits until it is the
// worker's again.
void ResumeStages(DeviceContext* device, StagedTransfer* transfer) {
  KeClearEvent(&transfer->Ended);
  KIRQL irql;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  transfer->State = StagedRunning;
  KeReleaseSpinLock(&device->StagedChainLock, irql);
  SendStages(transfer);
  KeWaitForSingleObject(&transfer->Ended, Executive, KernelMode, FALSE, nullptr);
}

void RefuseStagedTransfer(StagedTransfer* transfer, NTSTATUS status) {
  transfer->StageStatus = status;
  if (transfer->Device == nullptr) {  // the transfer objects never were: nobody else looks
    transfer->State = StagedRefused;
  } else {
    KIRQL irql;
    KeAcquireSpinLock(&transfer->Device->StagedChainLock, &irql);
    transfer->State = StagedRefused;
    KeReleaseSpinLock(&transfer->Device->StagedChainLock, irql);
  }
  if (transfer->Owner.EndedSignal != nullptr)
    KeReleaseSemaphore(transfer->Owner.EndedSignal, IO_NO_INCREMENT, 1, FALSE);
  KeSetEvent(&transfer->Ended, IO_NO_INCREMENT, FALSE);
}

// Fills in a free transfer for a start or a line-up.
void PrepareStagedTransfer(StagedTransfer* transfer, USBD_PIPE_HANDLE pipe, ULONG length,
                           ULONG transferFlags, PVOID buffer, const StagedOwner* owner) {
  transfer->Started = KeQueryPerformanceCounter(nullptr);
  transfer->Owner = owner != nullptr ? *owner : StagedOwner{};
  KeClearEvent(&transfer->Ended);
  transfer->Pipe = pipe;
  transfer->TransferFlags = transferFlags;
  transfer->Buffer = static_cast<UCHAR*>(buffer);
  transfer->Length = length;
  transfer->Moved = 0;
  transfer->Stage = 0;
  transfer->StageMoved = 0;
  transfer->StageStatus = STATUS_SUCCESS;
  transfer->CleanStages = 0;
  transfer->Next = nullptr;
  transfer->Entered = FALSE;
}

}  // namespace

void StartStagedTransfer(DeviceContext* device, StagedTransfer* transfer, USBD_PIPE_HANDLE pipe,
                         ULONG length, ULONG transferFlags, PVOID buffer, const StagedOwner* owner) {
  PrepareStagedTransfer(transfer, pipe, length, transferFlags, buffer, owner);
  if (length == 0) return RefuseStagedTransfer(transfer, STATUS_SUCCESS);
  if (buffer == nullptr) return RefuseStagedTransfer(transfer, STATUS_INSUFFICIENT_RESOURCES);
  // The objects are looked at only inside the entry: the teardown forgets them under its close.
  if (!EnterTransferObjects(device)) return RefuseStagedTransfer(transfer, STATUS_INVALID_DEVICE_STATE);
  transfer->Entered = TRUE;
  if (transfer->Request == nullptr || transfer->Urb == nullptr)
    return RefuseStagedTransfer(transfer, STATUS_INVALID_DEVICE_STATE);
  KIRQL irql;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  transfer->State = StagedRunning;
  KeReleaseSpinLock(&device->StagedChainLock, irql);
  SendStages(transfer);
}

bool LineUpStagedTransfer(DeviceContext* device, StagedTransfer* transfer, USBD_PIPE_HANDLE pipe,
                          ULONG length, ULONG transferFlags, PVOID buffer, StagedTransfer* after,
                          const StagedOwner* owner) {
  if (length == 0 || buffer == nullptr || after == nullptr) return false;
  if (!EnterTransferObjects(device)) return false;
  bool linked = false;
  if (transfer->Request != nullptr && transfer->Urb != nullptr) {
    PrepareStagedTransfer(transfer, pipe, length, transferFlags, buffer, owner);
    KIRQL irql;
    KeAcquireSpinLock(&device->StagedChainLock, &irql);
    linked = device->StagedChainClosed == FALSE && after->Next == nullptr &&
             (after->State == StagedRunning || after->State == StagedLinedUp);
    if (linked) {
      transfer->Entered = TRUE;
      transfer->State = StagedLinedUp;
      after->Next = transfer;
    }
    KeReleaseSpinLock(&device->StagedChainLock, irql);
  }
  if (!linked) LeaveTransferObjects(device);
  return linked;
}

void CloseStagedChain(DeviceContext* device) {
  KIRQL irql;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  device->StagedChainClosed = TRUE;
  for (StagedTransfer& transfer : device->StagedTransfers)
    if (transfer.Next != nullptr && transfer.Next->State == StagedLinedUp) transfer.Next = nullptr;
  KeReleaseSpinLock(&device->StagedChainLock, irql);
}

bool StagedTransferEnded(StagedTransfer* transfer) {
  // The state, not Ended: the end's signal comes before Ended is set.
  KIRQL irql;
  KeAcquireSpinLock(&transfer->Device->StagedChainLock, &irql);
  const bool ended = transfer->State == StagedEnded || transfer->State == StagedRefused;
  KeReleaseSpinLock(&transfer->Device->StagedChainLock, irql);
  return ended;
}

bool WithdrawStagedTransfer(DeviceContext* device, StagedTransfer* transfer) {
  KIRQL irql;
  KeAcquireSpinLock(&device->StagedChainLock, &irql);
  const bool waiting = transfer->State == StagedLinedUp;
  if (waiting) {
    for (StagedTransfer& other : device->StagedTransfers)
      if (other.Next == transfer) other.Next = nullptr;
    transfer->State = StagedFree;
  }
  KeReleaseSpinLock(&device->StagedChainLock, irql);
  if (waiting && transfer->Entered) LeaveTransferObjects(device);
  return waiting;
}

NTSTATUS FinishStagedTransfer(DeviceContext* device, StagedTransfer* transfer, PULONG moved) {
  KeWaitForSingleObject(&transfer->Ended, Executive, KernelMode, FALSE, nullptr);
  // From here on its stages end at Ended, for the judging below.
  transfer->Owner.CleanEnd = nullptr;
  NTSTATUS status = transfer->StageStatus;
  ULONG total = 0;
  if (transfer->State != StagedRefused) {
    const ULONG length = transfer->Length;
    ULONG retries = 0;
    ULONG empties = 0;
    ULONG cleanSeen = 0;
    // Every stage that moved all it asked for was followed on by itself; the rest are judged
    // here, one at a time, in the order they ended.
    for (;;) {
      if (transfer->CleanStages != cleanSeen) {  // a good stage since the last one judged
        cleanSeen = transfer->CleanStages;
        retries = 0;
        empties = 0;
      }
      total = transfer->Moved;
      status = transfer->StageStatus;
      if (total >= length) break;
      const ULONG stageMoved = transfer->StageMoved;
      bool resumed = false;
      if (NT_ERROR(status)) {
        VSK_WARN("bulk stage: %s failed %08X (USBD %08X) after %u of %u bytes",
                 PipeName(device, transfer->Pipe), status, transfer->Urb->Hdr.Status,
                 total + stageMoved, length);
        ResetPipe(device, transfer->Pipe);
        const StageErrorClass errorClass = ClassifyStageError(transfer->Urb->Hdr.Status);
        if (errorClass == StageErrorClass::Retried) {
          SetDeviceFlags(device, TransferHalted);
          if (!PortStillConnected(device) || ++retries >= TransferRetryLimit) break;
          ClearDeviceFlags(device, TransferHalted);
          status = STATUS_SUCCESS;
          PauseBeforeRetry();
          // A retried stage resumes where it stopped and does not count as empty.
          total += stageMoved;
          if (total >= length) break;
          resumed = true;
        } else if (errorClass == StageErrorClass::PassedOver) {
          status = STATUS_SUCCESS;
        } else {
          SetDeviceFlags(device, TransferHalted);
          retries = 0;
        }
      } else {
        retries = 0;
      }
      if (!resumed) {
        if (stageMoved != 0) {
          empties = 0;
        } else if (++empties >= EmptyStageLimit) {
          VSK_ERROR("bulk stage: %s empty %u times, transfer halted", PipeName(device, transfer->Pipe),
                    empties);
          SetDeviceFlags(device, TransferHalted);
          break;
        }
        total += stageMoved;
        if (total >= length || !NT_SUCCESS(status)) break;
      }
      transfer->Moved = total;
      ResumeStages(device, transfer);
    }
  }
  *moved = total;
  LONGLONG frequency = 0;
  const LONGLONG elapsed = ElapsedSince(transfer->Started, &frequency);
  TimingTrace(StagedTraceLabel, elapsed, frequency);
  transfer->State = StagedFree;
  if (transfer->Entered) LeaveTransferObjects(device);
  transfer->Entered = FALSE;
  return status;
}

NTSTATUS StagedBulkTransfer(DeviceContext* device, USBD_PIPE_HANDLE pipe, ULONG length,
                            PULONG moved, ULONG transferFlags, PVOID buffer) {
  StagedTransfer* transfer = &device->StagedTransfers[0];
  StartStagedTransfer(device, transfer, pipe, length, transferFlags, buffer, nullptr);
  return FinishStagedTransfer(device, transfer, moved);
}

void TimingTrace(const char*, LONGLONG, LONGLONG) {}
