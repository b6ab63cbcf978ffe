// The life of one simulated box (see session.h): the PnP manager with vorskaboot bound to the
// un-programmed variants, the box, the wait for its return, the stream class host with
// vorskacap, the state read from the adapter, the unplug, and the checks that the drivers left
// nothing behind.
#include "tools/session.h"
#include "tools/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "box/firmwarecmds.h"
#include "box/trace.h"
#include "box/unprogrammedbox.h"
#include "box/workingbox.h"
#include "functional/vorskacap.h"
#include "loader/vorskaboot.h"
#include "platform/byteorder.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/pnpmanager.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbpcap.h"
#include "platform/usbtrace.h"
#include "tools/driverlog.h"
#include "tools/ksclient.h"
#include "tools/usbsource.h"
#include "tools/settingslock.h"

namespace vorska {

namespace {

constexpr LONGLONG TicksPerMillisecond = 10000;  // the platform clock counts 100 ns
constexpr ULONG VorskabootPoolTag = MakePoolTag("Wdm ");
// Real time a bounded wait of the drivers gets in virtual time before it counts as passed.
constexpr ULONG VirtualTimeWaitGraceUs = 500000;

// The loader's one message, printed when it takes the debug file.
constexpr std::string_view DebugFirmwareMessage = "Download DBG Firmware as file";

std::string Hex4(USHORT value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
  return text;
}

// A file of the drivers directory by its path on this machine.
std::string HostPath(const SessionOptions& options, const std::string& name) {
  std::string directory = options.DriversDirectory;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory + "/" + name;
}

// The drivers' messages with the system's drivers directory (\SystemRoot\System32\Drivers\,
// in any case) as the directory it stands for on this machine.
std::string HostPaths(const SessionOptions& options, std::string text) {
  constexpr std::string_view prefix = "\\systemroot\\system32\\drivers\\";
  for (size_t at = 0; at + prefix.size() <= text.size();) {
    bool same = true;
    for (size_t i = 0; i < prefix.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(text[at + i])) == prefix[i];
    if (!same) {
      ++at;
      continue;
    }
    const std::string host = HostPath(options, "");
    text.replace(at, prefix.size(), host);
    at += host.size();
  }
  return text;
}

// Why a file of the drivers directory did not open, as a user would fix it.
std::string OpenProblem(NTSTATUS status) {
  switch (status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return "no such file";
    case STATUS_ACCESS_DENIED:
      return "not a plain file (links are not followed) or not readable";
    case STATUS_FILE_IS_A_DIRECTORY:
      return "a directory";
    default:
      break;
  }
  const char* name = NtStatusName(status);
  return name != nullptr ? name : Format("status 0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
}

// Why `path` cannot serve as a directory (" does not exist", " is not a directory"), or
// nullptr when it can.
const char* DirectoryProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return " does not exist";
  return S_ISDIR(info.st_mode) ? nullptr : " is not a directory";
}

// The drivers directory must also be one the drivers can read: otherwise every file in it
// would look missing, and the loader would quietly take its built-in image.
struct DirectoryRefusal {
  const char* Problem;  // nullptr: usable
  NTSTATUS Status;
};
DirectoryRefusal CheckDriversDirectory(const std::string& path) {
  if (const char* problem = DirectoryProblem(path)) return {problem, STATUS_OBJECT_PATH_NOT_FOUND};
  if (::access(path.c_str(), R_OK | X_OK) != 0) return {" cannot be read", STATUS_ACCESS_DENIED};
  return {nullptr, STATUS_SUCCESS};
}

// The platform's clock mode and drivers directory for the run, restored afterwards.
class PlatformScope {
 public:
  PlatformScope(bool virtualTime, const std::string& driversDirectory)
      : clock_(GetClockMode()), drivers_(DriversDirectory()), grace_(VirtualWaitGrace()) {
    SetClockMode(virtualTime ? ClockMode::Virtual : ClockMode::Real);
    SetDriversDirectory(driversDirectory);
    // The driver's bounded waits (a stream stop waits for the worker's transfer) pass in
    // virtual time only when the work they wait for really stalled.
    if (virtualTime) SetVirtualWaitGrace(VirtualTimeWaitGraceUs);
  }
  ~PlatformScope() {
    SetVirtualWaitGrace(grace_);
    SetDriversDirectory(drivers_);
    SetClockMode(clock_);
  }
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;

 private:
  ClockMode clock_;
  std::string drivers_;
  ULONG grace_;
};

// The trace file (requests as the bus delivered them to the box, phases as comment lines) and
// the capture file (the same requests as usbmon records). Without files every call does
// nothing.
class TraceFile {
 public:
  ~TraceFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  NTSTATUS Open(const std::string& path) {
    if (path.empty()) return STATUS_SUCCESS;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) return NtStatusFromErrno(errno);
    writer_ = std::make_unique<box::TraceWriter>(file_);
    return STATUS_SUCCESS;
  }
  NTSTATUS OpenCapture(const std::string& path) {
    return path.empty() ? STATUS_SUCCESS : capture_.Open(path);
  }
  // Both files listen to the bus's trace, fed from the same place.
  void Attach(UsbTrace& bus) {
    bus.AddSink(writer_.get());
    if (capture_.IsOpen()) bus.AddSink(&capture_);
  }
  // False when a capture write failed.
  bool CloseCapture() { return capture_.Close(); }
  void Comment(const std::string& text) {
    if (writer_) writer_->Comment(text);
  }
  // The status of the first write that failed (a full disk), else of the close; checked once
  // at the end.
  NTSTATUS Close() {
    if (file_ == nullptr) return STATUS_SUCCESS;
    int failed = writer_ != nullptr ? writer_->WriteError() : 0;
    const bool good = std::ferror(file_) == 0;
    errno = 0;
    if (std::fclose(file_) != 0 && failed == 0) failed = errno;
    file_ = nullptr;
    if (failed != 0) return NtStatusFromErrno(failed);
    return good ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
  }

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<box::TraceWriter> writer_;
  UsbPcapWriter capture_;
};

// The download and the board code as they crossed the bus: a sink the bus feeds with every
// request it delivers to the box (vendor requests of the boot logic and the loader stage with
// their data bytes; the firmware's answer to the board-code query).
class BusFigures final : public UsbTraceSink {
 public:
  void Record(const UsbTraceEvent& event) override {
    if (event.Stage != UsbTraceStage::Complete || event.Kind != UsbTraceKind::Control) return;
    std::lock_guard lock(mutex_);
    const USB_SETUP_PACKET& setup = event.Setup;
    if (setup.bmRequestType == (BMREQUEST_VENDOR | BMREQUEST_TO_DEVICE) &&
        (setup.bRequest == box::BootLogic::FirmwareLoadRequest ||
         setup.bRequest == box::BootLogic::ExternalMemoryRequest)) {
      ++downloadRequests_;
      downloadBytes_ += event.Moved;
    } else if (USBD_SUCCESS(event.Status) && setup.bmRequestType == box::VendorRequestType::In &&
               setup.bRequest == box::VendorRequest::Command &&
               (setup.wIndex & box::CommandCodeMask) == box::FirmwareCommand::BoardCode &&
               event.Moved == box::BoardCodeLength && event.Data != nullptr) {
      boardCode_ = MakeWord(event.Data[0], event.Data[1]);
    }
  }
  void Download(BoxStatus* status) const {
    std::lock_guard lock(mutex_);
    status->DownloadRequests = downloadRequests_;
    status->DownloadBytes = downloadBytes_;
  }
  USHORT BoardCode() const {
    std::lock_guard lock(mutex_);
    return boardCode_;
  }

 private:
  mutable std::mutex mutex_;
  ULONG downloadRequests_ = 0;
  ULONG downloadBytes_ = 0;
  USHORT boardCode_ = 0;
};

// Every byte the box's encoder produced, for a comparison with what the tool received.
NTSTATUS WriteBoxStream(const std::string& path, const std::vector<UCHAR>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return NtStatusFromErrno(errno);
  errno = 0;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (error == 0) error = errno;
  if (written && closed) return STATUS_SUCCESS;
  return error != 0 ? NtStatusFromErrno(error) : STATUS_IO_DEVICE_ERROR;
}

// Which driver speaks in the drivers' debug output while a phase runs.
void Speaker(const SessionOptions& options, const char* driver) {
  if (options.Log != nullptr) options.Log->SetDriver(driver);
}

// The working box the un-programmed one came back as, once it is on the bus.
PnpDevice* FindReturned(const PnpManager& manager, const box::UnprogrammedBox& unprogrammed) {
  UsbDevice* returned = unprogrammed.ReturningDevice();
  if (returned == nullptr) return nullptr;
  for (PnpDevice* node : manager.PresentDevices())
    if (node->Device == returned && node->DescriptorRead && node->Pdo != nullptr) return node;
  return nullptr;
}

// The simulated box: un-programmed until its firmware runs, then the working box with the
// board, speed and signal asked for.
class SimulatedSource final : public DeviceSource {
 public:
  explicit SimulatedSource(const SessionOptions& options) : options_(options) {
    box::UnprogrammedBoxConfig config;
    config.Variant = options_.Box.Variant;
    config.MakeReturningDevice = [this]() { return MakeWorkingBox(); };
    unprogrammed_ = std::make_unique<box::UnprogrammedBox>(std::move(config));
  }

  void Identify(BoxStatus* status) override {
    status->Variant = unprogrammed_->Variant();
    status->UnprogrammedVendorId = unprogrammed_->VendorId();
    status->UnprogrammedProductId = unprogrammed_->ProductId();
  }
  PnpDevice* Plug(PnpManager& manager) override { return manager.Plug(unprogrammed_.get()); }
  PnpDevice* Returned(PnpManager& manager) override {
    return FindReturned(manager, *unprogrammed_);
  }
  bool Departed() const override { return unprogrammed_->Departed(); }
  NTSTATUS Arrived(SessionError* error) override {
    if (videoFileFailed_)
      return Fail(error, "cannot write the box's video output to " + options_.BoxOutputFile,
                  STATUS_OBJECT_PATH_NOT_FOUND);
    return STATUS_SUCCESS;
  }
  BoxReport Report() override {
    BoxReport report;
    if (workingBox_ == nullptr) return report;
    const box::CodecStreamStatus stream = workingBox_->StreamStatus();
    report.EncoderDroppedBytes = stream.EncoderDropped;
    report.DecoderReceivedBytes = stream.DecoderReceived;
    report.DecoderBufferFill = stream.DecoderBufferFill;
    report.FramesDecoded = stream.Decoded.FramesDecoded;
    report.DecodeErrors = stream.Decoded.DecodeErrors;
    return report;
  }
  NTSTATUS Unplugged(SessionError* error) override {
    if (workingBox_ == nullptr) return STATUS_SUCCESS;
    if (const int failed = workingBox_->Codec().AnalogOutputError(); failed != 0)
      return Fail(error, "cannot write the box's video output to " + options_.BoxOutputFile,
                  NtStatusFromErrno(failed));
    // A run whose encoder produced nothing leaves the file alone.
    if (options_.BoxStreamFile.empty() || workingBox_->Codec().RecordedOutput().empty())
      return STATUS_SUCCESS;
    const NTSTATUS saved =
        WriteBoxStream(options_.BoxStreamFile, workingBox_->Codec().RecordedOutput());
    if (!NT_SUCCESS(saved))
      return Fail(error, "cannot write the box's stream to " + options_.BoxStreamFile, saved);
    return STATUS_SUCCESS;
  }

 private:
  std::unique_ptr<UsbDevice> MakeWorkingBox() {
    const BoxOptions& box = options_.Box;
    if (!box.Returns) return nullptr;
    auto made = std::make_unique<box::WorkingBox>(
        box::WorkingBoxConfig().WithSpeed(box.Speed).WithBoardCode(box.BoardCodeAnswer));
    made->SetVideoSignal(box.Signal, box.Lines);
    if (box.PatternSource) made->SetStreamSource(box::StreamSourceKind::Pattern);
    if (!options_.BoxStreamFile.empty()) made->Codec().SetRecordOutput(true);
    if (!options_.BoxOutputFile.empty() && !made->SetAnalogOutput(options_.BoxOutputFile))
      videoFileFailed_ = true;
    workingBox_ = made.get();
    return made;
  }

  SessionOptions options_;
  box::WorkingBox* workingBox_ = nullptr;  // owned by the un-programmed box once it returned
  bool videoFileFailed_ = false;
  std::unique_ptr<box::UnprogrammedBox> unprogrammed_;
};

// Carries out the departure and arrival the box reported and waits, bounded on the platform
// clock, until the working box is on the bus.
NTSTATUS WaitForReturn(const SessionOptions& options, PnpManager& manager, DeviceSource& source,
                       PnpDevice** working, SessionError* error) {
  const ULONG poll = options.ReturnPollMs == 0 ? 1 : options.ReturnPollMs;
  const ULONG maxLooks = options.ReturnTimeoutMs / poll + 1;
  LARGE_INTEGER frequency;
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  const LONGLONG limit =
      static_cast<LONGLONG>(options.ReturnTimeoutMs) * frequency.QuadPart / 1000;
  for (ULONG look = 1;; ++look) {
    manager.ProcessEvents();
    *working = source.Returned(manager);
    if (*working != nullptr) return STATUS_SUCCESS;
    const LONGLONG waited = KeQueryPerformanceCounter(nullptr).QuadPart - start;
    if (waited >= limit || look >= maxLooks) break;
    LARGE_INTEGER pause;
    pause.QuadPart = -static_cast<LONGLONG>(poll) * TicksPerMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  const std::string bound = std::to_string(options.ReturnTimeoutMs) + " ms";
  if (!source.Departed())
    return Fail(error,
                "the box's firmware did not start: it is still the un-programmed box after " +
                    bound,
                STATUS_IO_TIMEOUT);
  return Fail(error, "the box did not return within " + bound + " after its firmware started",
              STATUS_IO_TIMEOUT);
}

// SRB_INITIALIZE_DEVICE, the stream information and SRB_INITIALIZATION_COMPLETE, as the
// stream class sends them when it starts the adapter.
NTSTATUS BringUp(StreamClassHost& host, PDEVICE_OBJECT pdo, TraceFile& trace,
                 SessionError* error) {
  trace.Comment("working box: SRB_INITIALIZE_DEVICE");
  NTSTATUS result = host.InitializeDevice(pdo);
  if (!NT_SUCCESS(result))
    return Fail(error, "vorskacap could not bring the box up (SRB_INITIALIZE_DEVICE)", result);
  result = host.QueryStreamInfo();
  if (!NT_SUCCESS(result))
    return Fail(error, "vorskacap did not describe its streams (SRB_GET_STREAM_INFO)", result);
  trace.Comment("working box: SRB_INITIALIZATION_COMPLETE");
  result = host.CompleteInitialization();
  if (!NT_SUCCESS(result))
    return Fail(error,
                "vorskacap could not finish its initialization (SRB_INITIALIZATION_COMPLETE)",
                result);
  return STATUS_SUCCESS;
}

}  // namespace

std::unique_ptr<DeviceSource> MakeSimulatedSource(const SessionOptions& options) {
  return std::make_unique<SimulatedSource>(options);
}

// Everything of one attached life, in the order it is built (and torn down in reverse).
struct BoxRuntime::Life {
  // The box and its settings belong to this life until it ends, before any file is touched.
  SettingsLock settingsLock;
  TraceFile trace;
  ULONG faultsBefore = 0;
  ULONG capturePoolBefore = 0;
  ULONG loaderPoolBefore = 0;
  std::optional<PlatformScope> platform;
  // The device's driver key: loaded before the box arrives, saved once more at the stop
  // however the life ends (a key the driver never wrote to is saved too, so that the user has
  // a file to edit).
  RegistryStore store;
  bool storeLoaded = false;
  // Every port of the life delivers into one bus trace, which feeds the trace files.
  std::unique_ptr<UsbTrace> busTrace;
  BusFigures figures;  // hears the bus trace
  std::unique_ptr<PnpManager> manager;
  PnpDevice* working = nullptr;
  std::unique_ptr<StreamClassHost> host;
  bool ready = false;
};

BoxRuntime::BoxRuntime(const SessionOptions& options, std::unique_ptr<DeviceSource> source)
    : options_(options), source_(std::move(source)) {}

BoxRuntime::~BoxRuntime() {
  SessionError ignored;
  (void)Stop(STATUS_SUCCESS, &ignored);
}

bool BoxRuntime::Attached() const { return life_ != nullptr && life_->ready; }

NTSTATUS BoxRuntime::Start(BoxStatus* status, SessionError* error) {
  *status = BoxStatus{};
  *error = SessionError{};
  if (life_ != nullptr) return Fail(error, "the box is already attached", STATUS_DEVICE_BUSY);
  const SessionOptions& options = options_;
  // Virtual time makes every timed wait pass at once: a real box's waits are real.
  if (options.Device == BoxDevice::Usb && options.VirtualTime) {
    error->Usage = true;
    return Fail(error, "--virtual-time works only with the simulated box (--device sim)",
                STATUS_INVALID_PARAMETER);
  }
  if (options.Box.Variant < 1 || options.Box.Variant > 4)
    return Fail(error, "unknown box variant " + std::to_string(options.Box.Variant),
                STATUS_INVALID_PARAMETER);
  if (const DirectoryRefusal drivers = CheckDriversDirectory(options.DriversDirectory);
      drivers.Problem != nullptr)
    return Fail(error, "drivers directory " + options.DriversDirectory + drivers.Problem,
                drivers.Status);
  if (!options.RegistryFile.empty()) {
    if (const char* problem = DirectoryProblem(DirectoryOf(options.RegistryFile)))
      return Fail(error, "the directory of registry file " + options.RegistryFile + problem,
                  STATUS_OBJECT_PATH_NOT_FOUND);
  }

  life_ = std::make_unique<Life>();
  Life& life = *life_;
  if (!options.RegistryFile.empty()) {
    long holder = 0;
    std::string why;
    const NTSTATUS locked =
        life.settingsLock.Acquire(options.RegistryFile, options.WaitForBox, &holder, &why);
    if (!NT_SUCCESS(locked)) {
      life_.reset();
      return Fail(error, why, locked);
    }
  }
  NTSTATUS result = life.trace.Open(options.TraceFile);
  if (!NT_SUCCESS(result))
    return Stop(Fail(error, "cannot write trace file " + options.TraceFile, result), error);
  result = life.trace.OpenCapture(options.PcapFile);
  if (!NT_SUCCESS(result))
    return Stop(Fail(error, "cannot write pcap file " + options.PcapFile, result), error);

  life.faultsBefore = PlatformFaultCount();
  life.capturePoolBefore = PoolLiveCount(VorskaPoolTag);
  life.loaderPoolBefore = PoolLiveCount(VorskabootPoolTag);
  life.platform.emplace(options.VirtualTime, options.DriversDirectory);
  if (options.Log != nullptr) options.Log->Start();

  const std::string& path = options.RegistryFile;
  if (!path.empty()) {
    std::string why;
    const NTSTATUS loaded = life.store.Load(path, &why);
    if (loaded == STATUS_DATA_ERROR)
      return Stop(Fail(error, "malformed registry file (" + why + ")", loaded), error);
    if (!NT_SUCCESS(loaded) && loaded != STATUS_OBJECT_NAME_NOT_FOUND)
      return Stop(Fail(error, "cannot read registry file " + path, loaded), error);
    // Each change the driver makes is saved at once, as the registry would keep it.
    life.store.SetBackingFile(path);
    life.storeLoaded = true;
  }

  if (source_ == nullptr)
    source_ = options.Device == BoxDevice::Usb ? MakeUsbSource(options) : MakeSimulatedSource(options);
  result = Arrive(status, error);
  if (!NT_SUCCESS(result)) return Stop(result, error);
  arrival_ = *status;
  life.ready = true;
  return STATUS_SUCCESS;
}

NTSTATUS BoxRuntime::Arrive(BoxStatus* status, SessionError* error) {
  const SessionOptions& options = options_;
  Life& life = *life_;
  life.busTrace = std::make_unique<UsbTrace>();
  life.trace.Attach(*life.busTrace);
  life.busTrace->AddSink(&life.figures);
  life.manager = std::make_unique<PnpManager>();
  PnpManager& manager = *life.manager;
  manager.SetTrace(life.busTrace.get());
  PDRIVER_OBJECT loader = nullptr;
  NTSTATUS result = manager.LoadDriver(vorskaboot::DriverEntry, u"vorskaboot", &loader);
  if (!NT_SUCCESS(result)) return Fail(error, "vorskaboot did not load", result);
  for (const vorskaboot::BoxVariantIds& ids : vorskaboot::BoxVariants)
    manager.BindDriver(ids.VendorId, ids.ProductId, loader);

  result = source_->Find(error);
  if (!NT_SUCCESS(result)) return result;
  source_->Identify(status);
  if (!source_->Programmed()) {
    result = Program(status, error);
    if (!NT_SUCCESS(result)) return result;
  } else {
    life.trace.Comment("working box: the box is programmed already and is enumerated");
  }
  PnpDevice* working = nullptr;
  result = WaitForReturn(options, manager, *source_, &working, error);
  if (!NT_SUCCESS(result)) return result;
  life.working = working;
  result = source_->Arrived(error);
  if (!NT_SUCCESS(result)) return result;
  status->WorkingVendorId = working->Descriptor.idVendor;
  status->WorkingProductId = working->Descriptor.idProduct;
  status->WorkingDeviceRelease = working->Descriptor.bcdDevice;
  AttachRegistryStore(working->Pdo, &life.store);

  // The stream class loads vorskacap for the working box and brings the adapter up.
  life.host = std::make_unique<StreamClassHost>();
  Speaker(options, "vorskacap");
  result = life.host->LoadDriver(DriverEntry, u"vorskacap");
  if (!NT_SUCCESS(result)) return Fail(error, "vorskacap did not load", result);
  result = BringUp(*life.host, working->Pdo, life.trace, error);
  if (!NT_SUCCESS(result)) return source_->BringUpFailed(error);
  status->BoardCode = life.figures.BoardCode();
  return STATUS_SUCCESS;
}

// Plug-in: the manager enumerates the un-programmed box and starts vorskaboot, which programs
// it; the box then leaves the bus (surprise removal and removal for the loader).
NTSTATUS BoxRuntime::Program(BoxStatus* status, SessionError* error) {
  const SessionOptions& options = options_;
  Life& life = *life_;
  PnpManager& manager = *life.manager;
  life.trace.Comment("loader: the un-programmed box (variant " + std::to_string(status->Variant) +
                     ", " + Hex4(status->UnprogrammedVendorId) + ":" +
                     Hex4(status->UnprogrammedProductId) +
                     ") is plugged in and vorskaboot programs it");
  const unsigned long long printedBefore = DbgPrintCapturedMark();
  const ULONG opensBefore = TotalFileOpens();
  Speaker(options, "vorskaboot");
  PnpDevice* loaderNode = source_->Plug(manager);
  life.figures.Download(status);
  const ULONG opens = TotalFileOpens() - opensBefore;
  const bool debugFile =
      DbgPrintCapturedSince(printedBefore).find(DebugFirmwareMessage) != std::string::npos;
  // The loader opens the release file, else the debug file, and takes the first that opens;
  // it opens no file for a built-in image.
  status->Firmware = debugFile   ? FirmwareSource::DebugFile
                     : opens > 0 ? FirmwareSource::ReleaseFile
                                 : FirmwareSource::BuiltIn;
  if (loaderNode == nullptr || loaderNode->Drivers.empty())
    return Fail(error, "no driver is bound to the un-programmed box", STATUS_NO_SUCH_DEVICE);
  if (!NT_SUCCESS(loaderNode->AddDeviceStatus))
    return Fail(error, "vorskaboot could not add the un-programmed box",
                loaderNode->AddDeviceStatus);
  if (!NT_SUCCESS(loaderNode->StartStatus)) {
    // A refused firmware file: the loader's own line says which file, where and why; the file
    // is named by its path on this machine.
    std::string why;
    const std::string printed = DbgPrintCapturedSince(printedBefore);
    const size_t refused = printed.find(vorskaboot::HexFileRefusedMessage);
    if (refused != std::string::npos) {
      const size_t from = printed.find(": ", refused) + 2;
      why = " (" + HostPaths(options_, printed.substr(from, printed.find('\n', from) - from)) + ")";
    }
    return Fail(error, "vorskaboot could not program the box" + why, loaderNode->StartStatus);
  }

  life.trace.Comment("working box: the programmed box returns and is enumerated");
  return STATUS_SUCCESS;
}

std::unique_ptr<HostClient> BoxRuntime::NewClient() {
  if (!Attached()) return nullptr;
  return std::make_unique<HostClient>(*life_->host, this);
}

void BoxRuntime::Comment(const std::string& text) {
  if (life_ != nullptr) life_->trace.Comment(text);
}

BoxReport BoxRuntime::Report() { return source_ != nullptr ? source_->Report() : BoxReport{}; }

void BoxRuntime::ArrivalStatus(BoxStatus* status) {
  status->Variant = arrival_.Variant;
  status->UnprogrammedVendorId = arrival_.UnprogrammedVendorId;
  status->UnprogrammedProductId = arrival_.UnprogrammedProductId;
  status->WorkingVendorId = arrival_.WorkingVendorId;
  status->WorkingProductId = arrival_.WorkingProductId;
  status->WorkingDeviceRelease = arrival_.WorkingDeviceRelease;
  status->Firmware = arrival_.Firmware;
  status->DownloadRequests = arrival_.DownloadRequests;
  status->DownloadBytes = arrival_.DownloadBytes;
  status->BoardCode = arrival_.BoardCode;
}

std::mutex& BoxRuntime::Exclusive() { return exclusive_; }

void BoxRuntime::WatchDeparture(std::function<void()> notice) {
  if (source_ != nullptr) source_->WatchDeparture(std::move(notice));
}

NTSTATUS BoxRuntime::Stop(NTSTATUS result, SessionError* error) {
  if (life_ == nullptr) return result;
  Life& life = *life_;
  life.ready = false;
  const SessionOptions& options = options_;

  // Unplug: the box goes off the bus first, then the stream class tells the driver (also after
  // a failed bring-up, whose allocations the teardown frees).
  if (life.working != nullptr) {
    life.trace.Comment("unplug: SRB_SURPRISE_REMOVAL, then SRB_UNINITIALIZE_DEVICE");
    if (life.working->Bus != nullptr) life.working->Bus->Detach();
    if (life.host != nullptr && life.host->IsLoaded()) {
      life.host->SurpriseRemoval();
      life.host->RemoveDevice();
    }
    SessionError unplugError;
    const NTSTATUS written = source_->Unplugged(&unplugError);
    if (!NT_SUCCESS(written) && NT_SUCCESS(result)) {
      *error = unplugError;
      result = written;
    }
    AttachRegistryStore(life.working->Pdo, nullptr);
    life.manager->Unplug(life.working);
    life.working = nullptr;
    if (NT_SUCCESS(result) && life.host != nullptr && life.host->FaultCount() != 0)
      result = Fail(error, "vorskacap misused the stream class (" + life.host->Faults().front() + ")",
                    STATUS_INVALID_DEVICE_STATE);
  }
  life.host.reset();
  life.manager.reset();
  life.busTrace.reset();
  source_.reset();

  if (life.storeLoaded) {
    const NTSTATUS saved = life.store.Save(options.RegistryFile);
    if (!NT_SUCCESS(saved) && NT_SUCCESS(result))
      result = Fail(error, "cannot save registry file " + options.RegistryFile, saved);
  }
  if (life.platform) {
    if (options.Log != nullptr) options.Log->Stop();
    life.platform.reset();
  }
  const NTSTATUS traceWritten = life.trace.Close();
  const bool captureWritten = life.trace.CloseCapture();
  const ULONG faultsBefore = life.faultsBefore;
  const ULONG capturePoolBefore = life.capturePoolBefore;
  const ULONG loaderPoolBefore = life.loaderPoolBefore;
  life_.reset();
  if (!NT_SUCCESS(result)) return result;
  if (!NT_SUCCESS(traceWritten))
    return Fail(error, "cannot write trace file " + options.TraceFile, traceWritten);
  if (!captureWritten)
    return Fail(error, "cannot write pcap file " + options.PcapFile, STATUS_IO_DEVICE_ERROR);

  // Every driver object and device is gone now: what the drivers still hold is a leak.
  if (PlatformFaultCount() != faultsBefore)
    return Fail(error, "the drivers misused the platform (" +
                           std::to_string(PlatformFaultCount() - faultsBefore) + " faults)",
                STATUS_INVALID_DEVICE_STATE);
  if (PoolLiveCount(VorskaPoolTag) != capturePoolBefore ||
      PoolLiveCount(VorskabootPoolTag) != loaderPoolBefore)
    return Fail(error, "the drivers left pool memory allocated after the box was gone",
                STATUS_INVALID_DEVICE_STATE);
  return STATUS_SUCCESS;
}

NTSTATUS RunBoxLife(const SessionOptions& options, BoxStatus* status, SessionError* error,
                    const BoxCommand& command) {
  BoxRuntime runtime(options);
  NTSTATUS result = runtime.Start(status, error);
  if (!NT_SUCCESS(result)) return result;
  {
    std::unique_ptr<HostClient> client = runtime.NewClient();
    if (command.Run) {
      runtime.Comment("command: " + command.Name);
      const ULONG failedOpens = FailedFileOpenRecord().Count;
      result = command.Run(*client, error);
      // A file the drivers could not open on the way: named where the user can put it.
      const FailedFileOpens opens = FailedFileOpenRecord();
      if (!NT_SUCCESS(result) && opens.Count != failedOpens)
        error->What += " (the driver could not open " + HostPath(options, opens.LastName) + ": " +
                       OpenProblem(opens.LastStatus) + ")";
    } else {
      result = ReadStatus(*client, status, error);
    }
  }
  return runtime.Stop(result, error);
}

}  // namespace vorska
