// A capture as users run it: vorskacap in the stream class host over the simulated box, K reads
// of 131,072 bytes outstanding through the host's data entry, the worker, the staged transfers
// and the bus (both completion modes), the box's encoder on its counter-pattern source (chosen
// here: the bytes are known, so every one is checked, and the stream costs next to nothing to
// make), for 1, 2 and 4 boxes at once. Beside it, in the same run and on the same stream, the
// bus alone: the box's bulk IN read in stages from one thread through the same bus, in the
// capture's completion mode and on the caller's thread (synchronous). Every buffer is checked
// (status, byte count, the stream's bytes in order). The phases' order alternates from one
// repetition to the next, so a machine that gets busier during a run does not favour one.
//
// Each box runs in a process of its own (one host, bus and box each), started together: the
// box's encoder runs on the platform clock, which is virtual here so that the stream comes as
// fast as it is read, and one shared virtual clock would let one box's waits produce stream for
// the others, overflowing the buffers of the slower readers. Figures are wall time from the
// common start to the last box's end; CPU time and context switches are getrusage's over every
// thread of every box.
//
//   capture_bench                      the throughput table (about a gigabyte per box and phase)
//   capture_bench --real-rate          also 30 s of stream at 8 Mbit/s in real time
//   capture_bench --buffers=N          buffers per box and phase (default 8192)
//   capture_bench --cpu-per-box        each box's process (reader, worker and bus threads) kept on
//                                      a processor of its own: the simulated bus's thread fills the
//                                      reader's buffers, so where the scheduler puts the two
//                                      threads (one processor, near or far apart) can swing a
//                                      box's rate by a factor of two or more; this fixes it
// Columns: box_MBps (mean of the boxes' own rates), MBps (all boxes, common start to last end),
// bus_MBps and ratio (the bus alone in the capture's completion mode, same stream; MBps /
// bus_MBps), sync_bus_MBps and ratio_sync (the bus alone completing on the caller's thread),
// cpu_ms_MB (CPU ms per MB, every thread), p50/p99/max_us (completion latency: the box ending a
// buffer's last stage to the host's completion of its request), csw_buf (context switches per
// buffer).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "box/mpegstream.h"
#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/transport/usbdi.h"
#include "functional/vorskacap.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"

#include "capturerig.h"

namespace {

using namespace bench;  // the capture benchmarks' shared rig (capturerig.h)
using Clock = std::chrono::steady_clock;

ULONG gBuffers = 8192;
bool gCpuPerBox = false;

// Keeps the calling process on the `index`-th processor it may run on (wrapping around). False
// when the processors could not be read or set.
bool KeepOnOneProcessor(ULONG index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const int count = CPU_COUNT(&allowed);
  if (count == 0) return false;
  int wanted = static_cast<int>(index % static_cast<ULONG>(count));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || wanted-- != 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

LONGLONG NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The box as the bus sees it, with the time its last bulk IN transfer ended: for a capture
// buffer that is the end of its last stage.
class StampedBox final : public UsbDevice {
 public:
  explicit StampedBox(box::WorkingBox* box) : box_(box) {}
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override {
    return box_->ControlTransfer(setup, data);
  }
  UsbTransferResult BulkTransfer(UCHAR endpoint, UCHAR* buffer, ULONG length) override {
    const UsbTransferResult r = box_->BulkTransfer(endpoint, buffer, length);
    if (endpoint & USB_ENDPOINT_DIRECTION_MASK) lastInEnd_.store(NowNs(), std::memory_order_release);
    return r;
  }
  USBD_STATUS ResetPipe(UCHAR endpoint) override { return box_->ResetPipe(endpoint); }
  USBD_STATUS AbortPipe(UCHAR endpoint) override { return box_->AbortPipe(endpoint); }
  NTSTATUS GetPortStatus(ULONG* status) override { return box_->GetPortStatus(status); }
  LONGLONG LastInEnd() const { return lastInEnd_.load(std::memory_order_acquire); }

 private:
  box::WorkingBox* box_;
  std::atomic<LONGLONG> lastInEnd_{0};
};

// One box with vorskacap started in its own host, the capture stream open and running.
class CaptureRig {
 public:
  // A high-speed box, whose bus allows the encoder's highest rate (8 Mbit/s).
  explicit CaptureRig(UsbCompletionMode mode)
      : box_(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High)), stamped_(&box_), bus_(&stamped_, mode) {
    box_.SetTraceEnabled(false);
    box_.SetStreamSource(box::StreamSourceKind::Pattern);  // what StreamChecker expects
    AttachRegistryStore(bus_.Pdo(), &store_);
    capture_.Host().SetCompletionHook([this](HostRequest& r) {
      if (r.RequestKind() == HostRequest::Kind::StreamData)
        latencies_.push_back(NowNs() - stamped_.LastInEnd());
    });
  }
  ~CaptureRig() { capture_.Stop(); }  // while the latencies the hook records still exist

  // Empty on success, else what failed.
  std::string Start() { return capture_.Start(bus_.Pdo(), box_); }

  box::WorkingBox& Box() { return box_; }
  UsbBus& Bus() { return bus_; }
  CaptureStream& Capture() { return capture_; }
  const box::ProgramStreamFormat& Format() const { return capture_.Format(); }
  std::vector<LONGLONG>& Latencies() { return latencies_; }
  USBD_PIPE_HANDLE BulkIn() { return capture_.Device()->BulkInPipe; }

 private:
  box::WorkingBox box_;
  StampedBox stamped_;
  UsbBus bus_;
  RegistryStore store_;
  CaptureStream capture_;
  std::vector<LONGLONG> latencies_;
};

// What one box's process reports for one phase.
struct PhaseResult {
  char Error[96];
  ULONGLONG Bytes;
  LONGLONG EndNs;
  double CpuSeconds;
  long ContextSwitches;
  ULONG Buffers;
  ULONG LatencyCount;
};

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bus alone: the same bytes read as bulk IN stages through the bus from this thread.
std::string CaptureThroughBus(CaptureRig& rig, StreamChecker& checker, ULONGLONG* bytes) {
  PDEVICE_OBJECT pdo = rig.Bus().Pdo();
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  std::vector<UCHAR> buffer(BufferSize);
  KEVENT event;
  URB urb;
  std::string error;
  for (ULONG n = 0; n < gBuffers && error.empty(); ++n) {
    for (ULONG at = 0; at < BufferSize && error.empty(); at += StageSize) {
      IoReuseIrp(irp, STATUS_SUCCESS);
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      RtlZeroMemory(&urb, sizeof(urb));
      UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), rig.BulkIn(),
                                             buffer.data() + at, nullptr, StageSize,
                                             USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      next->Parameters.Others.Argument1 = &urb;
      IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
      NTSTATUS status = IofCallDriver(pdo, irp);
      if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
      }
      if (status != STATUS_SUCCESS) error = "bulk status " + std::to_string(status);
      else if (urb.UrbBulkOrInterruptTransfer.TransferBufferLength != StageSize)
        error = "short stage " + std::to_string(urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
    }
    if (error.empty() && !checker.Check(buffer.data(), BufferSize))
      error = "wrong bytes at stream offset " + std::to_string(checker.Offset() - BufferSize);
    if (error.empty()) *bytes += BufferSize;
  }
  IoFreeIrp(irp);
  return error;
}

void WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) _exit(3);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Report(int fd, const std::string& error, ULONGLONG bytes, const Usage& before, ULONG buffers,
            const std::vector<LONGLONG>& latencies) {
  PhaseResult r{};
  std::snprintf(r.Error, sizeof r.Error, "%s", error.c_str());
  r.EndNs = NowNs();
  const Usage after = UsageNow();
  r.Bytes = bytes;
  r.CpuSeconds = after.CpuSeconds - before.CpuSeconds;
  r.ContextSwitches = after.ContextSwitches - before.ContextSwitches;
  r.Buffers = buffers;
  r.LatencyCount = static_cast<ULONG>(latencies.size());
  WriteAll(fd, &r, sizeof r);
  if (!latencies.empty()) WriteAll(fd, latencies.data(), latencies.size() * sizeof(LONGLONG));
}

// The phases, as the parent names them to a box: the capture through the host, the bus alone
// in the capture's completion mode, the bus alone completing on the caller's thread.
constexpr char PhaseHost = 'h';
constexpr char PhaseBus = 'b';
constexpr char PhaseSyncBus = 's';
constexpr char PhasesDone = 'q';

// One box's process: bring-up, then for each phase a ready byte, the parent's choice of phase,
// the phase and its report, until the parent says the phases are done.
[[noreturn]] void BoxProcess(UsbCompletionMode mode, ULONG outstanding, int toParent, int fromParent) {
  VirtualClockScope clock;
  SetVirtualWaitGrace(250000);  // the stop's bounded waits pass only for a stalled transfer
  SetDriversDirectory(VORSKA_DRIVERS_DIR);
  SetDbgPrintFilter(DPFLTR_WARNING_LEVEL);  // as the tool runs: the per-buffer detail is not formatted
  std::string error;
  {
    CaptureRig rig(mode);
    error = rig.Start();
    StreamChecker checker(rig.Format());
    for (;;) {
      char phase = 0;
      WriteAll(toParent, error.empty() ? "r" : "e", 1);
      if (!ReadAll(fromParent, &phase, 1)) _exit(2);
      if (phase == PhasesDone) break;
      ULONGLONG bytes = 0;
      rig.Latencies().clear();
      rig.Latencies().reserve(gBuffers);
      const Usage before = UsageNow();
      if (error.empty()) {
        if (phase == PhaseHost) {
          error = CaptureThroughHost(rig.Capture(), checker, outstanding, gBuffers, &bytes);
        } else {
          rig.Bus().SetCompletionMode(phase == PhaseSyncBus ? UsbCompletionMode::Synchronous : mode);
          error = CaptureThroughBus(rig, checker, &bytes);
          rig.Bus().SetCompletionMode(mode);
        }
      }
      Report(toParent, error, bytes, before, gBuffers, phase == PhaseHost ? rig.Latencies() : std::vector<LONGLONG>{});
    }
    const box::CodecStreamStatus status = rig.Box().StreamStatus();
    if (status.EncoderDropped != 0) error = DroppedError(status);
  }
  WriteAll(toParent, error.empty() ? "k" : "e", 1);
  _exit(error.empty() ? 0 : 1);
}

struct PhaseTotals {
  std::string Error;
  double WallSeconds = 0;
  double PerBoxMBps = 0;  // mean of the boxes' own rates
  ULONGLONG Bytes = 0;
  double CpuSeconds = 0;
  long ContextSwitches = 0;
  ULONG Buffers = 0;
  std::vector<LONGLONG> Latencies;
};

struct Child {
  pid_t Pid;
  int FromChild;
  int ToChild;
};

// Starts the phase in every box at once and collects the reports.
PhaseTotals RunPhase(std::vector<Child>& children, char phase) {
  PhaseTotals t;
  for (Child& c : children) {
    char ready = 0;
    if (!ReadAll(c.FromChild, &ready, 1) || ready != 'r') t.Error = "a box did not start";
  }
  const LONGLONG start = NowNs();
  for (Child& c : children) WriteAll(c.ToChild, &phase, 1);
  LONGLONG end = start;
  for (Child& c : children) {
    PhaseResult r{};
    if (!ReadAll(c.FromChild, &r, sizeof r)) {
      t.Error = "a box ended early";
      continue;
    }
    std::vector<LONGLONG> lat(r.LatencyCount);
    if (r.LatencyCount != 0) ReadAll(c.FromChild, lat.data(), lat.size() * sizeof(LONGLONG));
    if (r.Error[0] != '\0') t.Error = r.Error;
    end = std::max(end, r.EndNs);
    t.Bytes += r.Bytes;
    t.PerBoxMBps += static_cast<double>(r.Bytes) / MB / (static_cast<double>(r.EndNs - start) / 1e9);
    t.CpuSeconds += r.CpuSeconds;
    t.ContextSwitches += r.ContextSwitches;
    t.Buffers += r.Buffers;
    t.Latencies.insert(t.Latencies.end(), lat.begin(), lat.end());
  }
  t.PerBoxMBps /= static_cast<double>(children.size());
  t.WallSeconds = static_cast<double>(end - start) / 1e9;
  return t;
}

double Percentile(std::vector<LONGLONG>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1e3;
}

void BM_Capture(benchmark::State& state) {
  const UsbCompletionMode mode = state.range(0) == 0 ? UsbCompletionMode::Synchronous : UsbCompletionMode::Pending;
  const auto outstanding = static_cast<ULONG>(state.range(1));
  const auto boxes = static_cast<ULONG>(state.range(2));
  static ULONG repetition = 0;  // Google Benchmark runs one repetition per call here
  for (auto _ : state) {
    std::vector<Child> children;
    for (ULONG i = 0; i < boxes; ++i) {
      int up[2];
      int down[2];
      if (pipe(up) != 0 || pipe(down) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        close(up[0]);
        close(down[1]);
        if (gCpuPerBox && !KeepOnOneProcessor(i)) _exit(4);
        BoxProcess(mode, outstanding, up[1], down[0]);
      }
      close(up[1]);
      close(down[0]);
      children.push_back({pid, up[0], down[1]});
    }
    // The phases in turn, reversed on every other repetition; on the caller's thread the bus
    // alone is the synchronous bus alone.
    std::vector<char> phases{PhaseHost, PhaseBus};
    if (mode == UsbCompletionMode::Pending) phases.push_back(PhaseSyncBus);
    if (repetition++ % 2 == 1) std::reverse(phases.begin(), phases.end());
    PhaseTotals host, bus, syncBus;
    for (char phase : phases) {
      PhaseTotals t = RunPhase(children, phase);
      (phase == PhaseHost ? host : phase == PhaseBus ? bus : syncBus) = std::move(t);
    }
    if (mode != UsbCompletionMode::Pending) syncBus = bus;
    std::string error = !host.Error.empty() ? host.Error : !bus.Error.empty() ? bus.Error : syncBus.Error;
    for (Child& c : children) {
      char ready = 0;
      char end = 0;
      if (!ReadAll(c.FromChild, &ready, 1)) ready = 0;
      WriteAll(c.ToChild, &PhasesDone, 1);
      if (!ReadAll(c.FromChild, &end, 1) || end != 'k') {
        if (error.empty()) error = "the box's stream did not end clean (dropped bytes or a failed stop)";
      }
      int status = 0;
      waitpid(c.Pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error.empty()) error = "a box's process failed";
      }
      close(c.FromChild);
      close(c.ToChild);
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(host.WallSeconds);
    const double hostTotal = static_cast<double>(host.Bytes) / MB / host.WallSeconds;
    const double busTotal = static_cast<double>(bus.Bytes) / MB / bus.WallSeconds;
    const double syncBusTotal = static_cast<double>(syncBus.Bytes) / MB / syncBus.WallSeconds;
    state.counters["box_MBps"] = host.PerBoxMBps;
    state.counters["MBps"] = hostTotal;
    state.counters["bus_MBps"] = busTotal;
    state.counters["ratio"] = hostTotal / busTotal;
    state.counters["sync_bus_MBps"] = syncBusTotal;
    state.counters["ratio_sync"] = hostTotal / syncBusTotal;
    state.counters["cpu_ms_MB"] = host.CpuSeconds * 1e3 / (static_cast<double>(host.Bytes) / MB);
    state.counters["bus_cpu_ms_MB"] = bus.CpuSeconds * 1e3 / (static_cast<double>(bus.Bytes) / MB);
    state.counters["p50_us"] = Percentile(host.Latencies, 0.50);
    state.counters["p99_us"] = Percentile(host.Latencies, 0.99);
    state.counters["max_us"] = host.Latencies.empty() ? 0 : static_cast<double>(host.Latencies.back()) / 1e3;
    state.counters["csw_buf"] = static_cast<double>(host.ContextSwitches) / host.Buffers;
    state.counters["bus_csw_buf"] = static_cast<double>(bus.ContextSwitches) / bus.Buffers;
  }
}

void CaptureArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"pended", "K", "boxes"});
  for (int boxes : {1, 2, 4})
    for (int pended : {0, 1})
      for (int k : {1, 2, 4, 8}) b->Args({pended, k, boxes});
}
BENCHMARK(BM_Capture)->Apply(CaptureArgs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 30 s of stream at the box's highest rate in real time, pended completion, 4 reads out.
void BM_CaptureRealRate(benchmark::State& state) {
  constexpr ULONG Outstanding = 4;
  constexpr double StreamSeconds = 30;
  for (auto _ : state) {
    SetDriversDirectory(VORSKA_DRIVERS_DIR);
    CaptureRig rig(UsbCompletionMode::Pending);
    std::string error = rig.Start();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const box::ProgramStreamFormat format = rig.Format();
    const ULONG buffers = static_cast<ULONG>(StreamSeconds * format.BitRate / 8 / BufferSize);
    StreamChecker checker(format);
    const Usage before = UsageNow();
    const Clock::time_point start = Clock::now();
    ULONGLONG bytes = 0;
    error = CaptureThroughHost(rig.Capture(), checker, Outstanding, buffers, &bytes);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = UsageNow();
    const box::CodecStreamStatus status = rig.Box().StreamStatus();
    if (error.empty()) error = DroppedError(status);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double streamSeconds = static_cast<double>(bytes) * 8 / format.BitRate;
    state.SetIterationTime(wall);
    state.counters["stream_s"] = streamSeconds;
    state.counters["Mbit_per_s"] = static_cast<double>(bytes) * 8 / 1e6 / wall;
    state.counters["cpu_pct_core"] = (after.CpuSeconds - before.CpuSeconds) / streamSeconds * 100;
    state.counters["csw_per_s"] = static_cast<double>(after.ContextSwitches - before.ContextSwitches) / streamSeconds;
    state.counters["peak_fill_KiB"] = status.EncoderBufferPeak / 1024.0;
    state.counters["buffer_KiB"] = status.EncoderBufferSize / 1024.0;
    state.counters["dropped"] = static_cast<double>(status.EncoderDropped);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A box process that dies must fail the run with its error, not end it through a pipe signal.
  signal(SIGPIPE, SIG_IGN);
  std::vector<char*> args;
  bool realRate = false;
  bench::PrintOwnOptions(argc, argv,
                         "capture_bench [--buffers=N] [--real-rate] [--cpu-per-box] [benchmark options]\n"
                         "  --buffers=N    131,072-byte buffers per box and phase (default 8192)\n"
                         "  --real-rate    also 30 s of stream at 8 Mbit/s in real time\n"
                         "  --cpu-per-box  each box's process kept on a processor of its own\n");
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real-rate") == 0) {
      realRate = true;
    } else if (std::strcmp(argv[i], "--cpu-per-box") == 0) {
      gCpuPerBox = true;
    } else if (const int taken = bench::TakeBuffersOption("capture_bench", argv[i], &gBuffers); taken != 0) {
      if (taken < 0) return 2;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (realRate)
    benchmark::RegisterBenchmark("BM_CaptureRealRate", BM_CaptureRealRate)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
