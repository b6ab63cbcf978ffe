// The stream class host and the stream class calls a minidriver makes (registration,
// completion notifications, filter registration), which find their host through the driver
// object, the device extension or the physical device they name.
#include "platform/streamhost.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

// Which host owns a driver object, a device extension or a physical device.
struct HostDirectory {
  // Held just for one edit or scan of Keys. No function here takes a host's lock while holding it,
  // so it cannot deadlock with them.
  std::mutex Lock;
  // One host can appear under three keys: its driver object, its device extension and its physical
  // device. Duplicates are not checked; HostOf returns the earliest match.
  std::vector<std::pair<const void*, StreamClassHost*>> Keys;
};

// Built on first use, so a host created during static initialisation finds it ready. The language
// makes the first call thread-safe.
HostDirectory& Directory() {
  static HostDirectory directory;
  return directory;
}

void AddKey(const void* key, StreamClassHost* host) {
  HostDirectory& d = Directory();
  std::lock_guard<std::mutex> guard(d.Lock);
  d.Keys.emplace_back(key, host);
}

// Matches on the host rather than the key, so the destructor need not know how far loading and
// initialization got.
void RemoveKeys(StreamClassHost* host) {
  HostDirectory& d = Directory();
  std::lock_guard<std::mutex> guard(d.Lock);
  std::erase_if(d.Keys, [&](const auto& k) { return k.second == host; });
}

// The returned pointer is borrowed. The directory lock is released before the caller uses it, so
// the host has to outlive the call.
StreamClassHost* HostOf(const void* key) {
  if (key == nullptr) return nullptr;
  HostDirectory& d = Directory();
  std::lock_guard<std::mutex> guard(d.Lock);
  for (const auto& k : d.Keys)
    if (k.first == key) return k.second;
  return nullptr;
}

// Rounds up to whole max_align_t units, so the block suits any type of ordinary alignment. With a
// 32-byte unit, 40 bytes give (40 + 31) / 32 = 2 units, and 0 bytes give 0, which is raised to 1.
std::unique_ptr<std::max_align_t[]> ZeroedBlock(ULONG bytes) {
  // At least one unit, so that every extension has an address of its own.
  const std::size_t units = std::max<std::size_t>(1, (bytes + sizeof(std::max_align_t) - 1) /
                                                         sizeof(std::max_align_t));
  std::unique_ptr<std::max_align_t[]> block(new std::max_align_t[units]);
  // Every byte, padding included: value-initialising max_align_t may leave its padding alone.
  std::memset(block.get(), 0, units * sizeof(std::max_align_t));
  return block;
}

// One stack location, for the IRP that NewRequest attaches to data requests.
constexpr CCHAR kDataRequestStackSize = 1;
// Both prefixes end in a backslash, so LoadDriver can append the service name directly: "foo"
// becomes \Driver\foo.
constexpr std::u16string_view kServicesKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr std::u16string_view kDriverDirectory = u"\\Driver\\";

}  // namespace

// ---------------------------------------------------------------------------------------------
// HostRequest

HostRequest::HostRequest(StreamClassHost* host, Kind kind, HostStream* stream, ULONG extensionSize)
    : host_(host), kind_(kind), stream_(stream), extensionSize_(extensionSize) {
  // When the minidriver asked for no per-request extension, the pointer stays null instead of
  // naming the one-unit block ZeroedBlock(0) would return.
  if (extensionSize > 0) extension_ = ZeroedBlock(extensionSize);
}

// The state is read under the request lock, which is released before Fault and Unregister take the
// host lock. CloseStream and OutstandingRequests lock the host first and the request second, so
// holding both here in reverse could deadlock.
HostRequest::~HostRequest() {
  bool outstanding;
  {
    std::lock_guard<std::mutex> guard(lock_);
    outstanding = state_ == State::Sent || state_ == State::Completing;
  }
  if (outstanding) host_->Fault("a request was destroyed while the minidriver still held it");
  // The host's list holds plain pointers, so the entry must go before the members do. A search
  // that meets it earlier gets null from weak_from_this().lock(), because the last owner is
  // already gone.
  host_->Unregister(this);
  if (irp_ != nullptr) IoFreeIrp(irp_);
}

// Also true for a request the host refused without delivering it, since FinishUndelivered ends in
// the same state.
bool HostRequest::IsComplete() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ == State::Complete;
}

// Blocks until the request is Complete, so it must have been sent or it waits forever. A refused
// request returns at once with the refusal status.
NTSTATUS HostRequest::Wait() const {
  std::unique_lock<std::mutex> guard(lock_);
  completed_.wait(guard, [&] { return state_ == State::Complete; });
  return outcome_.Status;
}

bool HostRequest::WaitFor(ULONG realTimeMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return completed_.wait_for(guard, std::chrono::milliseconds(realTimeMs),
                             [&] { return state_ == State::Complete; });
}

// Returns a copy. Send clears the outcome, so between sending and completion the caller sees a
// default one.
RequestOutcome HostRequest::Outcome() const {
  std::lock_guard<std::mutex> guard(lock_);
  return outcome_;
}

// The thread that made the completion call or, for a refused request, the one that tried to send
// it. It is recorded before the completion hook runs, so the hook can read it.
std::thread::id HostRequest::CompletionThread() const {
  std::lock_guard<std::mutex> guard(lock_);
  return thread_;
}

// Numbers completions across the whole host. It is 0 for a refused request and, after Send, until
// the minidriver's completion is recorded.
ULONG HostRequest::CompletionOrder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return order_;
}

// ---------------------------------------------------------------------------------------------
// StreamClassHost: minidriver and adapter

StreamClassHost::StreamClassHost() = default;

// A request calls back into its host when destroyed, so requests have to go before the host. The
// keys are removed before the driver object is deleted, so a new object at the same address cannot
// lead to this host.
StreamClassHost::~StreamClassHost() {
  if (OutstandingRequests() > 0) Fault("the host was destroyed with requests outstanding");
  RemoveKeys(this);
  if (driver_ != nullptr) PlatformDeleteDriverObject(driver_);
}

// Armed for one registration attempt: RegisterAdapter clears it when it returns the status.
// Passing STATUS_SUCCESS disarms it.
void StreamClassHost::FailNextRegistration(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  failRegistration_ = status;
}

// Works once per host. After a failing driverEntry, driver_ stays set, so a second load is
// refused.
NTSTATUS StreamClassHost::LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& serviceName) {
  if (driver_ != nullptr || driverEntry == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const std::u16string driverName = std::u16string(kDriverDirectory) + serviceName;
  const NTSTATUS created = PlatformCreateDriverObject(driverName.c_str(), &driver_);
  if (!NT_SUCCESS(created)) return created;
  // The key must exist before driverEntry runs, because StreamClassRegisterAdapter finds the host
  // through this driver object.
  AddKey(driver_, this);

  // The text is a member because registryPath_ points into it; the path therefore stays readable
  // after driverEntry returns.
  registryPathText_ = std::u16string(kServicesKey) + serviceName;
  registryPath_.Buffer = registryPathText_.data();
  // UNICODE_STRING lengths are in bytes, and Length leaves out the terminator: a 10-character path
  // gives Length 20 and MaximumLength 22.
  registryPath_.Length = static_cast<USHORT>(registryPathText_.size() * sizeof(WCHAR));
  registryPath_.MaximumLength = static_cast<USHORT>(registryPath_.Length + sizeof(WCHAR));

  // Called without lock_, because the driver re-enters RegisterAdapter, which takes that
  // non-recursive mutex.
  const NTSTATUS status = driverEntry(driver_, &registryPath_);
  std::lock_guard<std::mutex> guard(lock_);
  // Success alone is not enough: a driver that returns success without registering stays unloaded,
  // although the caller still receives its success status.
  loaded_ = NT_SUCCESS(status) && registered_;
  return status;
}

bool StreamClassHost::IsLoaded() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loaded_;
}

NTSTATUS StreamClassHost::RegisterAdapter(PHW_INITIALIZATION_DATA data) {
  std::lock_guard<std::mutex> guard(lock_);
  // An armed failure is consumed before the data is looked at, so even an invalid registration
  // uses it up.
  if (failRegistration_ != STATUS_SUCCESS) {
    const NTSTATUS status = failRegistration_;
    failRegistration_ = STATUS_SUCCESS;
    return status;
  }
  // A larger structure is accepted; just the part this host knows is copied.
  if (data == nullptr || data->HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA))
    return STATUS_REVISION_MISMATCH;
  if (data->HwReceivePacket == nullptr) return STATUS_INVALID_PARAMETER;
  if (registered_) return STATUS_INVALID_DEVICE_STATE;
  // Copied, so the minidriver may build the structure on its stack. registered_ prevents a second
  // copy, which is why later code can read the entry points and sizes without lock_.
  registration_ = *data;
  registered_ = true;
  return STATUS_SUCCESS;
}

// Runs at most once per host: adapter_ leaves None here and no path sets it back, even after a
// failure or a removal. Claiming Initializing under the lock stops two callers from both going
// ahead.
NTSTATUS StreamClassHost::InitializeDevice(PDEVICE_OBJECT physicalDevice) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!loaded_ || adapter_ != AdapterState::None) return STATUS_DEVICE_NOT_READY;
    adapter_ = AdapterState::Initializing;
  }
  deviceExtension_ = ZeroedBlock(registration_.DeviceExtensionSize);
  physicalDevice_ = physicalDevice;
  // Both keys must be in place before delivery. The minidriver may complete the request inside the
  // call, and StreamClassDeviceNotification finds the host through the extension.
  AddKey(deviceExtension_.get(), this);
  if (physicalDevice != nullptr) AddKey(physicalDevice, this);

  portConfig_ = PORT_CONFIGURATION_INFORMATION{};
  portConfig_.SizeOfThisPacket = sizeof(PORT_CONFIGURATION_INFORMATION);
  portConfig_.HwDeviceExtension = deviceExtension_.get();
  portConfig_.PhysicalDeviceObject = physicalDevice;
  portConfig_.RealPhysicalDeviceObject = physicalDevice;

  // Prepared and delivered by hand rather than through Send, whose DeliveryRefusal turns requests
  // away while the adapter is Initializing.
  std::shared_ptr<HostRequest> init = NewRequest(HostRequest::Kind::Device, nullptr, SRB_INITIALIZE_DEVICE);
  // portConfig_ is a member because the minidriver's answer in it outlives the request:
  // QueryStreamInfo later reads StreamDescriptorSize from it.
  init->Srb.CommandData.ConfigInfo = &portConfig_;
  {
    std::lock_guard<std::mutex> guard(init->lock_);
    init->state_ = HostRequest::State::Sent;
  }
  init->Srb.Status = STATUS_PENDING;
  Deliver(*init);  // alone: every other request is refused while the adapter initializes
  // lock_ is free during the wait, since CompleteRequest needs it, possibly on another thread.
  const NTSTATUS status = init->Wait();

  std::lock_guard<std::mutex> guard(lock_);
  // InitFailed still lets device requests through DeliveryRefusal, but IsInitialized is false, so
  // QueryStreamInfo and OpenStream answer STATUS_DEVICE_NOT_READY.
  adapter_ = NT_SUCCESS(status) ? AdapterState::Initialized : AdapterState::InitFailed;
  return status;
}

// Depends on the descriptor size the minidriver stored during InitializeDevice. An earlier
// descriptor is kept unless the new one passes the checks.
NTSTATUS StreamClassHost::QueryStreamInfo() {
  if (!IsInitialized()) return STATUS_DEVICE_NOT_READY;
  const ULONG size = portConfig_.StreamDescriptorSize;
  if (size < sizeof(HW_STREAM_HEADER)) return STATUS_INVALID_BUFFER_SIZE;
  std::unique_ptr<std::max_align_t[]> buffer = ZeroedBlock(size);
  RequestOutcome out = DeviceRequest(SRB_GET_STREAM_INFO, [&](HW_STREAM_REQUEST_BLOCK& srb) {
    srb.CommandData.StreamBuffer = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer.get());
  });
  if (!NT_SUCCESS(out.Status)) return out.Status;
  const auto* header = reinterpret_cast<const HW_STREAM_HEADER*>(buffer.get());
  // The minidriver's stream count is checked against the buffer, because StreamInformation later
  // indexes by it. A count of 3 needs the header plus three information entries to fit in size
  // bytes.
  if (header->SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION) ||
      sizeof(HW_STREAM_HEADER) + static_cast<std::size_t>(header->NumberOfStreams) *
                                     sizeof(HW_STREAM_INFORMATION) > size)
    return STATUS_INVALID_BUFFER_SIZE;
  std::lock_guard<std::mutex> guard(lock_);
  // StreamInformation and HostStream::info_ point into this buffer, so those pointers last until
  // the next successful query or the end of the host.
  streamDescriptor_ = std::move(buffer);
  streamDescriptorSize_ = size;
  return STATUS_SUCCESS;
}

NTSTATUS StreamClassHost::CompleteInitialization() {
  return DeviceRequest(SRB_INITIALIZATION_COMPLETE).Status;
}

// The order matters: initialization supplies the descriptor size the query needs. The first
// failure stops the sequence and is returned, with the adapter left in the state it had reached.
NTSTATUS StreamClassHost::StartDevice(PDEVICE_OBJECT physicalDevice) {
  NTSTATUS status = InitializeDevice(physicalDevice);
  if (NT_SUCCESS(status)) status = QueryStreamInfo();
  if (NT_SUCCESS(status)) status = CompleteInitialization();
  return status;
}

NTSTATUS StreamClassHost::SurpriseRemoval() { return DeviceRequest(SRB_SURPRISE_REMOVAL).Status; }

NTSTATUS StreamClassHost::RemoveDevice() {
  // Collected first and closed outside the lock, since CloseStream sends a request and takes lock_
  // itself. The pointers stay valid because streams_ grows but is not trimmed here.
  std::vector<HostStream*> open;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& s : streams_)
      if (s->open_) open.push_back(s.get());
  }
  for (HostStream* s : open) CloseStream(s);
  // This status is the one returned; results of the closes above are dropped.
  const NTSTATUS status = DeviceRequest(SRB_UNINITIALIZE_DEVICE).Status;
  std::lock_guard<std::mutex> guard(lock_);
  // Set whatever the minidriver answered. From here on DeliveryRefusal refuses every request.
  adapter_ = AdapterState::Removed;
  return status;
}

bool StreamClassHost::IsInitialized() const {
  std::lock_guard<std::mutex> guard(lock_);
  return adapter_ == AdapterState::Initialized;
}

const HW_STREAM_DESCRIPTOR* StreamClassHost::StreamDescriptor() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reinterpret_cast<const HW_STREAM_DESCRIPTOR*>(streamDescriptor_.get());
}

// Null until a stream query has succeeded and for numbers out of range: with 3 streams, 0 to 2 are
// valid.
const HW_STREAM_INFORMATION* StreamClassHost::StreamInformation(ULONG streamNumber) const {
  const HW_STREAM_DESCRIPTOR* d = StreamDescriptor();
  if (d == nullptr || streamNumber >= d->StreamHeader.NumberOfStreams) return nullptr;
  // StreamInfo is the first element of an array that runs on past the declared structure, so the
  // number is a plain offset from it.
  return &d->StreamInfo + streamNumber;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::shared_ptr<HostRequest> StreamClassHost::NewRequest(HostRequest::Kind kind, HostStream* stream,
                                                         SRB_COMMAND command) {
  // Put into a shared_ptr at once, because CompleteRequest and AdvanceTimeouts obtain their own
  // references through weak_from_this.
  std::shared_ptr<HostRequest> r(new HostRequest(this, kind, stream, registration_.PerRequestExtensionSize));
  HW_STREAM_REQUEST_BLOCK& srb = r->Srb;
  srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  srb.Command = command;
  srb.Status = STATUS_PENDING;
  // Null for device requests; OpenStream and CloseStream, which use device requests about a
  // stream, fill it in themselves.
  srb.StreamObject = stream != nullptr ? &stream->Object : nullptr;
  srb.HwDeviceExtension = deviceExtension_.get();
  srb.SRBExtension = r->extension_.get();
  // Data requests get an IRP, freed by the request's destructor. The default time-out is given to
  // the other kinds.
  if (kind == HostRequest::Kind::StreamData) {
    r->irp_ = IoAllocateIrp(kDataRequestStackSize, FALSE);
    srb.Irp = r->irp_;
    srb.Flags = SRB_HW_FLAGS_DATA_TRANSFER | SRB_HW_FLAGS_STREAM_REQUEST;
  } else {
    srb.TimeoutOriginal = DefaultTimeoutSeconds;
    srb.Flags = kind == HostRequest::Kind::StreamControl ? SRB_HW_FLAGS_STREAM_REQUEST : 0;
  }
  srb.TimeoutCounter = srb.TimeoutOriginal;
  std::lock_guard<std::mutex> guard(lock_);
  // The list does not own the request; its destructor takes the entry out. Completions are matched
  // against this list, so a block missing from it is reported as a fault.
  requests_.push_back(r.get());
  return r;
}

std::shared_ptr<HostRequest> StreamClassHost::NewDeviceRequest(SRB_COMMAND command) {
  return NewRequest(HostRequest::Kind::Device, nullptr, command);
}

std::shared_ptr<HostRequest> StreamClassHost::NewStreamRequest(HostStream* stream, SRB_COMMAND command) {
  return NewRequest(HostRequest::Kind::StreamControl, stream, command);
}

std::shared_ptr<HostRequest> StreamClassHost::NewDataRequest(HostStream* stream, SRB_COMMAND command,
                                                             KSSTREAM_HEADER* headers, ULONG count) {
  std::shared_ptr<HostRequest> r = NewRequest(HostRequest::Kind::StreamData, stream, command);
  // Just the pointer is stored, so the caller keeps the header array alive until the request
  // completes.
  r->Srb.CommandData.DataBufferArray = headers;
  r->Srb.NumberOfBuffers = count;
  return r;
}

void StreamClassHost::Unregister(HostRequest* request) {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase(requests_, request);
}

// Returns STATUS_SUCCESS when delivery is allowed. InitFailed is deliberately absent from the
// refused states below, so a device can still be sent requests after a failed initialization.
NTSTATUS StreamClassHost::DeliveryRefusal(const HostRequest& request) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!loaded_) return STATUS_DEVICE_NOT_READY;
  if (adapter_ == AdapterState::None || adapter_ == AdapterState::Initializing ||
      adapter_ == AdapterState::Removed)
    return STATUS_DEVICE_NOT_READY;
  // Stream requests need an open stream. This is why opening goes out as a device request: the
  // stream is not open until that request succeeds.
  if (request.kind_ != HostRequest::Kind::Device && (request.stream_ == nullptr || !request.stream_->open_))
    return STATUS_INVALID_DEVICE_STATE;
  return STATUS_SUCCESS;
}

// Completes a request inside the host, so that waiters wake although no minidriver saw it. The
// byte count is taken as the caller left it, which lets Property report a required size.
void StreamClassHost::FinishUndelivered(HostRequest& request, NTSTATUS status) {
  request.Srb.Status = status;
  {
    std::lock_guard<std::mutex> guard(request.lock_);
    request.outcome_ = RequestOutcome{status, request.Srb, request.Srb.ActualBytesTransferred};
    request.thread_ = std::this_thread::get_id();
    // No completion number is used up; 0 marks a request that was not delivered.
    request.order_ = 0;
    request.state_ = HostRequest::State::Complete;
  }
  request.completed_.notify_all();
}

// A request may be sent again once it is Complete. While the minidriver holds it, sending again is
// a fault and changes nothing in it.
void StreamClassHost::Send(HostRequest& request) {
  // Asked before the request lock is taken, because it locks the host, and the order is host
  // first, request second.
  const NTSTATUS refusal = DeliveryRefusal(request);
  bool outstanding;
  {
    // One locked step: the test that the minidriver does not hold it, and the hand-over.
    std::lock_guard<std::mutex> guard(request.lock_);
    outstanding = request.state_ == HostRequest::State::Sent || request.state_ == HostRequest::State::Completing;
    if (!outstanding && refusal == STATUS_SUCCESS) {
      // A reused request must look new: the minidriver's leftovers in the extension, the byte
      // count, the outcome and the spent time-out are all reset.
      if (request.extension_) std::memset(request.extension_.get(), 0, request.extensionSize_);
      request.Srb.Status = STATUS_PENDING;
      request.Srb.TimeoutCounter = request.Srb.TimeoutOriginal;
      request.Srb.ActualBytesTransferred = 0;
      request.outcome_ = RequestOutcome{};
      request.order_ = 0;
      // Set before Deliver, because the minidriver may complete inside the entry call and
      // CompleteRequest rejects a request that is not Sent.
      request.state_ = HostRequest::State::Sent;
    }
  }
  if (outstanding) {
    // Not delivered: the minidriver still holds it.
    Fault("a request was sent again while the minidriver still held it");
    return;
  }
  if (refusal != STATUS_SUCCESS) {
    FinishUndelivered(request, refusal);
    return;
  }
  Deliver(request);
}

// Expects the request to be marked Sent already. The stream entry points are read from the stream
// object at each delivery, so they are whatever the minidriver stored while opening it, or what
// AttachStream was given.
void StreamClassHost::Deliver(HostRequest& request) {
  PHW_RECEIVE_DEVICE_SRB entry = nullptr;
  switch (request.kind_) {
    case HostRequest::Kind::Device:
      entry = registration_.HwReceivePacket;
      break;
    case HostRequest::Kind::StreamControl:
      entry = request.stream_->Object.ReceiveControlPacket;
      break;
    case HostRequest::Kind::StreamData:
      entry = request.stream_->Object.ReceiveDataPacket;
      break;
  }
  // Without an entry point nothing was handed over, so the request is finished here and waiters
  // get STATUS_INVALID_DEVICE_REQUEST instead of blocking.
  if (entry == nullptr) {
    {
      std::lock_guard<std::mutex> guard(request.lock_);
      request.state_ = HostRequest::State::Idle;
    }
    FinishUndelivered(request, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  // Called with no lock held. The request may already be Complete when this returns, so nothing
  // touches it afterwards.
  entry(&request.Srb);
}

RequestOutcome StreamClassHost::SendAndWait(HostRequest& request) {
  Send(request);
  std::unique_lock<std::mutex> guard(request.lock_);
  // The state is tested before sleeping, so a completion that arrived during Send is not missed.
  request.completed_.wait(guard, [&] { return request.state_ == HostRequest::State::Complete; });
  return request.outcome_;
}

// fill runs before sending and may store pointers to the caller's locals, as QueryStreamInfo does
// with its buffer, because this returns only after completion.
RequestOutcome StreamClassHost::DeviceRequest(SRB_COMMAND command,
                                              const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& fill) {
  std::shared_ptr<HostRequest> r = NewDeviceRequest(command);
  if (fill) fill(r->Srb);
  return SendAndWait(*r);
}

RequestOutcome StreamClassHost::StreamRequest(HostStream* stream, SRB_COMMAND command,
                                              const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& fill) {
  std::shared_ptr<HostRequest> r = NewStreamRequest(stream, command);
  if (fill) fill(r->Srb);
  return SendAndWait(*r);
}

// Validates a completion, runs the hook, then publishes the outcome and wakes waiters. Misuse is
// recorded as faults, and a request that was Sent still completes, so its waiters do not hang.
void StreamClassHost::CompleteRequest(PHW_STREAM_REQUEST_BLOCK srb, bool streamNotification,
                                      PHW_STREAM_OBJECT streamObject) {
  std::shared_ptr<HostRequest> r;
  std::shared_ptr<const CompletionHook> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The shared copy keeps the hook alive even if SetCompletionHook replaces it while it runs.
    hook = hook_;
    for (HostRequest* candidate : requests_) {
      // Compared by address alone, so an unknown block is reported without being read here.
      if (&candidate->Srb == srb) {
        // This reference keeps the request alive through the hook and the notification, even if
        // its sender drops it as soon as it is Complete. It is null when the request is already
        // being destroyed, which then counts as unknown.
        r = candidate->weak_from_this().lock();
        break;
      }
    }
  }
  if (!r) {
    Fault("completion of a request block the host did not send (or no longer has)");
    return;
  }

  // Gathered under the request lock and reported after it: Fault takes the host lock, which must
  // not be acquired second.
  std::vector<std::string> problems;
  bool completes = false;
  {
    std::lock_guard<std::mutex> guard(r->lock_);
    // Completing counts as a second completion too, so a repeat made while the hook runs is
    // caught, and the first outcome stands.
    if (r->state_ != HostRequest::State::Sent) {
      problems.push_back(r->state_ == HostRequest::State::Idle
                             ? "completion of a request that was not sent"
                             : "second completion of one request (command " +
                                   std::to_string(srb->Command) + ")");
    } else {
      const bool streamRequest = r->kind_ != HostRequest::Kind::Device;
      if (streamNotification != streamRequest)
        problems.push_back(streamRequest ? "stream request completed as a device request"
                                         : "device request completed as a stream request");
      if (streamNotification && streamObject != srb->StreamObject)
        problems.push_back("stream request completed for another stream object");
      if (srb->Status == STATUS_PENDING) problems.push_back("request completed with STATUS_PENDING");
      // Checked on success only, since other statuses may report a needed size. With an 8-byte
      // buffer, 12 bytes and STATUS_SUCCESS is a fault. Property and DataIntersection set the
      // limit.
      if (r->checkBytes_ && srb->Status == STATUS_SUCCESS && srb->ActualBytesTransferred > r->bytesLimit_)
        problems.push_back("more bytes reported than the buffer holds (" +
                           std::to_string(srb->ActualBytesTransferred) + " > " +
                           std::to_string(r->bytesLimit_) + ")");
      // Claims the completion before the lock is released, so a competing one cannot also pass
      // while the hook runs.
      r->state_ = HostRequest::State::Completing;
      r->thread_ = std::this_thread::get_id();
      completes = true;
    }
  }
  for (const std::string& p : problems) Fault(p);
  if (!completes) return;

  // Runs on the completing thread with no lock held and before the request is Complete. Waiters
  // are still blocked, so a hook that waits for this same request would never return.
  if (hook) (*hook)(*r);

  // Taken after the hook, so the order follows the end of hooks rather than the arrival of calls.
  // fetch_add returns the old value: after 4 completions this one gets 5.
  const ULONG order = completions_.fetch_add(1) + 1;
  if (r->irp_ != nullptr) r->irp_->IoStatus.Status = srb->Status;
  {
    std::lock_guard<std::mutex> guard(r->lock_);
    // The whole block is copied, because sending the request again resets the original.
    r->outcome_ = RequestOutcome{srb->Status, *srb, srb->ActualBytesTransferred};
    r->order_ = order;
    r->state_ = HostRequest::State::Complete;
  }
  r->completed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Properties and intersection

RequestOutcome StreamClassHost::DeviceProperty(KSPROPERTY* property, ULONG propertySize, PVOID data,
                                               ULONG dataSize) {
  // Before a successful stream query there are no sets, so an otherwise valid request ends with
  // STATUS_PROPSET_NOT_FOUND.
  const HW_STREAM_DESCRIPTOR* d = StreamDescriptor();
  const KSPROPERTY_SET* sets = d ? d->StreamHeader.DevicePropertiesArray : nullptr;
  const ULONG count = d ? d->StreamHeader.NumDevPropArrayEntries : 0;
  return Property(nullptr, sets, count, property, propertySize, data, dataSize);
}

RequestOutcome StreamClassHost::StreamProperty(HostStream* stream, KSPROPERTY* property,
                                               ULONG propertySize, PVOID data, ULONG dataSize) {
  // info_ was looked up when the stream was created. It is null if no descriptor existed then or
  // the number was not published, and the property set is then not found.
  const HW_STREAM_INFORMATION* info = stream != nullptr ? stream->info_ : nullptr;
  const KSPROPERTY_SET* sets = info ? info->StreamPropertiesArray : nullptr;
  const ULONG count = info ? info->NumStreamPropArrayEntries : 0;
  return Property(stream, sets, count, property, propertySize, data, dataSize);
}

namespace {

// Bytes of the whole basic-support answer of `item`: the description, then each member list as
// its header and its members.
ULONG DescriptionSize(const KSPROPERTY_ITEM& item) {
  // Has to agree with what WriteBasicSupport copies, which relies on this total to decide whether
  // everything fits. With a 40-byte description and 16-byte headers, one list of 3 members of 8
  // bytes gives 40 + 16 + 24 = 80.
  ULONG size = static_cast<ULONG>(sizeof(KSPROPERTY_DESCRIPTION));
  if (item.Values == nullptr) return size;
  for (ULONG i = 0; i < item.Values->MembersListCount; ++i) {
    const KSPROPERTY_MEMBERSHEADER& h = item.Values->MembersList[i].MembersHeader;
    size += static_cast<ULONG>(sizeof(KSPROPERTY_MEMBERSHEADER)) + h.MembersSize * h.MembersCount;
  }
  return size;
}

ULONG AccessFlags(const KSPROPERTY_ITEM& item) {
  return KSPROPERTY_TYPE_BASICSUPPORT | (item.GetSupported ? KSPROPERTY_TYPE_GET : 0) |
         (item.SetSupported ? KSPROPERTY_TYPE_SET : 0);
}

// Writes the basic-support answer of `item` into `data` as far as `dataSize` allows and returns
// the bytes written: the access flags alone (4 bytes), the description header alone, or the
// whole description. 0 when the buffer holds none of these.
ULONG WriteBasicSupport(const KSPROPERTY_ITEM& item, UCHAR* data, ULONG dataSize) {
  const ULONG access = AccessFlags(item);
  // An exact match: a buffer of 5 bytes holds the flags but is neither this size nor large enough
  // for a description, and yields 0.
  if (dataSize == sizeof(ULONG)) {
    std::memcpy(data, &access, sizeof access);
    return sizeof access;
  }
  if (dataSize < sizeof(KSPROPERTY_DESCRIPTION)) return 0;
  const ULONG total = DescriptionSize(item);
  KSPROPERTY_DESCRIPTION d{};
  d.AccessFlags = access;
  // The full size is reported even when just the header fits, so the caller can ask again with a
  // large enough buffer.
  d.DescriptionSize = total;
  if (item.Values != nullptr) {
    d.PropTypeSet = item.Values->PropTypeSet;
    d.MembersListCount = item.Values->MembersListCount;
  } else {
    d.PropTypeSet = KSIDENTIFIER{KSPROPTYPESETID_General, VT_ILLEGAL, 0};
  }
  std::memcpy(data, &d, sizeof d);
  // Member lists are written all or not at all; a buffer between the two sizes receives the header
  // alone.
  if (dataSize < total || item.Values == nullptr) return sizeof d;
  ULONG at = sizeof d;
  for (ULONG i = 0; i < item.Values->MembersListCount; ++i) {
    const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[i];
    std::memcpy(data + at, &list.MembersHeader, sizeof list.MembersHeader);
    at += sizeof list.MembersHeader;
    const ULONG bytes = list.MembersHeader.MembersSize * list.MembersHeader.MembersCount;
    // An empty list may have a null Members pointer, which memcpy must not be given even for zero
    // bytes.
    if (bytes > 0) std::memcpy(data + at, list.Members, bytes);
    at += bytes;
  }
  return at;
}

}  // namespace

RequestOutcome StreamClassHost::Property(HostStream* stream, const KSPROPERTY_SET* sets,
                                         ULONG setCount, KSPROPERTY* property, ULONG propertySize,
                                         PVOID data, ULONG dataSize) {
  // Flags may be read only once the caller's size is known to cover the structure. Otherwise type
  // is 0 and the request is refused below.
  const bool validHeader = property != nullptr && propertySize >= sizeof(KSPROPERTY);
  const ULONG type = validHeader ? property->Flags : 0;
  const bool set = type == KSPROPERTY_TYPE_SET;
  SRB_COMMAND command;
  if (stream != nullptr)
    command = set ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY;
  else
    command = set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY;
  // Created before validation, so that refusals give the caller a RequestOutcome in the same form
  // as a delivered request.
  std::shared_ptr<HostRequest> r =
      stream != nullptr ? NewStreamRequest(stream, command) : NewDeviceRequest(command);

  // Ends the request in the host, for basic-support successes as well as errors. The bytes are
  // stored first because FinishUndelivered copies the block into the outcome.
  auto refuse = [&](NTSTATUS status, ULONG bytes) {
    r->Srb.ActualBytesTransferred = bytes;
    FinishUndelivered(*r, status);
    return r->Outcome();
  };
  if (!validHeader) return refuse(STATUS_INVALID_BUFFER_SIZE, 0);
  const bool basicSupport = type == KSPROPERTY_TYPE_BASICSUPPORT;
  // Flags are compared whole, so a combination such as get with set matches none of the three and
  // is refused.
  if (type != KSPROPERTY_TYPE_GET && type != KSPROPERTY_TYPE_SET && !basicSupport)
    return refuse(STATUS_NOT_SUPPORTED, 0);

  // setCount serves as "not found". The first matching set wins, and its index is passed on to the
  // minidriver.
  ULONG setIndex = setCount;
  for (ULONG i = 0; i < setCount; ++i)
    if (sets[i].Set != nullptr && *sets[i].Set == property->Set) {
      setIndex = i;
      break;
    }
  if (setIndex == setCount) return refuse(STATUS_PROPSET_NOT_FOUND, 0);
  const KSPROPERTY_SET& s = sets[setIndex];
  const KSPROPERTY_ITEM* item = nullptr;
  for (ULONG i = 0; i < s.PropertiesCount; ++i)
    if (s.PropertyItem[i].PropertyId == property->Id) {
      item = &s.PropertyItem[i];
      break;
    }
  if (item == nullptr) return refuse(STATUS_NOT_FOUND, 0);
  // Handled before the get and set checks, so an item that supports neither still describes
  // itself. An empty buffer asks for the size and gets it with STATUS_BUFFER_OVERFLOW.
  if (basicSupport) {
    // Answered from the published item, as the stream class does; the minidriver is not asked.
    if (dataSize == 0) return refuse(STATUS_BUFFER_OVERFLOW, DescriptionSize(*item));
    if (data == nullptr) return refuse(STATUS_BUFFER_TOO_SMALL, 0);
    const ULONG written = WriteBasicSupport(*item, static_cast<UCHAR*>(data), dataSize);
    return refuse(written == 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS, written);
  }
  if (!(set ? item->SetSupported : item->GetSupported)) return refuse(STATUS_INVALID_DEVICE_REQUEST, 0);
  if (propertySize < item->MinProperty) return refuse(STATUS_INVALID_BUFFER_SIZE, 0);
  // An empty buffer is a size query: with MinData 16 it returns STATUS_BUFFER_OVERFLOW and 16,
  // while 8 bytes give STATUS_BUFFER_TOO_SMALL and 0. With MinData 0, an empty buffer goes on to
  // the minidriver.
  if (dataSize == 0 && item->MinData > 0) return refuse(STATUS_BUFFER_OVERFLOW, item->MinData);
  if (dataSize < item->MinData || (data == nullptr && dataSize > 0)) return refuse(STATUS_BUFFER_TOO_SMALL, 0);

  // Kept in the request, so the pointer given to the minidriver is valid as long as the request
  // itself.
  r->property_ = STREAM_PROPERTY_DESCRIPTOR{property, setIndex, data, propertySize, dataSize};
  r->Srb.CommandData.PropertyInfo = &r->property_;
  r->checkBytes_ = true;
  r->bytesLimit_ = dataSize;
  return SendAndWait(*r);
}

RequestOutcome StreamClassHost::DataIntersection(ULONG streamNumber, KSDATARANGE* range, PVOID buffer,
                                                 ULONG bufferSize) {
  std::shared_ptr<HostRequest> r = NewDeviceRequest(SRB_GET_DATA_INTERSECTION);
  // A local is enough here, because SendAndWait returns only after the minidriver has completed
  // the request.
  STREAM_DATA_INTERSECT_INFO info{streamNumber, range, buffer, bufferSize};
  r->Srb.CommandData.IntersectInfo = &info;
  r->checkBytes_ = true;
  r->bytesLimit_ = bufferSize;
  return SendAndWait(*r);
}

// ---------------------------------------------------------------------------------------------
// Streams

std::unique_ptr<HostStream> StreamClassHost::NewStream(ULONG streamNumber) {
  auto s = std::make_unique<HostStream>();
  s->extension_ = ZeroedBlock(registration_.PerStreamExtensionSize);
  s->Object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  s->Object.StreamNumber = streamNumber;
  s->Object.HwStreamExtension = s->extension_.get();
  s->Object.HwDeviceExtension = deviceExtension_.get();
  // An unpublished number is not refused: info_ is null, and OpenStream leaves the verdict to the
  // minidriver.
  s->info_ = StreamInformation(streamNumber);
  return s;
}

NTSTATUS StreamClassHost::OpenStream(ULONG streamNumber, KSDATAFORMAT* format, HostStream** stream) {
  // Cleared first, so every failure leaves the caller with null.
  if (stream != nullptr) *stream = nullptr;
  if (!IsInitialized()) return STATUS_DEVICE_NOT_READY;
  std::unique_ptr<HostStream> owned = NewStream(streamNumber);
  HostStream* s = owned.get();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The host owns the stream before the minidriver sees its address. After a failed open it
    // stays in the list, unopened, so the object remains valid until the host goes.
    streams_.push_back(std::move(owned));
  }
  std::shared_ptr<HostRequest> r = NewDeviceRequest(SRB_OPEN_STREAM);
  r->Srb.StreamObject = &s->Object;
  r->Srb.CommandData.OpenFormat = format;
  const NTSTATUS status = SendAndWait(*r).Status;
  std::lock_guard<std::mutex> guard(lock_);
  if (NT_SUCCESS(status)) {
    s->open_ = true;
    if (stream != nullptr) *stream = s;
  } else {
    // The minidriver refused the stream, so its extension is released and the pointer cleared to
    // keep it from dangling.
    s->extension_.reset();
    s->Object.HwStreamExtension = nullptr;
  }
  return status;
}

// The stream counts as closed whatever the minidriver answers, and a second close is refused. The
// object itself stays in streams_.
NTSTATUS StreamClassHost::CloseStream(HostStream* stream) {
  if (stream == nullptr || !stream->open_) return STATUS_INVALID_DEVICE_STATE;
  std::shared_ptr<HostRequest> r = NewDeviceRequest(SRB_CLOSE_STREAM);
  r->Srb.StreamObject = &stream->Object;
  const NTSTATUS status = SendAndWait(*r).Status;
  std::lock_guard<std::mutex> guard(lock_);
  stream->open_ = false;
  bool busy = false;
  for (HostRequest* q : requests_) {
    // The close request does not count as busy: it is a device request, so its stream_ is null.
    if (q->stream_ != stream) continue;
    std::lock_guard<std::mutex> requestGuard(q->lock_);
    if (q->state_ == HostRequest::State::Sent || q->state_ == HostRequest::State::Completing) busy = true;
  }
  // The extension goes with the close, unless the minidriver still holds requests of the
  // stream (then it stays until the host goes, so that those requests cannot reach freed
  // memory).
  if (!busy) {
    stream->extension_.reset();
    stream->Object.HwStreamExtension = nullptr;
  }
  return status;
}

// Opens a stream without asking the minidriver, using the given entry points. Its requests still
// pass DeliveryRefusal, so the adapter must be started, and closing it does send SRB_CLOSE_STREAM.
HostStream* StreamClassHost::AttachStream(ULONG streamNumber, PHW_RECEIVE_STREAM_CONTROL_SRB control,
                                          PHW_RECEIVE_STREAM_DATA_SRB data) {
  std::unique_ptr<HostStream> owned = NewStream(streamNumber);
  HostStream* s = owned.get();
  s->Object.ReceiveControlPacket = control;
  s->Object.ReceiveDataPacket = data;
  s->open_ = true;
  std::lock_guard<std::mutex> guard(lock_);
  streams_.push_back(std::move(owned));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Cancel, time-outs, observation

bool StreamClassHost::Cancel(HostRequest& request) {
  {
    std::lock_guard<std::mutex> guard(request.lock_);
    if (request.state_ != HostRequest::State::Sent) return false;
  }
  if (registration_.HwCancelPacket != nullptr) registration_.HwCancelPacket(&request.Srb);
  return true;
}

ULONG StreamClassHost::AdvanceTimeouts(ULONG seconds) {
  std::vector<std::shared_ptr<HostRequest>> live;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // References are taken so that the requests outlive the unlocked handler calls below. One
    // already being destroyed yields null and is skipped.
    for (HostRequest* r : requests_)
      if (std::shared_ptr<HostRequest> p = r->weak_from_this().lock()) live.push_back(std::move(p));
  }
  std::vector<HostRequest*> expired;
  for (const auto& r : live) {
    std::lock_guard<std::mutex> guard(r->lock_);
    ULONG& counter = r->Srb.TimeoutCounter;
    // A counter of 0 means no time-out or one that has already expired, so a request is not
    // reported again unless its counter is set anew.
    if (r->state_ != HostRequest::State::Sent || counter == 0) continue;
    // Clamped because the counter is unsigned: 10 seconds left become 7 after 3, and 0 after 15.
    counter = counter > seconds ? counter - seconds : 0;
    if (counter == 0) expired.push_back(r.get());
  }
  // Handlers run after all counters are updated and with no lock held, since they may complete
  // requests. Expired requests are counted even without a handler.
  if (registration_.HwRequestTimeoutHandler != nullptr)
    for (HostRequest* r : expired) registration_.HwRequestTimeoutHandler(&r->Srb);
  return static_cast<ULONG>(expired.size());
}

// An empty hook removes the current one. A completion that has already picked up the old hook
// still runs it.
void StreamClassHost::SetCompletionHook(CompletionHook hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = hook ? std::make_shared<const CompletionHook>(std::move(hook)) : nullptr;
}

void StreamClassHost::FailNextFilterRegistration(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  failFilter_ = status;
}

std::vector<FilterRegistration> StreamClassHost::FilterRegistrations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return filters_;
}

// Every attempt is recorded, refused ones included, with the status it returned. Directions and
// mediums are copied, one entry of each per pin; of the categories just their presence is kept.
NTSTATUS StreamClassHost::RegisterFilter(PDEVICE_OBJECT device, const GUID* interfaceClass,
                                         ULONG pinCount, const BOOL* pinDirection,
                                         const KSPIN_MEDIUM* mediums, const GUID* categories) {
  std::lock_guard<std::mutex> guard(lock_);
  FilterRegistration reg{device, interfaceClass ? *interfaceClass : GUID{}, {}, {},
                         categories != nullptr, STATUS_SUCCESS};
  if (pinDirection != nullptr) reg.PinDirections.assign(pinDirection, pinDirection + pinCount);
  if (mediums != nullptr) reg.Mediums.assign(mediums, mediums + pinCount);
  if (interfaceClass == nullptr || (pinCount > 0 && (pinDirection == nullptr || mediums == nullptr)))
    reg.Status = STATUS_INVALID_PARAMETER;
  // An armed failure replaces even STATUS_INVALID_PARAMETER and is used up by this one call.
  if (failFilter_ != STATUS_SUCCESS) {
    reg.Status = failFilter_;
    failFilter_ = STATUS_SUCCESS;
  }
  filters_.push_back(reg);
  return reg.Status;
}

ULONG StreamClassHost::FaultCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<ULONG>(faults_.size());
}

std::vector<std::string> StreamClassHost::Faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}

// Counts requests the minidriver holds, including those whose completion hook is still running. It
// shows the lock order the rest follows: host, then request.
ULONG StreamClassHost::OutstandingRequests() const {
  std::lock_guard<std::mutex> guard(lock_);
  ULONG count = 0;
  for (HostRequest* r : requests_) {
    std::lock_guard<std::mutex> requestGuard(r->lock_);
    if (r->state_ == HostRequest::State::Sent || r->state_ == HostRequest::State::Completing) ++count;
  }
  return count;
}

// Takes lock_, so callers must hold neither it nor a request lock. The report goes out after the
// lock is released.
void StreamClassHost::Fault(const std::string& what) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back(what);
  }
  // The text is passed as an argument, so a percent sign in it is not read as a format.
  ReportPlatformFault("stream class: %s", what.c_str());
}

// ---------------------------------------------------------------------------------------------
// The stream class calls

NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData) {
  (void)Argument2;
  // Argument1 has to be the driver object that driverEntry received, as LoadDriver filed the host
  // under it.
  StreamClassHost* host = HostOf(Argument1);
  if (host == nullptr) return STATUS_UNSUCCESSFUL;
  return host->RegisterAdapter(HwInitializationData);
}

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, PHW_STREAM_REQUEST_BLOCK srb) {
  if (NotificationType != DeviceRequestComplete) return;
  StreamClassHost* host = HostOf(HwDeviceExtension);
  if (host == nullptr) {
    // Without a host there is no fault list to add to, so this goes to the platform alone.
    ReportPlatformFault("stream class: device completion for an unknown adapter extension %p", HwDeviceExtension);
    return;
  }
  // A mismatched extension is recorded, yet the completion goes on, so the sender does not wait
  // forever. Without a request there is nothing to complete.
  if (srb == nullptr || srb->HwDeviceExtension != HwDeviceExtension) {
    host->Fault("device completion naming another adapter's extension, or no request");
    if (srb == nullptr) return;
  }
  host->CompleteRequest(srb, false, nullptr);
}

void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, PHW_STREAM_REQUEST_BLOCK srb) {
  if (NotificationType != StreamRequestComplete) return;
  // NewStream put the adapter's extension into the stream object, which is what leads back to the
  // host.
  StreamClassHost* host = StreamObject != nullptr ? HostOf(StreamObject->HwDeviceExtension) : nullptr;
  if (host == nullptr) {
    ReportPlatformFault("stream class: stream completion for an unknown stream object %p",
                        static_cast<void*>(StreamObject));
    return;
  }
  if (srb == nullptr) {
    host->Fault("stream completion without a request");
    return;
  }
  // The object named by the caller is passed along so that CompleteRequest can compare it with the
  // one in the request.
  host->CompleteRequest(srb, true, StreamObject);
}

NTSTATUS StreamClassRegisterFilterWithNoKSPins(PDEVICE_OBJECT DeviceObject,
                                               const GUID* InterfaceClassGUID, ULONG PinCount,
                                               const BOOL* PinDirection,
                                               const KSPIN_MEDIUM* MediumList,
                                               const GUID* CategoryList) {
  // Found through the physical device, which InitializeDevice files before the minidriver's first
  // request. Earlier calls, or a null device, get STATUS_INVALID_DEVICE_REQUEST and are not
  // recorded.
  StreamClassHost* host = HostOf(DeviceObject);
  if (host == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return host->RegisterFilter(DeviceObject, InterfaceClassGUID, PinCount, PinDirection, MediumList,
                              CategoryList);
}
