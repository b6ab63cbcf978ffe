// A capture through the libusb backend, as a real box would be read: vorskacap in the stream
// class host, the bus (pended completion), the libusb device, the real libusb, and below it
// the emulated /dev/bus/usb (umockdev) whose usbdevfs handler serves the simulated box. Beside
// it, in the same run, through the same handler, on the same stream: bare libusb reading the
// box's bulk IN endpoint with asynchronous transfers of the driver's stage size, several in
// flight and each resubmitted from its completion (the fastest ordinary libusb client). Every
// buffer of both is checked (status, byte count, the stream's bytes in order). The phases'
// order alternates from one repetition to the next.
//
// The box's encoder runs on the counter-pattern source under the virtual clock (this process's
// platform clock), so the stream comes as fast as it is read and both phases measure the path,
// not the encoder. Wall time; CPU is getrusage over every thread of the process, the handler
// and the box included, for both phases alike.
//
//   usb_bench                 the comparison (buffers of 131,072 bytes, default 2048 per phase)
//   usb_bench --buffers=N
// Columns: MBps (our stack), bare_MBps (bare libusb), ratio (MBps / bare_MBps), cpu_ms_MB and
// bare_cpu_ms_MB (CPU ms per MB of each).
//
// The program runs itself again under the umockdev preload when it is not (the testbed's
// devices exist only for a program that has it).
#include <benchmark/benchmark.h>

#include <libusb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "box/mpegstream.h"
#include "box/usbdevfs/usbdevfsbus.h"
#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/transport/usbdi.h"
#include "functional/vorskacap.h"
#include "libusb/libusbdevice.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"

#include "capturerig.h"

namespace {

using namespace bench;  // the capture benchmarks' shared rig (capturerig.h)
using Clock = std::chrono::steady_clock;

constexpr ULONG Outstanding = 4;      // reads the host keeps out
constexpr ULONG BareInFlight = 8;     // bare libusb's transfers in flight
ULONG gBuffers = 2048;

// The box behind the emulated node, opened through libusb, vorskacap started over it and the
// capture stream running.
class UsbRig {
 public:
  UsbRig() : box_(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High)) {
    box_.SetTraceEnabled(false);
    box_.SetStreamSource(box::StreamSourceKind::Pattern);
  }
  ~UsbRig() {
    capture_.Stop();  // before the bus and the device it runs over
    bus_.reset();
    device_.reset();
  }

  std::string Start() {
    const UCHAR address = node_.Plug(&box_);
    if (address == 0) return "the testbed refused the box";
    std::string why;
    if (!NT_SUCCESS(context_.Start(&why))) return why;
    if (!NT_SUCCESS(context_.Open(box::UsbdevfsBus::BusNumber, address, &device_, &why))) return why;
    bus_ = std::make_unique<UsbBus>(device_.get(), UsbCompletionMode::Pending);
    AttachRegistryStore(bus_->Pdo(), &store_);
    return capture_.Start(bus_->Pdo(), box_);
  }

  box::WorkingBox& Box() { return box_; }
  LibusbContext& Context() { return context_; }
  LibusbDevice& Device() { return *device_; }
  CaptureStream& Capture() { return capture_; }
  const box::ProgramStreamFormat& Format() const { return capture_.Format(); }

 private:
  box::WorkingBox box_;
  box::UsbdevfsBus node_;  // after the box: goes first
  LibusbContext context_;
  std::unique_ptr<LibusbDevice> device_;
  std::unique_ptr<UsbBus> bus_;
  RegistryStore store_;
  CaptureStream capture_;
};

// Bare libusb: transfers of the driver's stage size on the same handle and endpoint, each
// checked and resubmitted from its completion on the event thread, in order (usbdevfs on one
// endpoint completes in order; a transfer out of turn is an error).
class BareReader {
 public:
  BareReader(UsbRig& rig, StreamChecker& checker) : rig_(rig), checker_(checker) {}

  std::string Run(ULONGLONG* bytes) {
    const ULONG stages = gBuffers * (BufferSize / StageSize);
    std::vector<Piece> pieces(BareInFlight);
    {
      std::lock_guard lock(mutex_);
      wanted_ = stages;
    }
    for (ULONG i = 0; i < BareInFlight && i < stages; ++i) {
      Piece& p = pieces[i];
      p.Reader = this;
      p.Buffer.resize(StageSize);
      p.Transfer = libusb_alloc_transfer(0);
      libusb_fill_bulk_transfer(p.Transfer, rig_.Device().Handle(), box::BoxBulkInEndpoint, p.Buffer.data(),
                                static_cast<int>(StageSize), Completed, &p, 0);
      std::lock_guard lock(mutex_);
      if (!error_.empty() || submitted_ >= wanted_) break;
      p.Sequence = submitted_++;
      ++inFlight_;
      if (libusb_submit_transfer(p.Transfer) != LIBUSB_SUCCESS) {
        --inFlight_;
        error_ = "submit failed";
        break;
      }
    }
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return inFlight_ == 0; });
    for (Piece& p : pieces)
      if (p.Transfer != nullptr) libusb_free_transfer(p.Transfer);
    *bytes = static_cast<ULONGLONG>(done_) * StageSize;
    return error_;
  }

 private:
  struct Piece {
    BareReader* Reader = nullptr;
    libusb_transfer* Transfer = nullptr;
    std::vector<UCHAR> Buffer;
    ULONG Sequence = 0;
  };

  static void LIBUSB_CALL Completed(libusb_transfer* transfer) {
    auto* piece = static_cast<Piece*>(transfer->user_data);
    piece->Reader->Done(piece);
  }

  void Done(Piece* p) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) {
      if (p->Transfer->status != LIBUSB_TRANSFER_COMPLETED)
        error_ = "transfer status " + std::to_string(p->Transfer->status);
      else if (p->Transfer->actual_length != static_cast<int>(StageSize))
        error_ = "short transfer " + std::to_string(p->Transfer->actual_length);
      else if (p->Sequence != done_)
        error_ = "transfer out of order";
      else if (!checker_.Check(p->Buffer.data(), StageSize))
        error_ = "wrong bytes at stream offset " + std::to_string(checker_.Offset() - StageSize);
      else
        ++done_;
    }
    if (error_.empty() && submitted_ < wanted_) {
      p->Sequence = submitted_++;
      if (libusb_submit_transfer(p->Transfer) == LIBUSB_SUCCESS) return;
      error_ = "resubmit failed";
    }
    if (--inFlight_ == 0) ended_.notify_all();
  }

  UsbRig& rig_;
  StreamChecker& checker_;
  std::mutex mutex_;
  std::condition_variable ended_;
  ULONG wanted_ = 0;
  ULONG submitted_ = 0;
  ULONG inFlight_ = 0;
  ULONG done_ = 0;
  std::string error_;
};

void BM_UsbCapture(benchmark::State& state) {
  SetClockMode(ClockMode::Virtual);
  SetVirtualWaitGrace(250000);  // the stop's bounded waits pass only for a stalled transfer
  SetDriversDirectory(VORSKA_DRIVERS_DIR);
  UsbRig rig;
  std::string error = rig.Start();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  StreamChecker checker(rig.Format());
  double ours = 0, bare = 0, oursCpu = 0, bareCpu = 0;
  ULONGLONG oursBytes = 0, bareBytes = 0;
  int repetition = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (int phase = 0; phase < 2 && error.empty(); ++phase) {
      const bool host = (phase == 0) == (repetition % 2 == 0);
      ULONGLONG bytes = 0;
      const double cpuBefore = UsageNow().CpuSeconds;
      const Clock::time_point start = Clock::now();
      if (host) {
        error = CaptureThroughHost(rig.Capture(), checker, Outstanding, gBuffers, &bytes);
      } else {
        BareReader reader(rig, checker);
        error = reader.Run(&bytes);
      }
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu = UsageNow().CpuSeconds - cpuBefore;
      iteration += wall;
      (host ? ours : bare) += wall;
      (host ? oursCpu : bareCpu) += cpu;
      (host ? oursBytes : bareBytes) += bytes;
    }
    ++repetition;
    if (!error.empty()) break;
    state.SetIterationTime(iteration);
  }
  const box::CodecStreamStatus status = rig.Box().StreamStatus();
  if (error.empty()) error = DroppedError(status);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double oursMBps = static_cast<double>(oursBytes) / MB / ours;
  const double bareMBps = static_cast<double>(bareBytes) / MB / bare;
  state.counters["MBps"] = oursMBps;
  state.counters["bare_MBps"] = bareMBps;
  state.counters["ratio"] = oursMBps / bareMBps;
  state.counters["cpu_ms_MB"] = oursCpu * 1000 / (static_cast<double>(oursBytes) / MB);
  state.counters["bare_cpu_ms_MB"] = bareCpu * 1000 / (static_cast<double>(bareBytes) / MB);
}
BENCHMARK(BM_UsbCapture)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!box::UsbdevfsBus::Preloaded()) {
    // The emulated bus exists only for a program under the preload: run again with it.
    const char* before = std::getenv("LD_PRELOAD");
    std::string preload = "libumockdev-preload.so.0";
    if (before != nullptr && *before != '\0') preload += std::string(":") + before;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("usb_bench: cannot run itself under the umockdev preload");
    return 1;
  }
  bench::PrintOwnOptions(argc, argv,
                         "usb_bench [--buffers=N] [benchmark options]\n"
                         "  --buffers=N  131,072-byte buffers per phase (default 2048)\n");
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (const int taken = bench::TakeBuffersOption("usb_bench", arg, &gBuffers); taken != 0) {
      if (taken < 0) return 2;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
