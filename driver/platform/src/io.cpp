// The I/O manager: requests (allocation, sending, completion with completion routines,
// cancellation), driver and device objects, device stacks and the object namespace.
#include <map>
#include <mutex>
#include <new>

#include "kernel_internal.h"
#include "platform/io.h"

// The I/O manager's record of a device object.
struct DEVOBJ_EXTENSION {
  // Back pointer to the device object, whose DeviceObjectExtension points here. The two are
  // allocated separately in IoCreateDevice and released together in FreeDevice.
  PDEVICE_OBJECT DeviceObject = nullptr;
  PDEVICE_OBJECT AttachedTo = nullptr;  // the device directly below
  // Spelling given at creation, empty for an unnamed device. IoDeleteDevice derives the namespace
  // key from it again, so changing it while the device is registered would leave a stale entry in
  // DeviceNames.
  std::u16string Name;
  // Set under the I/O mutex by IoDeleteDevice. If references remain at that moment, the object
  // lives on until DeviceDereference brings the count to zero and frees it.
  bool Deleted = false;
  // Last value passed to PoSetPowerState for the device power type, zero before the first call. It
  // is a record and does not change how requests are sent.
  POWER_STATE DevicePower{};
  POWER_STATE SystemPower{};
};

namespace {

constexpr ULONG kIrpTag = MakePoolTag("Irp ");
constexpr ULONG kDeviceTag = MakePoolTag("Devi");
constexpr ULONG kDriverTag = MakePoolTag("Drvr");
// Marks a request whose private record has been set up. IoInitializeIrp uses it to tell raw caller
// memory from a known request, and IoFreeIrp refuses a request without it.
constexpr ULONG kIrpMagic = 0x50524956;  // "VIRP"
constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_IRP = 6;
constexpr UCHAR kFreedIrpFill = 0xDD;
constexpr SIZE_T kExtensionAlignment = 16;

// Active: a driver owns it and may complete it. Returned: its creator has it back (the walk
// reached the top, or the creator's own routine took it back); completing it again is a fault.
enum IrpState : LONG { kIrpActive = 1, kIrpCompleting = 2, kIrpReturned = 3, kIrpFreed = 4 };
enum IrpOrigin : ULONG {
  kOriginCaller = 0,     // memory of the caller, initialised with IoInitializeIrp
  kOriginAllocated = 1,  // IoAllocateIrp: its owner frees it
  kOriginBuilt = 2,      // IoBuildDeviceIoControlRequest: the I/O manager frees it
};

struct IoState {
  // A std::mutex cannot be locked again by the thread that holds it, so helpers called under it,
  // such as DeviceReference, must not take it themselves.
  std::mutex Mutex;  // device lists, attachments, the namespace
  std::map<std::u16string, PDEVICE_OBJECT> DeviceNames;  // keys upper-cased
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> Links;  // key -> (link, target)
  // Counts every misuse reported by ReportDoubleCompletion: a second completion, a send in the
  // wrong state, and a completion routine that lost the request but let the walk go on.
  std::atomic<ULONG> DoubleCompletions{0};
  // Requests made by AllocateIrp and not yet released. Requests in caller memory are not counted,
  // because IoInitializeIrp does not touch this number.
  std::atomic<ULONG> LiveIrps{0};
  // Devices whose memory still exists. A deleted device that is held by references stays in the
  // count until FreeDevice runs.
  std::atomic<ULONG> LiveDevices{0};
  std::atomic<ULONG> StartNextPowerIrps{0};
  std::atomic<UCHAR> WdmMajor{1};
  std::atomic<UCHAR> WdmMinor{0x30};
  // One lock for the cancellation of all requests. IoCancelIrp enters a cancel routine with it
  // held, and the routine has to release it.
  KSPIN_LOCK CancelLock = 0;
};

IoState& Io() {
  // Built on first use, which the language makes thread-safe. As it is never destroyed, calls made
  // while static objects are being torn down still find it.
  static IoState* state = new IoState;  // never destroyed
  return *state;
}

std::u16string NameKey(const std::u16string& name) {
  std::u16string key = name;
  for (WCHAR& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
  return key;
}

// Length counts bytes, so a Length of 10 gives 5 characters. No terminator is needed, and a null
// string or buffer gives an empty name, which callers treat as unnamed.
std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return std::u16string();
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The stack locations follow the request header directly in memory. Location n, counted from 1, is
// at base + n - 1.
PIO_STACK_LOCATION StackBase(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

std::atomic_ref<LONG> StateOf(PIRP irp) { return AtomicLong(irp->IoManagerPrivate.State); }

void ReportDoubleCompletion(PIRP irp, const char* what) {
  Io().DoubleCompletions.fetch_add(1);
  ReportPlatformFault("request %p %s", static_cast<void*>(irp), what);
}

// Clears the request except the I/O manager's own record and sets up `stackSize` locations.
void ResetIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  auto* bytes = reinterpret_cast<UCHAR*>(irp);
  // The private record is stepped over because it holds what must survive a reset: the origin, the
  // allocated stack size and the state. Clearing it would make an allocated request look like
  // caller memory.
  const SIZE_T privateStart = offsetof(IRP, IoManagerPrivate);
  const SIZE_T privateEnd = privateStart + sizeof(IRP_PLATFORM_STATE);
  std::memset(bytes, 0, privateStart);
  if (packetSize > privateEnd) std::memset(bytes + privateEnd, 0, packetSize - privateEnd);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // A fresh request stands one above its top location, which belongs to no driver. With 3
  // locations CurrentLocation is 4 and the pointer is base + 3, one past the end; the first send
  // moves them to 3 and base + 2. The two values must always move together.
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + stackSize;
  InitializeListHead(&irp->ThreadListEntry);
}

// Shared by IoAllocateIrp and IoBuildDeviceIoControlRequest. The origin stored here later decides
// who frees the request when its completion reaches the top.
PIRP AllocateIrp(CCHAR stackSize, IrpOrigin origin) {
  if (stackSize < 1) {
    ReportPlatformFault("IoAllocateIrp with stack size %d", stackSize);
    return nullptr;
  }
  const USHORT size = IoSizeOfIrp(stackSize);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
  if (irp == nullptr) return nullptr;
  // Must be written in full here, since ResetIrp leaves this record alone and the pool memory is
  // not assumed to be cleared.
  irp->IoManagerPrivate = IRP_PLATFORM_STATE{kIrpMagic, kIrpActive, origin, stackSize, nullptr, 0};
  ResetIrp(irp, size, stackSize);
  Io().LiveIrps.fetch_add(1);
  return irp;
}

void ReleaseIrp(PIRP irp) {
  // The record is saved across the fill and put back, so that a late completion or a second free
  // finds the state kIrpFreed instead of fill bytes. PoolFreeDeferred keeps the memory readable
  // for that check.
  const IRP_PLATFORM_STATE keep = irp->IoManagerPrivate;
  std::memset(irp, kFreedIrpFill, IoSizeOfIrp(keep.AllocatedStackSize));
  irp->IoManagerPrivate = keep;
  StateOf(irp).store(kIrpFreed);
  Io().LiveIrps.fetch_sub(1);
  PoolFreeDeferred(irp, kIrpTag);
}

// The walk reached the top: finish the request as its origin asks.
void FinishAtTop(PIRP irp) {
  IRP_PLATFORM_STATE& own = irp->IoManagerPrivate;
  if (own.Origin == kOriginBuilt) {
    // Output is copied back for success and warning statuses alike; only error statuses suppress
    // it. The copy happens here because drivers wrote to the system buffer, not to the caller's.
    if (own.BufferedOutput != nullptr && !NT_ERROR(irp->IoStatus.Status)) {
      SIZE_T bytes = irp->IoStatus.Information;
      // Information is set by the driver and may exceed the caller's buffer. With Information 100
      // and a 64-byte output buffer, 64 bytes are copied.
      if (bytes > own.BufferedOutputLength) bytes = own.BufferedOutputLength;
      RtlCopyMemory(own.BufferedOutput, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    if (irp->AssociatedIrp.SystemBuffer != nullptr) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kIrpTag);
    // Taken out of the request first, because ReleaseIrp overwrites the request with the fill
    // pattern before the event is set.
    PKEVENT event = irp->UserEvent;
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // The request is the I/O manager's: free it before the waiter may run on.
    ReleaseIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return;
  }
  // For the other origins the memory belongs to somebody else, so it is not freed. The state
  // becomes kIrpReturned before the event is set, because the woken owner may reuse or free the
  // request at once.
  PKEVENT event = irp->UserEvent;
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  if (event == nullptr && irp->UserIosb == nullptr)
    ReportPlatformFault("request %p completed to the top without a completion routine taking it back",
                        static_cast<void*>(irp));
  StateOf(irp).store(kIrpReturned);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Default entry for every major function of a new driver object, and the fallback in
// IofCallDriver. It completes the request itself, so the sender's completion routine still runs,
// and it returns a constant because the request may be gone by then.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT /*device*/, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Requires that the device is deleted and has no references left. The object is unregistered while
// its memory is still valid, and the record is deleted before the block that points to it.
void FreeDevice(PDEVICE_OBJECT device) {
  ObUnregisterObject(device);
  delete device->DeviceObjectExtension;
  ExFreePoolWithTag(device, kDeviceTag);
  Io().LiveDevices.fetch_sub(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN /*chargeQuota*/) { return AllocateIrp(stackSize, kOriginAllocated); }

// Accepts allocated and built requests and refuses those in caller memory. Nothing but the request
// is released: buffers attached to it are the caller's concern.
void IoFreeIrp(PIRP irp) {
  IRP_PLATFORM_STATE& own = irp->IoManagerPrivate;
  if (own.Magic != kIrpMagic || own.Origin == kOriginCaller) {
    ReportPlatformFault("IoFreeIrp on %p, which IoAllocateIrp did not make", static_cast<void*>(irp));
    return;
  }
  // The exchange lets one of two competing frees through; the other reads kIrpFreed and stops
  // before the memory is released a second time.
  const LONG state = StateOf(irp).exchange(kIrpFreed);
  if (state == kIrpFreed) {
    ReportPlatformFault("request %p freed twice", static_cast<void*>(irp));
    return;
  }
  if (state == kIrpCompleting)
    ReportPlatformFault("request %p freed while it is being completed", static_cast<void*>(irp));
  ReleaseIrp(irp);
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  IRP_PLATFORM_STATE& own = irp->IoManagerPrivate;
  // Without the magic the memory is taken as the caller's own. A request that is already known
  // keeps its origin, so one from IoAllocateIrp can still be passed to IoFreeIrp after being
  // initialised again.
  if (own.Magic != kIrpMagic) {
    own = IRP_PLATFORM_STATE{kIrpMagic, kIrpActive, kOriginCaller, stackSize, nullptr, 0};
  } else {
    if (StateOf(irp).load() == kIrpFreed)
      ReportPlatformFault("IoInitializeIrp on freed request %p", static_cast<void*>(irp));
    // The pool block has room for the allocated locations only. Asking for 5 in a request
    // allocated with 3 is reported and cut to 3, as clearing 5 would write past the block.
    if (own.Origin != kOriginCaller && stackSize > own.AllocatedStackSize) {
      ReportPlatformFault("IoInitializeIrp: %d locations in a request allocated with %d",
                          stackSize, own.AllocatedStackSize);
      stackSize = own.AllocatedStackSize;
    }
    if (own.Origin == kOriginCaller) own.AllocatedStackSize = stackSize;
  }
  if (packetSize < IoSizeOfIrp(stackSize)) {
    ReportPlatformFault("IoInitializeIrp: packet size %u too small for %d locations", packetSize, stackSize);
    packetSize = IoSizeOfIrp(stackSize);
  }
  ResetIrp(irp, packetSize, stackSize);
  StateOf(irp).store(kIrpActive);
}

// Resets the request to its full allocated stack for another trip. Completion routines and
// parameters are wiped and must be set again; the status is stored last because the reset zeroes
// it.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
  const CCHAR stackSize = irp->IoManagerPrivate.AllocatedStackSize;
  IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
  irp->IoStatus.Status = status;
}

// The atomic exchange settles the race between cancelling and completing. Whoever gets the
// non-null routine back owns the cancellation; the other side gets null and must leave it alone.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(routine);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&Io().CancelLock, irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&Io().CancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken. A driver that installs its routine just after the exchange
  // can still see the cancellation by testing Cancel.
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  // No routine was installed, so nothing is cancelled now. Cancel stays TRUE, and
  // IofCompleteRequest will honour SL_INVOKE_ON_CANCEL when the request completes.
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine needs this level to release the spin lock, so it has to be stored before
  // the call.
  irp->CancelIrql = irql;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Above the top location there is no driver and no valid stack entry to read, so the routine
  // gets a null device in that case.
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount ? stack->DeviceObject : nullptr;
  routine(device, irp);  // releases the cancel spin lock
  return TRUE;
}

// Prepares a control request that the I/O manager frees itself in FinishAtTop. The caller only
// sends it and waits on the event; it must not touch the request after completion. Both `event`
// and `iosb` are written at completion and have to stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK iosb) {
  if (device == nullptr) return nullptr;
  PIRP irp = AllocateIrp(device->StackSize, kOriginBuilt);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
  next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  // The low two bits of a control code hold its transfer method, from 0 for METHOD_BUFFERED to 3
  // for METHOD_NEITHER.
  const ULONG method = ioControlCode & 3;
  if (method == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
  } else {
    // Buffered input for every other method; output without MDLs: buffered for
    // METHOD_BUFFERED, the caller's buffer for the direct methods.
    const ULONG systemLength =
        method == METHOD_BUFFERED && outputBufferLength > inputBufferLength ? outputBufferLength : inputBufferLength;
    // One system buffer serves both directions for METHOD_BUFFERED, so it takes the larger length:
    // 8 bytes in and 64 out need 64. A direct method with the same lengths needs 8, for the input
    // alone. With length 0 no buffer is made.
    if (systemLength > 0) {
      irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, systemLength, kIrpTag);
      if (irp->AssociatedIrp.SystemBuffer == nullptr) {
        IoFreeIrp(irp);
        return nullptr;
      }
      if (inputBuffer != nullptr && inputBufferLength > 0)
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, inputBuffer, inputBufferLength);
    }
    if (method == METHOD_BUFFERED) {
      // Remembered for FinishAtTop, which copies the result back. A zero output length stores
      // null, which turns the copy off.
      irp->IoManagerPrivate.BufferedOutput = outputBufferLength > 0 ? outputBuffer : nullptr;
      irp->IoManagerPrivate.BufferedOutputLength = outputBufferLength;
    } else {
      irp->UserBuffer = outputBuffer;
    }
  }
  irp->UserIosb = iosb;
  irp->UserEvent = event;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}

// Moves the request one location down and calls the dispatch routine found there. When a check
// fails, the request is not completed and no completion routine runs, so the sender learns of it
// from the return value alone.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  if (device == nullptr || irp == nullptr) {
    ReportPlatformFault("IofCallDriver with a null %s", device == nullptr ? "device" : "request");
    return STATUS_INVALID_PARAMETER;
  }
  LONG state = StateOf(irp).load();
  // A request its creator got back may be sent again without a reset, and sending makes it active.
  // If another thread changes the state first, the failed exchange loads the new value into
  // `state` and the next test judges that.
  if (state == kIrpReturned && StateOf(irp).compare_exchange_strong(state, kIrpActive)) state = kIrpActive;
  if (state != kIrpActive) {
    ReportDoubleCompletion(irp, "sent to a driver while it is being completed or after it was freed");
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Each send uses up one location and the lowest is 1. A request with 2 locations can be sent
  // twice; a third send would step into the header in front of them.
  if (irp->CurrentLocation <= 1) {
    ReportPlatformFault("request %p has no stack location left for device %p", static_cast<void*>(irp),
                        static_cast<void*>(device));
    return STATUS_INVALID_DEVICE_STATE;
  }
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Recorded in the location so that completion and cancellation can later pass the right device
  // to the driver's routines.
  stack->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = nullptr;
  // The bound is tested before the table is indexed. An unknown major function or a device without
  // a driver ends in InvalidDeviceRequest.
  if (stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION && device->DriverObject != nullptr)
    dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  if (dispatch == nullptr) dispatch = InvalidDeviceRequest;
  // The request may be completed and freed before this returns, so nothing here may touch it
  // afterwards.
  return dispatch(device, irp);
}

// Walks the request back up its stack, calling the completion routines on the way. The state
// change from active to completing is the gate: of two completions one gets through, and the other
// is counted and ignored.
void IofCompleteRequest(PIRP irp, CCHAR /*priorityBoost*/) {
  LONG expected = kIrpActive;
  if (!StateOf(irp).compare_exchange_strong(expected, kIrpCompleting)) {
    ReportDoubleCompletion(irp, "completed again");
    return;
  }
  if (irp->IoStatus.Status == STATUS_PENDING)
    ReportPlatformFault("request %p completed with STATUS_PENDING", static_cast<void*>(irp));
  if (irp->CurrentLocation > irp->StackCount + 1) {
    ReportPlatformFault("request %p completed above its top location", static_cast<void*>(irp));
    irp->CurrentLocation = static_cast<CHAR>(irp->StackCount + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + irp->StackCount;
  }
  // A routine is stored in the location below the driver that set it. With 3 locations completed
  // from location 1, the walk handles 1, 2 and 3 with CurrentLocation already moved to 2, 3 and 4,
  // so each routine sees its own driver's location as current. At 4 the loop ends.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(irp);
    IoSkipCurrentIrpStackLocation(irp);
    // Tells the routine whether the driver below marked its location pending. It is refreshed at
    // every step, so it speaks of the level just left.
    irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    const NTSTATUS status = irp->IoStatus.Status;
    const UCHAR control = done->Control;
    // Routine, context and control flags are copied out because the location is wiped next. The
    // wipe must come before the call: the routine may give the request to an owner who fills these
    // locations again.
    PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
    PVOID context = done->Context;
    // The status picks the success or the error flag; the cancel flag is a further chance for a
    // cancelled request. A cancelled request that still succeeded runs a routine registered for
    // cancel only.
    const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                               (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                               (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    done->MinorFunction = 0;
    done->Flags = 0;
    done->Control = 0;
    RtlZeroMemory(&done->Parameters, sizeof(done->Parameters));
    done->FileObject = nullptr;
    done->CompletionRoutine = nullptr;
    done->Context = nullptr;
    if (!invoke) {
      // With no routine to do it, the pending mark is passed up here. A routine that does run has
      // to call IoMarkIrpPending itself. Above the top location there is nowhere to put the mark.
      if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
      continue;
    }
    // At the top there is no location for the creator, so its routine gets a null device. That
    // also selects kIrpReturned below, which makes a further completion a fault, whereas a driver
    // in the middle may resume with a new completion.
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    // While the routine runs the request may be handed back to its owner, who may reuse it, so
    // the state it returns to is set before the call.
    const LONG handedBack = device == nullptr ? kIrpReturned : kIrpActive;
    StateOf(irp).store(handedBack);
    // After this answer the request belongs to the routine's side and may already be freed, so the
    // walk leaves without reading it again.
    if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    expected = handedBack;
    // Takes the request back for the next step. It fails when the state changed during the
    // routine, for example through a nested completion, and going on would complete the request
    // twice.
    if (!StateOf(irp).compare_exchange_strong(expected, kIrpCompleting)) {
      ReportDoubleCompletion(irp, "was completed or reused by a completion routine that did not take it back");
      return;
    }
  }
  FinishAtTop(irp);
}

// ---------------------------------------------------------------------------------------------
// Driver and device objects
// ---------------------------------------------------------------------------------------------

NTSTATUS PlatformCreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driverObject) {
  // Object, extension and name share one pool block, so a single free releases them all. The
  // zeroed block also supplies the name's terminator, and a null name becomes an empty string.
  SIZE_T units = 0;
  if (name != nullptr)
    while (name[units] != 0) ++units;
  const SIZE_T bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + (units + 1) * sizeof(WCHAR);
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kDriverTag));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(block, bytes);
  auto* driver = reinterpret_cast<PDRIVER_OBJECT>(block);
  auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(block + sizeof(DRIVER_OBJECT));
  auto* nameBuffer = reinterpret_cast<PWSTR>(block + sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION));
  if (name != nullptr) RtlCopyMemory(nameBuffer, name, units * sizeof(WCHAR));
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = extension;
  extension->DriverObject = driver;
  RtlInitUnicodeString(&driver->DriverName, nameBuffer);
  for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = InvalidDeviceRequest;
  *driverObject = driver;
  return STATUS_SUCCESS;
}

void PlatformDeleteDriverObject(PDRIVER_OBJECT driverObject) {
  // Remaining devices still point to this driver object, so it is kept instead of freed.
  // IoDeleteDevice is what empties the list.
  if (driverObject->DeviceObject != nullptr) {
    ReportPlatformFault("driver object %p deleted with devices left", static_cast<void*>(driverObject));
    return;
  }
  ExFreePoolWithTag(driverObject, kDriverTag);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
  // Rounds the object up to a multiple of 16 so that the driver's extension behind it is aligned;
  // a size of 200 would give (200 + 15) / 16 * 16 = 208.
  constexpr SIZE_T kObjectBytes =
      (sizeof(DEVICE_OBJECT) + kExtensionAlignment - 1) / kExtensionAlignment * kExtensionAlignment;
  const SIZE_T bytes = kObjectBytes + deviceExtensionSize;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kDeviceTag));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* record = new (std::nothrow) DEVOBJ_EXTENSION;
  if (record == nullptr) {
    ExFreePoolWithTag(block, kDeviceTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(block, bytes);
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
  record->DeviceObject = device;
  record->Name = FromUnicode(deviceName);
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
  device->DriverObject = driverObject;
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device->Characteristics = deviceCharacteristics;
  device->DeviceExtension = deviceExtensionSize > 0 ? block + kObjectBytes : nullptr;
  device->DeviceType = deviceType;
  // A lone device needs one stack location. IoAttachDeviceToDeviceStack raises this when the
  // device is put on top of another.
  device->StackSize = 1;
  device->DeviceObjectExtension = record;

  IoState& io = Io();
  {
    std::lock_guard lock(io.Mutex);
    if (!record->Name.empty()) {
      const std::u16string key = NameKey(record->Name);
      // Devices and symbolic links share one namespace, so either kind of entry blocks the name.
      // The device is not yet in any list here, which is why freeing the two blocks undoes
      // everything.
      if (io.DeviceNames.count(key) != 0 || io.Links.count(key) != 0) {
        delete record;
        ExFreePoolWithTag(block, kDeviceTag);
        return STATUS_OBJECT_NAME_COLLISION;
      }
      io.DeviceNames[key] = device;
    }
    if (driverObject != nullptr) {
      // New devices go to the head of the driver's list, so walking it meets the newest first.
      device->NextDevice = driverObject->DeviceObject;
      driverObject->DeviceObject = device;
    }
  }
  ObRegisterObject(device, ObjectKind::Device);
  io.LiveDevices.fetch_add(1);
  *deviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  IoState& io = Io();
  PDEVOBJ_EXTENSION record = deviceObject->DeviceObjectExtension;
  {
    std::lock_guard lock(io.Mutex);
    if (record->Deleted) {
      ReportPlatformFault("device %p deleted twice", static_cast<void*>(deviceObject));
      return;
    }
    if (deviceObject->AttachedDevice != nullptr)
      ReportPlatformFault("device %p deleted while device %p is attached above it",
                          static_cast<void*>(deviceObject), static_cast<void*>(deviceObject->AttachedDevice));
    // A driver should detach before deleting. The link is cut from both sides so that the lower
    // device does not keep a pointer to memory about to be freed.
    if (record->AttachedTo != nullptr) {
      ReportPlatformFault("device %p deleted while still attached to %p", static_cast<void*>(deviceObject),
                          static_cast<void*>(record->AttachedTo));
      record->AttachedTo->AttachedDevice = nullptr;
      record->AttachedTo = nullptr;
    }
    record->Deleted = true;
    if (!record->Name.empty()) io.DeviceNames.erase(NameKey(record->Name));
    if (PDRIVER_OBJECT driver = deviceObject->DriverObject) {
      // Walks the links rather than the devices, so removing the first device needs no special
      // case. The name and the list entry go now, even if references keep the memory alive.
      for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == deviceObject) {
          *link = deviceObject->NextDevice;
          break;
        }
      }
    }
    deviceObject->NextDevice = nullptr;
    // Checked under the mutex that DeviceDereference also holds while it counts down. Together
    // with Deleted this makes exactly one of the two paths free the device.
    if (AtomicLong(deviceObject->ReferenceCount).load() > 0) return;  // the last dereference frees it
  }
  FreeDevice(deviceObject);
}

// Takes no lock, as IoGetAttachedDeviceReference calls it with the I/O mutex held.
void DeviceReference(void* device) {
  AtomicLong(static_cast<PDEVICE_OBJECT>(device)->ReferenceCount).fetch_add(1);
}

void DeviceDereference(void* object) {
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  bool free = false;
  {
    std::lock_guard lock(Io().Mutex);
    const LONG left = AtomicLong(device->ReferenceCount).fetch_sub(1) - 1;
    if (left < 0) ReportPlatformFault("device %p dereferenced below zero", object);
    // A count of zero alone frees nothing: an undeleted device normally has no references. The
    // decision is made under the mutex, but FreeDevice runs after it is released.
    free = left <= 0 && device->DeviceObjectExtension->Deleted;
  }
  if (free) FreeDevice(device);
}

// Attaches to the current top, whichever device of the stack is given, and returns the device
// directly below `source`, which is where its driver must send requests. Returns null if that top
// is already deleted, leaving `source` unchanged.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  std::lock_guard lock(Io().Mutex);
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  if (top->DeviceObjectExtension->Deleted) return nullptr;
  top->AttachedDevice = source;
  source->DeviceObjectExtension->AttachedTo = top;
  // Gives requests one location per device: a bottom device has 1, the next 2, a filter above 3.
  // Senders allocate by the top device's StackSize.
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  source->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

// Takes the lower device, not the one being detached, and clears both directions of the link. The
// StackSize of the upper device is left as it was.
void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
  std::lock_guard lock(Io().Mutex);
  PDEVICE_OBJECT above = targetDevice->AttachedDevice;
  if (above == nullptr) {
    ReportPlatformFault("IoDetachDevice: nothing is attached to device %p", static_cast<void*>(targetDevice));
    return;
  }
  above->DeviceObjectExtension->AttachedTo = nullptr;
  targetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  std::lock_guard lock(Io().Mutex);
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  // Repeats the walk of IoGetAttachedDevice instead of calling it, since that would lock the mutex
  // twice. Taking the reference under the same lock keeps the top from being freed in between.
  std::lock_guard lock(Io().Mutex);
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  DeviceReference(device);
  return device;
}

PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT device) {
  std::lock_guard lock(Io().Mutex);
  // Null for the bottom device of a stack and for one that is not attached.
  return device->DeviceObjectExtension->AttachedTo;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
  const std::u16string link = FromUnicode(symbolicLinkName);
  if (link.empty()) return STATUS_OBJECT_NAME_INVALID;
  const std::u16string key = NameKey(link);
  IoState& io = Io();
  std::lock_guard lock(io.Mutex);
  if (io.Links.count(key) != 0 || io.DeviceNames.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
  // The target is stored as text and not looked up, so a link may name a device that does not
  // exist yet.
  io.Links[key] = {link, FromUnicode(deviceName)};
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
  IoState& io = Io();
  std::lock_guard lock(io.Mutex);
  return io.Links.erase(NameKey(FromUnicode(symbolicLinkName))) != 0 ? STATUS_SUCCESS
                                                                     : STATUS_OBJECT_NAME_NOT_FOUND;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
  IoState& io = Io();
  const UCHAR major = io.WdmMajor.load();
  const UCHAR minor = io.WdmMinor.load();
  // Compares major first, then minor. With the default of 1 and 0x30, a question for 1/0x20 is
  // TRUE, for 1/0x40 FALSE, and any minor of major 0 is TRUE.
  return (majorVersion < major || (majorVersion == major && minorVersion <= minor)) ? TRUE : FALSE;
}

void IoSetWdmVersion(UCHAR majorVersion, UCHAR minorVersion) {
  Io().WdmMajor.store(majorVersion);
  Io().WdmMinor.store(minorVersion);
}

// ---------------------------------------------------------------------------------------------
// Power state records
// ---------------------------------------------------------------------------------------------

void PoStartNextPowerIrp(PIRP /*irp*/) { Io().StartNextPowerIrps.fetch_add(1); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
  std::lock_guard lock(Io().Mutex);
  PDEVOBJ_EXTENSION record = device->DeviceObjectExtension;
  // Any type other than DevicePowerState uses the system slot. The exchange under the mutex makes
  // the returned value the one this call replaced.
  POWER_STATE& slot = type == DevicePowerState ? record->DevicePower : record->SystemPower;
  const POWER_STATE previous = slot;
  slot = state;
  return previous;
}

// Power requests are not queued or serialised: they go out at once like any other, and
// PoStartNextPowerIrp merely counts its calls.
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }

// ---------------------------------------------------------------------------------------------
// Observations
// ---------------------------------------------------------------------------------------------

ULONG IoDoubleCompletionCount() { return Io().DoubleCompletions.load(); }
void IoResetDoubleCompletionCount() { Io().DoubleCompletions.store(0); }
ULONG IoLiveIrpCount() { return Io().LiveIrps.load(); }
ULONG IoLiveDeviceCount() { return Io().LiveDevices.load(); }
ULONG PoStartNextPowerIrpCount() { return Io().StartNextPowerIrps.load(); }

bool IoDeviceNameExists(const std::u16string& name) {
  IoState& io = Io();
  std::lock_guard lock(io.Mutex);
  return io.DeviceNames.count(NameKey(name)) != 0;
}

bool IoSymbolicLinkExists(const std::u16string& link, std::u16string* target) {
  IoState& io = Io();
  std::lock_guard lock(io.Mutex);
  auto it = io.Links.find(NameKey(link));
  if (it == io.Links.end()) return false;
  // `target` is written only when the link exists and may be null if the caller just wants the
  // answer.
  if (target != nullptr) *target = it->second.second;
  return true;
}

std::u16string IoDeviceName(PDEVICE_OBJECT device) {
  std::lock_guard lock(Io().Mutex);
  return device->DeviceObjectExtension->Name;
}
