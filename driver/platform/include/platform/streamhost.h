// The stream class host: what stands in for the operating system's stream class driver so that
// a minidriver can be loaded and driven. It loads the minidriver through its DriverEntry, owns
// the zero-filled device, stream and per-request extensions, sends SRB_INITIALIZE_DEVICE first
// and alone, delivers device, stream control and data requests from any number of threads,
// checks property requests against the tables the minidriver published (failing bad ones
// itself, as the stream class does), calls the cancel and time-out entries, records filter
// registrations, and treats misuse by the minidriver (a second completion of one request, a
// completion of a request it never had, a completion left at STATUS_PENDING, more bytes
// reported than the buffer holds) as a fault: counted, logged and reported to the platform.
//
// Every call into the minidriver happens on the thread that asks for it; the host starts no
// threads. Waits for completion have no time limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/streamclass.h"

class StreamClassHost;
class HostStream;

// A request block as it was when the minidriver reported it complete.
struct RequestOutcome {
  NTSTATUS Status;
  HW_STREAM_REQUEST_BLOCK Block;
  ULONG Bytes;  // ActualBytesTransferred (property and intersection requests), else 0
};

// One request block and everything the host keeps with it. The sender owns it (shared
// ownership); it must outlive its completion and the host must outlive it. A completed request
// may be sent again.
class HostRequest : public std::enable_shared_from_this<HostRequest> {
 public:
  enum class Kind { Device, StreamControl, StreamData };

  ~HostRequest();
  HostRequest(const HostRequest&) = delete;
  HostRequest& operator=(const HostRequest&) = delete;

  // The block the minidriver receives; the sender fills CommandData (and whatever else the
  // command needs) before sending.
  HW_STREAM_REQUEST_BLOCK Srb{};

  Kind RequestKind() const { return kind_; }
  bool IsComplete() const;
  // Blocks (no time limit) until the request is complete; returns its final status.
  NTSTATUS Wait() const;
  // Blocks at most `realTimeMs` of real time (whatever the platform clock does); true once the
  // request is complete. For a waiter that must also watch for something else.
  bool WaitFor(ULONG realTimeMs) const;
  // Valid once complete.
  RequestOutcome Outcome() const;
  std::thread::id CompletionThread() const;
  // 1 for the first request the host saw complete, 2 for the next...
  ULONG CompletionOrder() const;

 private:
  friend class StreamClassHost;
  HostRequest(StreamClassHost* host, Kind kind, HostStream* stream, ULONG extensionSize);

  enum class State { Idle, Sent, Completing, Complete };

  StreamClassHost* host_;
  Kind kind_;
  HostStream* stream_;
  std::unique_ptr<std::max_align_t[]> extension_;
  ULONG extensionSize_;
  STREAM_PROPERTY_DESCRIPTOR property_{};
  ULONG bytesLimit_ = 0;      // largest ActualBytesTransferred the buffer allows
  bool checkBytes_ = false;
  PIRP irp_ = nullptr;        // data requests

  mutable std::mutex lock_;
  mutable std::condition_variable completed_;
  State state_ = State::Idle;
  RequestOutcome outcome_{};
  std::thread::id thread_;
  ULONG order_ = 0;
};

// A stream object the host keeps for an open (or attached) stream.
class HostStream {
 public:
  HW_STREAM_OBJECT Object{};

  ULONG Number() const { return Object.StreamNumber; }
  bool IsOpen() const { return open_; }
  // The zero-filled PerStreamExtensionSize bytes; nullptr once the stream is closed.
  PVOID Extension() const { return extension_.get(); }

 private:
  friend class StreamClassHost;
  std::unique_ptr<std::max_align_t[]> extension_;
  bool open_ = false;
  const HW_STREAM_INFORMATION* info_ = nullptr;  // from the stream descriptor, if queried
};

// One StreamClassRegisterFilterWithNoKSPins call.
struct FilterRegistration {
  PDEVICE_OBJECT Device;
  GUID InterfaceClass;
  std::vector<BOOL> PinDirections;
  std::vector<KSPIN_MEDIUM> Mediums;
  bool CategoriesGiven;
  NTSTATUS Status;  // what the call returned
};

class StreamClassHost {
 public:
  // The stream class's time-out for device and control requests, in seconds; data requests
  // have none.
  static constexpr ULONG DefaultTimeoutSeconds = 15;

  StreamClassHost();
  // Frees everything it owns. Sends nothing: RemoveDevice is the orderly end. A request still
  // outstanding is reported as a fault.
  ~StreamClassHost();
  StreamClassHost(const StreamClassHost&) = delete;
  StreamClassHost& operator=(const StreamClassHost&) = delete;

  // ---- the minidriver ----------------------------------------------------------------------

  // The next StreamClassRegisterAdapter answers `status` and registers nothing
  // (STATUS_SUCCESS disarms).
  void FailNextRegistration(NTSTATUS status);
  // Creates the driver object and calls driverEntry(driverObject, registryPath) on this
  // thread; returns what it returns. The minidriver counts as loaded when it returned success
  // after a successful StreamClassRegisterAdapter.
  NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& serviceName = u"vorskacap");
  bool IsLoaded() const;
  // The registration data as StreamClassRegisterAdapter received it (copied).
  const HW_INITIALIZATION_DATA& Registration() const { return registration_; }
  PDRIVER_OBJECT DriverObject() const { return driver_; }
  const UNICODE_STRING& RegistryPath() const { return registryPath_; }

  // ---- the adapter -------------------------------------------------------------------------

  // Creates the zero-filled device extension and sends SRB_INITIALIZE_DEVICE alone, with
  // `physicalDevice` as PhysicalDeviceObject and RealPhysicalDeviceObject; waits for it and
  // returns its status. STATUS_DEVICE_NOT_READY: no minidriver loaded, or already initialized.
  // Until it returns, every other request is refused.
  NTSTATUS InitializeDevice(PDEVICE_OBJECT physicalDevice);
  // SRB_GET_STREAM_INFO with a zero-filled buffer of StreamDescriptorSize bytes; on success the
  // host keeps the descriptor and checks property requests against its tables.
  // STATUS_INVALID_BUFFER_SIZE: the answer does not fit the size the minidriver gave.
  NTSTATUS QueryStreamInfo();
  // SRB_INITIALIZATION_COMPLETE.
  NTSTATUS CompleteInitialization();
  // The three above in order, stopping at the first failure.
  NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice);
  // SRB_SURPRISE_REMOVAL (streams stay open).
  NTSTATUS SurpriseRemoval();
  // Closes every open stream, then sends SRB_UNINITIALIZE_DEVICE; afterwards nothing more is
  // delivered. Returns the uninitialize request's status.
  NTSTATUS RemoveDevice();

  bool IsInitialized() const;  // SRB_INITIALIZE_DEVICE has completed successfully
  PVOID DeviceExtension() const { return deviceExtension_.get(); }
  const PORT_CONFIGURATION_INFORMATION& PortConfiguration() const { return portConfig_; }
  // The stream descriptor after a successful QueryStreamInfo (nullptr before).
  const HW_STREAM_DESCRIPTOR* StreamDescriptor() const;
  const HW_STREAM_INFORMATION* StreamInformation(ULONG streamNumber) const;

  // ---- requests ----------------------------------------------------------------------------

  std::shared_ptr<HostRequest> NewDeviceRequest(SRB_COMMAND command);
  std::shared_ptr<HostRequest> NewStreamRequest(HostStream* stream, SRB_COMMAND command);
  // A data request with `count` stream headers (owned by the caller) and a request packet.
  std::shared_ptr<HostRequest> NewDataRequest(HostStream* stream, SRB_COMMAND command,
                                              KSSTREAM_HEADER* headers, ULONG count);

  // Delivers the request to its entry on this thread and returns when the entry returns (the
  // request may still be outstanding). A request that cannot be delivered (nothing loaded, the
  // device not initialized or removed, a closed stream, a request still outstanding) is
  // completed by the host with STATUS_DEVICE_NOT_READY or STATUS_INVALID_DEVICE_STATE.
  void Send(HostRequest& request);
  // Send, then wait for completion.
  RequestOutcome SendAndWait(HostRequest& request);
  // Builds, sends and waits for a device request; `fill` may set CommandData and the rest.
  RequestOutcome DeviceRequest(SRB_COMMAND command,
                               const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& fill = {});
  RequestOutcome StreamRequest(HostStream* stream, SRB_COMMAND command,
                               const std::function<void(HW_STREAM_REQUEST_BLOCK&)>& fill = {});

  // Property requests. The direction is the property's Flags (KSPROPERTY_TYPE_GET or _SET).
  // The host checks them against the device's (or the stream's) published property sets and
  // answers itself, without calling the minidriver, when they do not pass:
  //   request types other than GET, SET and BASICSUPPORT:
  //                                             STATUS_NOT_SUPPORTED
  //   a property structure shorter than KSPROPERTY, or than the item's MinProperty:
  //                                             STATUS_INVALID_BUFFER_SIZE
  //   a set the table does not hold:            STATUS_PROPSET_NOT_FOUND
  //   an id the set does not hold:              STATUS_NOT_FOUND
  //   a direction the item does not support:    STATUS_INVALID_DEVICE_REQUEST
  //   no data buffer (size 0):                  STATUS_BUFFER_OVERFLOW, Bytes = MinData
  //   a data buffer shorter than MinData:       STATUS_BUFFER_TOO_SMALL
  // Otherwise SRB_GET/SET_DEVICE_PROPERTY (or _STREAM_) carries a STREAM_PROPERTY_DESCRIPTOR
  // with the set's index in PropertySetID.
  // KSPROPERTY_TYPE_BASICSUPPORT of a published item (set and id as above; the property
  // structure needs only its KSPROPERTY header) is answered by the host from the item without
  // calling the minidriver: a 4-byte buffer gets the access flags (BASICSUPPORT with the GET
  // and SET the item supports); a buffer of a KSPROPERTY_DESCRIPTION or more gets the
  // description (type VT_ILLEGAL and no member lists for an item without a value
  // description), followed by the member lists (each header, then its members) when the whole
  // description fits; Bytes tells what was written. No buffer: STATUS_BUFFER_OVERFLOW with
  // Bytes = the whole description's size; any other size: STATUS_BUFFER_TOO_SMALL.
  RequestOutcome DeviceProperty(KSPROPERTY* property, ULONG propertySize, PVOID data, ULONG dataSize);
  RequestOutcome StreamProperty(HostStream* stream, KSPROPERTY* property, ULONG propertySize,
                                PVOID data, ULONG dataSize);
  // SRB_GET_DATA_INTERSECTION for `range` into `buffer` (Bytes: ActualBytesTransferred).
  RequestOutcome DataIntersection(ULONG streamNumber, KSDATARANGE* range, PVOID buffer, ULONG bufferSize);

  // ---- streams -----------------------------------------------------------------------------

  // SRB_OPEN_STREAM for `streamNumber` with `format` (OpenFormat) and a fresh zero-filled
  // stream extension. On success the stream object's entries, as the minidriver filled them,
  // serve the stream's requests. STATUS_DEVICE_NOT_READY when the device is not initialized.
  NTSTATUS OpenStream(ULONG streamNumber, KSDATAFORMAT* format, HostStream** stream);
  // SRB_CLOSE_STREAM; the stream's extension is freed when it completes, whatever its status.
  NTSTATUS CloseStream(HostStream* stream);
  // Test control: a stream object with a zero-filled extension and these entries, without
  // SRB_OPEN_STREAM (for testing a minidriver's stream entries before its open exists).
  HostStream* AttachStream(ULONG streamNumber, PHW_RECEIVE_STREAM_CONTROL_SRB control,
                           PHW_RECEIVE_STREAM_DATA_SRB data);

  // ---- cancel and time-outs ----------------------------------------------------------------

  // Calls the cancel entry for an outstanding request (on this thread). False when the request
  // is not outstanding.
  bool Cancel(HostRequest& request);
  // Lets `seconds` of the stream class's time-out clock pass: every outstanding request with a
  // running count loses that much, and the time-out entry is called for each count that
  // reaches zero (on this thread). Returns the number of time-out calls.
  ULONG AdvanceTimeouts(ULONG seconds);

  // ---- observation -------------------------------------------------------------------------

  // Runs on the completing thread inside the minidriver's completion report, before the
  // request counts as complete (so the next request of a queue cannot have started yet).
  using CompletionHook = std::function<void(HostRequest& request)>;
  void SetCompletionHook(CompletionHook hook);

  // Switch for the next filter registration: it answers `status` (and is still recorded).
  void FailNextFilterRegistration(NTSTATUS status);
  std::vector<FilterRegistration> FilterRegistrations() const;

  // Faults of the minidriver seen by this host (tests assert none).
  ULONG FaultCount() const;
  std::vector<std::string> Faults() const;
  ULONG OutstandingRequests() const;

  // Internal: the stream class calls of the minidriver land here.
  NTSTATUS RegisterAdapter(PHW_INITIALIZATION_DATA data);
  void CompleteRequest(PHW_STREAM_REQUEST_BLOCK srb, bool streamNotification,
                       PHW_STREAM_OBJECT streamObject);
  NTSTATUS RegisterFilter(PDEVICE_OBJECT device, const GUID* interfaceClass, ULONG pinCount,
                          const BOOL* pinDirection, const KSPIN_MEDIUM* mediums,
                          const GUID* categories);
  void Fault(const std::string& what);

 private:
  enum class AdapterState { None, Initializing, Initialized, InitFailed, Removed };

  std::shared_ptr<HostRequest> NewRequest(HostRequest::Kind kind, HostStream* stream, SRB_COMMAND command);
  // A stream object of `streamNumber` with a fresh zero-filled extension, not yet listed.
  std::unique_ptr<HostStream> NewStream(ULONG streamNumber);
  void Unregister(HostRequest* request);
  void Deliver(HostRequest& request);
  void FinishUndelivered(HostRequest& request, NTSTATUS status);
  RequestOutcome Property(HostStream* stream, const KSPROPERTY_SET* sets, ULONG setCount,
                          KSPROPERTY* property, ULONG propertySize, PVOID data, ULONG dataSize);
  NTSTATUS DeliveryRefusal(const HostRequest& request) const;

  friend class HostRequest;

  mutable std::mutex lock_;  // the fields below, except where noted
  std::vector<HostRequest*> requests_;  // every live request of this host
  std::atomic<ULONG> completions_{0};  // the order of the last completion (not under lock_)
  std::vector<std::string> faults_;
  std::vector<FilterRegistration> filters_;
  NTSTATUS failRegistration_ = STATUS_SUCCESS;
  NTSTATUS failFilter_ = STATUS_SUCCESS;
  std::shared_ptr<const CompletionHook> hook_;  // copied per completion without copying the function
  AdapterState adapter_ = AdapterState::None;
  std::vector<std::unique_ptr<HostStream>> streams_;

  // Written before any request is delivered, read-only afterwards.
  PDRIVER_OBJECT driver_ = nullptr;
  std::u16string registryPathText_;
  UNICODE_STRING registryPath_{};
  bool registered_ = false;
  bool loaded_ = false;
  HW_INITIALIZATION_DATA registration_{};
  std::unique_ptr<std::max_align_t[]> deviceExtension_;
  PDEVICE_OBJECT physicalDevice_ = nullptr;
  PORT_CONFIGURATION_INFORMATION portConfig_{};
  std::unique_ptr<std::max_align_t[]> streamDescriptor_;
  ULONG streamDescriptorSize_ = 0;
};
