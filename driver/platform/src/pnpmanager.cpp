// The small PnP and power manager and its plug-in model (see platform/pnpmanager.h).
#include "platform/pnpmanager.h"

#include <algorithm>
#include <string>

namespace {

constexpr ULONG kPnpManagerTag = MakePoolTag("PnpM");
constexpr ULONG kCapabilityUnknown = 0xFFFFFFFFu;  // Address and UINumber before the bus fills them
constexpr USHORT kCapabilitiesVersion = 1;
constexpr WCHAR kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// A request the manager sends and waits for: the completion takes it back and signals.
struct Waiter {
  // Set by WaiterDone as its last step, after Status has been filled in.
  KEVENT Done;
  NTSTATUS Status;
};

// Runs as the creator's routine at the top of the walk. The status is copied before the event is
// set, because the waiter lives on the stack of SendAndWait and may vanish once that wakes.
// STATUS_MORE_PROCESSING_REQUIRED stops the walk, so SendAndWait may free the request.
NTSTATUS WaiterDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* waiter = static_cast<Waiter*>(context);
  waiter->Status = irp->IoStatus.Status;
  KeSetEvent(&waiter->Done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request built for `top` (its first location set up) and waits for it; frees it.
NTSTATUS SendAndWait(PDEVICE_OBJECT top, PIRP irp, bool power) {
  Waiter waiter;
  KeInitializeEvent(&waiter.Done, NotificationEvent, FALSE);
  waiter.Status = STATUS_PENDING;
  // All three flags are TRUE so that the routine runs on success, error and cancellation; a case
  // left out would leave the wait below without a signal.
  IoSetCompletionRoutine(irp, WaiterDone, &waiter, TRUE, TRUE, TRUE);
  if (power)
    PoCallDriver(top, irp);
  else
    IofCallDriver(top, irp);
  // Always waits, whatever the call returned. The result is the final IoStatus seen by WaiterDone,
  // so pending and immediate completions are handled alike.
  KeWaitForSingleObject(&waiter.Done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
  return waiter.Status;
}

// Gives the request one location per device of the stack and fills the one `top` will see; callers
// add parameters to that same next location. The initial status is what the sender gets back if no
// driver changes it, hence STATUS_NOT_SUPPORTED for PnP and power.
PIRP AllocateRequest(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, NTSTATUS initialStatus) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  irp->IoStatus.Status = initialStatus;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  return irp;
}

// A power request asked for with PoRequestPowerIrp, until its completion has been called.
struct RequestedPower {
  // The device the power request was made for, handed to the completion callback. It may lie below
  // Top, which actually receives the request.
  PDEVICE_OBJECT Device;
  UCHAR MinorFunction;
  POWER_STATE State;
  PREQUEST_POWER_COMPLETE Completion;
  PVOID Context;
  PDEVICE_OBJECT Top;  // referenced until the request has been sent
  PIRP Irp;
  // Null when the request is sent directly. Otherwise SendRequestedPower frees it after the send.
  PIO_WORKITEM WorkItem;
};

// Last stop of a requested power request. The requester's callback gets a copy of the status while
// the request still exists; then the request and its bookkeeping are freed, and the returned
// status keeps the walk from touching them.
NTSTATUS RequestedPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<RequestedPower*>(context);
  IO_STATUS_BLOCK status = irp->IoStatus;
  if (request->Completion != nullptr)
    request->Completion(request->Device, request->MinorFunction, request->State, request->Context,
                        &status);
  IoFreeIrp(irp);
  ExFreePoolWithTag(request, kPnpManagerTag);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void SendRequestedPower(PDEVICE_OBJECT, PVOID context) {
  auto* request = static_cast<RequestedPower*>(context);
  // The request may be finished (and `request` freed) before PoCallDriver returns.
  PDEVICE_OBJECT top = request->Top;
  PIO_WORKITEM item = request->WorkItem;
  PoCallDriver(top, request->Irp);
  // The reference kept the top device alive through the send. It is dropped here and not in
  // RequestedPowerDone, which may run earlier, inside PoCallDriver.
  ObDereferenceObject(top);
  if (item != nullptr) IoFreeWorkItem(item);
}

}  // namespace

// Routes PoRequestPowerIrp to this manager. The hook stores a plain pointer to it, so the
// destructor has to clear the hook.
PnpManager::PnpManager() { SetPoRequestPowerIrpHook(RequestPowerIrp, this); }

PnpManager::~PnpManager() {
  // Teardown runs from users to providers. Deferred power sends finish first, then handles close,
  // devices leave and stacks are removed, and a second wait catches work queued meanwhile. Drivers
  // go last, since a driver object with devices left is not deleted. The hook stays until the end
  // because drivers may still request power during removal.
  IoWaitForWorkItems();
  std::vector<PnpDevice*> nodes = AllDevices();
  for (PnpDevice* node : nodes) {
    while (!node->Files.empty()) CloseHandle(node, node->Files.back());
    if (node->Present) Depart(node);
    if (node->HasStack) RemoveStack(node);
    node->Bus.reset();
  }
  IoWaitForWorkItems();
  while (!drivers_.empty()) UnloadDriver(drivers_.back());
  SetPoRequestPowerIrpHook(nullptr, nullptr);
}

NTSTATUS PnpManager::LoadDriver(PDRIVER_INITIALIZE entry, PCWSTR serviceName,
                                PDRIVER_OBJECT* driver) {
  PDRIVER_OBJECT object = nullptr;
  NTSTATUS status = PlatformCreateDriverObject(serviceName, &object);
  if (!NT_SUCCESS(status)) return status;
  std::u16string path = kServicesKey;
  if (serviceName != nullptr) path += serviceName;
  UNICODE_STRING registryPath;
  // The string points into the local `path`, so it is valid only during the entry call and a
  // driver that needs it later must copy it. Length is in bytes without the terminator;
  // MaximumLength includes it.
  registryPath.Buffer = path.data();
  registryPath.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
  registryPath.MaximumLength = static_cast<USHORT>(registryPath.Length + sizeof(WCHAR));
  status = entry(object, &registryPath);
  // A failed entry gets no DriverUnload call; only the object is deleted, and the driver never
  // enters drivers_.
  if (!NT_SUCCESS(status)) {
    PlatformDeleteDriverObject(object);
    return status;
  }
  {
    std::lock_guard lock(mutex_);
    drivers_.push_back(object);
  }
  *driver = object;
  return STATUS_SUCCESS;
}

void PnpManager::UnloadDriver(PDRIVER_OBJECT driver) {
  {
    std::lock_guard lock(mutex_);
    // The driver leaves the list and the bindings before it unloads, so later arrivals cannot pick
    // it. The mutex is released before driver code is called.
    drivers_.erase(std::remove(drivers_.begin(), drivers_.end(), driver), drivers_.end());
    bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                   [&](const Binding& b) { return b.Driver == driver; }),
                    bindings_.end());
  }
  if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
  PlatformDeleteDriverObject(driver);
}

// Binding order is stack order: Arrive calls AddDevice in this sequence, so the function driver is
// bound before its upper filter. Devices already plugged in are not affected.
void PnpManager::BindDriver(USHORT vendorId, USHORT productId, PDRIVER_OBJECT driver) {
  std::lock_guard lock(mutex_);
  bindings_.push_back({vendorId, productId, driver});
}

PnpDevice* PnpManager::Plug(UsbDevice* device, UsbCompletionMode mode) {
  return Arrive(device, mode);
}

void PnpManager::Unplug(PnpDevice* node) {
  if (node->Present) Depart(node);
}

// Carries out departures queued by DeviceLeaving until none are left and returns how many it
// handled. Each is taken out under the mutex but acted on without it, because Depart and Arrive
// lock it themselves and run driver code that may queue more.
ULONG PnpManager::ProcessEvents() {
  ULONG carried = 0;
  for (;;) {
    Departure departure;
    PnpDevice* node = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (departures_.empty()) return carried;
      departure = departures_.front();
      departures_.erase(departures_.begin());
      for (auto& n : nodes_)
        if (n->Present && n->Device == departure.Leaving) node = n.get();
    }
    // The device is no longer present, for example because it was unplugged after the event was
    // queued. The event is dropped and not counted, and its Returning device does not arrive.
    if (node == nullptr) continue;
    node->Successor = departure.Returning;
    Depart(node);
    ++carried;
    // A device that comes back gets a new node, with the completion mode of the latest arrival.
    // The departed node keeps its history and is linked through Successor.
    if (departure.Returning != nullptr) Arrive(departure.Returning, lastMode_);
  }
}

std::vector<PnpDevice*> PnpManager::PresentDevices() const {
  std::lock_guard lock(mutex_);
  std::vector<PnpDevice*> out;
  for (const auto& n : nodes_)
    if (n->Present) out.push_back(n.get());
  return out;
}

std::vector<PnpDevice*> PnpManager::AllDevices() const {
  std::lock_guard lock(mutex_);
  std::vector<PnpDevice*> out;
  // Includes departed nodes: they stay owned by nodes_, so the pointers remain usable for looking
  // at their final state.
  for (const auto& n : nodes_) out.push_back(n.get());
  return out;
}

// Only queues the event. The stack is taken down later, on the thread that calls ProcessEvents.
void PnpManager::DeviceLeaving(UsbDevice* leaving, UsbDevice* returning) {
  std::lock_guard lock(mutex_);
  departures_.push_back({leaving, returning});
}

void PnpManager::SetTrace(UsbTrace* trace) {
  std::lock_guard lock(mutex_);
  trace_ = trace;
}

// Brings a device up: creates its bus, reads the descriptor, picks the bound drivers, builds the
// stack with AddDevice and starts it. A node is returned even when a step fails; DescriptorRead,
// AddDeviceStatus and StartStatus show how far it got.
PnpDevice* PnpManager::Arrive(UsbDevice* device, UsbCompletionMode mode) {
  auto owned = std::make_unique<PnpDevice>();
  PnpDevice* node = owned.get();
  node->Device = device;
  UsbTrace* trace;
  {
    std::lock_guard lock(mutex_);
    trace = trace_;
  }
  // With a trace the address comes from the trace, otherwise it is 1.
  node->Bus = std::make_unique<UsbBus>(device, mode, trace, trace != nullptr ? trace->AssignAddress() : UCHAR{1});
  node->Pdo = node->Bus->Pdo();
  node->Present = true;
  lastMode_ = mode;
  if (auto* reenumerating = dynamic_cast<ReenumeratingUsbDevice*>(device))
    reenumerating->ConnectPort(this);

  // Enumeration: the hub reads the device descriptor on the default pipe.
  USB_SETUP_PACKET setup = {BMREQUEST_DEVICE_TO_HOST, USB_REQUEST_GET_DESCRIPTOR,
                            static_cast<USHORT>(USB_DEVICE_DESCRIPTOR_TYPE << 8), 0,
                            sizeof(USB_DEVICE_DESCRIPTOR)};
  UCHAR bytes[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
  UsbTransferResult read = node->Bus->HubControl(setup, bytes);
  // A short read counts as failure, as vendor and product would not be reliable. The node then has
  // no drivers and stays without a stack.
  if (USBD_SUCCESS(read.UrbStatus) && read.Transferred == sizeof(bytes)) {
    RtlCopyMemory(&node->Descriptor, bytes, sizeof(bytes));
    node->DescriptorRead = true;
  }

  {
    std::lock_guard lock(mutex_);
    if (node->DescriptorRead) {
      for (const Binding& b : bindings_)
        if (b.VendorId == node->Descriptor.idVendor && b.ProductId == node->Descriptor.idProduct)
          node->Drivers.push_back(b.Driver);
    }
    // Published only after the descriptor and driver list are filled in. Moving the unique_ptr
    // does not move the node, so `node` stays valid.
    nodes_.push_back(std::move(owned));
  }
  if (node->Drivers.empty() || node->Pdo == nullptr) return node;

  for (PDRIVER_OBJECT driver : node->Drivers) {
    node->AddDeviceStatus = driver->DriverExtension->AddDevice(driver, node->Pdo);
    // A device above the PDO means a driver attached. This is tested before the status, so that a
    // later driver's failure still leaves HasStack set and RemoveStack takes down what the earlier
    // ones built.
    if (IoGetAttachedDevice(node->Pdo) != node->Pdo) {
      std::lock_guard lock(mutex_);
      node->HasStack = true;
    }
    if (!NT_SUCCESS(node->AddDeviceStatus)) break;
  }
  if (!NT_SUCCESS(node->AddDeviceStatus)) {
    RemoveStack(node);  // what the drivers below attached goes again
    return node;
  }
  if (!node->HasStack) return node;
  node->StartStatus = SendPnp(node, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(node->StartStatus)) {
    RemoveStack(node);  // a stack that failed to start is torn down again
    return node;
  }
  DEVICE_CAPABILITIES capabilities = {};
  capabilities.Size = sizeof(capabilities);
  capabilities.Version = kCapabilitiesVersion;
  capabilities.Address = kCapabilityUnknown;
  capabilities.UINumber = kCapabilityUnknown;
  // Sent as part of starting the device; its result is not used, so a failing query does not undo
  // the start.
  QueryCapabilities(node, &capabilities);
  return node;
}

// Handles a device that is already gone: the bus is detached first, then the drivers hear of the
// surprise removal. IRP_MN_REMOVE_DEVICE follows at once if no handle is open, otherwise from
// CloseHandle with the last one.
void PnpManager::Depart(PnpDevice* node) {
  if (node->Bus != nullptr) node->Bus->Detach();
  if (auto* reenumerating = dynamic_cast<ReenumeratingUsbDevice*>(node->Device))
    reenumerating->ConnectPort(nullptr);
  bool removeNow = false;
  {
    std::lock_guard lock(mutex_);
    node->Present = false;
  }
  if (node->HasStack) {
    SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
    std::lock_guard lock(mutex_);
    node->SurpriseRemoved = true;
    // The handle count is tested and RemovalDeferred is set under one lock. CloseHandle reads both
    // under the same lock, so the last close cannot slip between them and leave the stack
    // standing.
    if (node->OpenHandles == 0)
      removeNow = true;
    else
      node->RemovalDeferred = true;
  }
  if (removeNow) RemoveStack(node);
  // The bus owns the PDO at the bottom of the stack, so it must outlive a stack whose removal is
  // deferred.
  if (!node->HasStack) node->Bus.reset();
}

void PnpManager::RemoveStack(PnpDevice* node) {
  // Does nothing without a stack, which makes repeated calls harmless. SendPnp clears HasStack.
  if (node->HasStack) SendPnp(node, IRP_MN_REMOVE_DEVICE);
}

PDEVICE_OBJECT PnpManager::TopOf(PnpDevice* node) const {
  // Looked up anew for every request, since devices may attach or detach in between.
  return node->Pdo != nullptr ? IoGetAttachedDevice(node->Pdo) : nullptr;
}

NTSTATUS PnpManager::SendPnp(PnpDevice* node, UCHAR minorFunction) {
  PDEVICE_OBJECT top = TopOf(node);
  if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = AllocateRequest(top, IRP_MJ_PNP, minorFunction, STATUS_NOT_SUPPORTED);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = SendAndWait(top, irp, false);
  // Once the remove request has been sent the stack counts as gone, whatever status the drivers
  // returned, so it is not removed a second time.
  if (minorFunction == IRP_MN_REMOVE_DEVICE) {
    std::lock_guard lock(mutex_);
    node->HasStack = false;
    node->RemovalDeferred = false;
  }
  return status;
}

NTSTATUS PnpManager::QueryCapabilities(PnpDevice* node, DEVICE_CAPABILITIES* capabilities) {
  PDEVICE_OBJECT top = TopOf(node);
  if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = AllocateRequest(top, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The drivers write straight into the caller's structure. That works because SendAndWait does
  // not return before the request is complete.
  IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = capabilities;
  return SendAndWait(top, irp, false);
}

NTSTATUS PnpManager::SendPower(PnpDevice* node, UCHAR minorFunction, POWER_STATE_TYPE type,
                               POWER_STATE state) {
  PDEVICE_OBJECT top = TopOf(node);
  if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = AllocateRequest(top, IRP_MJ_POWER, minorFunction, STATUS_NOT_SUPPORTED);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = type;
  next->Parameters.Power.State = state;
  next->Parameters.Power.ShutdownType = PowerActionNone;
  // The last argument selects PoCallDriver, the send routine meant for power requests.
  return SendAndWait(top, irp, true);
}

NTSTATUS PnpManager::SendSystemPower(PnpDevice* node, UCHAR minorFunction,
                                     SYSTEM_POWER_STATE state) {
  POWER_STATE s;
  // POWER_STATE is a union, so the member written here has to match the type passed along; drivers
  // use Type to decide which member to read.
  s.SystemState = state;
  return SendPower(node, minorFunction, SystemPowerState, s);
}

NTSTATUS PnpManager::SendDevicePower(PnpDevice* node, UCHAR minorFunction,
                                     DEVICE_POWER_STATE state) {
  POWER_STATE s;
  s.DeviceState = state;
  return SendPower(node, minorFunction, DevicePowerState, s);
}

NTSTATUS PnpManager::SendDeviceControl(PnpDevice* node, ULONG ioControlCode, bool internal,
                                       PVOID argument1) {
  PDEVICE_OBJECT top = TopOf(node);
  if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = AllocateRequest(top, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                             0, STATUS_SUCCESS);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Parameters is a union. In the WDM layout Argument1 overlaps OutputBufferLength and not
  // IoControlCode, so both values reach the driver.
  next->Parameters.Others.Argument1 = argument1;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  return SendAndWait(top, irp, false);
}

NTSTATUS PnpManager::OpenHandle(PnpDevice* node, PFILE_OBJECT* file) {
  PDEVICE_OBJECT top = TopOf(node);
  if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = AllocateRequest(top, IRP_MJ_CREATE, 0, STATUS_SUCCESS);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* object = new FILE_OBJECT{};
  // The handle is tied to the device that was on top when it was opened. CloseHandle sends its
  // close there even if the stack has changed since.
  object->DeviceObject = top;
  IoGetNextIrpStackLocation(irp)->FileObject = object;
  irp->Tail.Overlay.OriginalFileObject = object;
  ObReferenceObject(top);  // the handle's reference, seen by the driver as an open handle
  const NTSTATUS status = SendAndWait(top, irp, false);
  // A refused create leaves no handle: the reference and the file object are undone and no close
  // request follows.
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(top);
    delete object;
    return status;
  }
  {
    std::lock_guard lock(mutex_);
    node->Files.push_back(object);
    node->OpenHandles = static_cast<ULONG>(node->Files.size());
  }
  *file = object;
  return status;
}

NTSTATUS PnpManager::CloseHandle(PnpDevice* node, PFILE_OBJECT file) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(node->Files.begin(), node->Files.end(), file);
    if (it == node->Files.end()) return STATUS_INVALID_HANDLE;
    // Removed from the list before the close is sent, so a second close of the same file gets
    // STATUS_INVALID_HANDLE instead of using a deleted object.
    node->Files.erase(it);
  }
  PDEVICE_OBJECT device = file->DeviceObject;
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  PIRP irp = AllocateRequest(device, IRP_MJ_CLOSE, 0, STATUS_SUCCESS);
  // If no request can be allocated, the drivers see no close, but the reference and the file
  // object are still released and the error is returned.
  if (irp != nullptr) {
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    irp->Tail.Overlay.OriginalFileObject = file;
    status = SendAndWait(device, irp, false);
  }
  // Dropped before any deferred removal below, so that this handle does not keep the device object
  // alive when its driver deletes it.
  ObDereferenceObject(device);
  delete file;
  bool removeNow = false;
  {
    std::lock_guard lock(mutex_);
    node->OpenHandles = static_cast<ULONG>(node->Files.size());
    // True for the last handle of a device that has already departed. Closing the last handle of a
    // present device leaves its stack running.
    removeNow = node->RemovalDeferred && node->OpenHandles == 0;
  }
  if (removeNow) {
    RemoveStack(node);
    node->Bus.reset();
  }
  return status;
}

std::vector<PnpManager::PowerRequestRecord> PnpManager::PowerRequests() const {
  std::lock_guard lock(mutex_);
  return powerRequests_;
}

void PnpManager::SetPowerRequestsDeferred(bool deferred) {
  // Affects requests made from now on: they are sent from a work item instead of inside
  // PoRequestPowerIrp.
  std::lock_guard lock(mutex_);
  powerDeferred_ = deferred;
}

void PnpManager::FailPowerRequests(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  // A failure status makes later power requests fail with it; a success status such as
  // STATUS_SUCCESS turns this off again.
  powerFailure_ = status;
}

// Target of the PoRequestPowerIrp hook, static because the hook is a plain function with `manager`
// as its context. It builds a device power request for the top of the stack and sends it directly
// or from a work item.
NTSTATUS PnpManager::RequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                                     PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp,
                                     PVOID manager) {
  auto* self = static_cast<PnpManager*>(manager);
  bool deferred = false;
  NTSTATUS failure = STATUS_SUCCESS;
  {
    std::lock_guard lock(self->mutex_);
    // Recorded before any check, so PowerRequests also lists requests that were refused or failed.
    self->powerRequests_.push_back({device, minorFunction, state});
    deferred = self->powerDeferred_;
    failure = self->powerFailure_;
  }
  if (!NT_SUCCESS(failure)) return failure;
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER)
    return STATUS_INVALID_PARAMETER;

  auto* request = static_cast<RequestedPower*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(RequestedPower), kPnpManagerTag));
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Power requests enter at the top of the stack even when a lower device asks. The reference
  // keeps that device alive until a deferred send has run.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP powerIrp = AllocateRequest(top, IRP_MJ_POWER, minorFunction, STATUS_NOT_SUPPORTED);
  PIO_WORKITEM item = deferred && powerIrp != nullptr ? IoAllocateWorkItem(device) : nullptr;
  // Nothing has been sent yet, so whatever was obtained is given back here. The completion
  // callback is not called, as the caller gets the error directly.
  if (powerIrp == nullptr || (deferred && item == nullptr)) {
    if (powerIrp != nullptr) IoFreeIrp(powerIrp);
    ObDereferenceObject(top);
    ExFreePoolWithTag(request, kPnpManagerTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *request = RequestedPower{device, minorFunction, state, completion, context, top, powerIrp, item};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(powerIrp);
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = state;
  IoSetCompletionRoutine(powerIrp, RequestedPowerDone, request, TRUE, TRUE, TRUE);
  // Handed out before sending, because a direct send may finish and free the request before it
  // returns.
  if (irp != nullptr) *irp = powerIrp;
  if (deferred)
    IoQueueWorkItem(item, SendRequestedPower, DelayedWorkQueue, request);
  else
    SendRequestedPower(device, request);
  // Returned even if a direct send has already completed. The real outcome reaches the requester
  // through its completion callback.
  return STATUS_PENDING;
}
