// Throughput of the transport: 131,072-byte capture buffers through StagedBulkTransfer from the
// simulated box's zero-latency bulk IN endpoint, measured in the same benchmark beside a memcpy
// of the same bytes (the ratio is what the transport's own per-stage cost leaves of copy speed),
// and vendor commands per second through SubmitUrb. Both completion modes of the bus are
// measured; pended completion crosses threads, so every benchmark here is timed in wall time.
// Every transfer's status and byte count is checked.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "box/workingbox.h"
#include "functional/transport/usbdi.h"
#include "functional/transport/vendorcmd.h"
#include "functional/devicecontext.h"
#include "platform/usbbus.h"

namespace {

constexpr ULONG CaptureBufferSize = 131072;

// A configured box with the transfer objects allocated, as after bring-up; trace off.
class BenchBox {
 public:
  explicit BenchBox(UsbCompletionMode mode)
      : box_(std::make_unique<box::WorkingBox>()),
        bus_(std::make_unique<UsbBus>(box_.get(), mode)),
        device_(std::make_unique<DeviceContext>()) {
    box_->SetTraceEnabled(false);
    device_->LowerDevice = bus_->Pdo();
    ok_ = ConfigureDevice(device_.get()) == STATUS_SUCCESS &&
          AllocateTransferObjects(device_.get()) == STATUS_SUCCESS;
  }
  ~BenchBox() {
    FreeTransferObjects(device_.get());
    FreeConfiguration(device_.get());
    bus_.reset();
  }
  BenchBox(const BenchBox&) = delete;
  BenchBox& operator=(const BenchBox&) = delete;

  bool Ok() const { return ok_; }
  DeviceContext* Device() { return device_.get(); }

 private:
  std::unique_ptr<box::WorkingBox> box_;
  std::unique_ptr<UsbBus> bus_;
  std::unique_ptr<DeviceContext> device_;
  bool ok_ = false;
};

UsbCompletionMode ModeOf(const benchmark::State& state) {
  return state.range(0) == 0 ? UsbCompletionMode::Synchronous : UsbCompletionMode::Pending;
}

NTSTATUS CaptureOne(DeviceContext* device, UCHAR* buffer, ULONG* moved) {
  device->RecoveryPipe = device->BulkInPipe;
  return StagedBulkTransfer(device, device->BulkInPipe, CaptureBufferSize, moved,
                            CaptureTransferFlags, buffer);
}

// Each iteration captures one buffer, then copies a buffer of the same bytes with memcpy; both
// are timed apart. The copy's source is a snapshot this thread took of a capture before the
// loop, so the baseline does not pay for reading what another core has just written (which
// the pended capture buffer is).
void BM_StagedCaptureBesideMemcpy(benchmark::State& state) {
  BenchBox bench(ModeOf(state));
  if (!bench.Ok()) {
    state.SkipWithError("bring-up failed");
    return;
  }
  std::vector<UCHAR> captured(CaptureBufferSize);
  std::vector<UCHAR> copy(CaptureBufferSize);
  ULONG moved = 0;
  if (CaptureOne(bench.Device(), captured.data(), &moved) != STATUS_SUCCESS ||
      moved != CaptureBufferSize) {
    state.SkipWithError("capture failed");
    return;
  }
  const std::vector<UCHAR> snapshot = captured;
  using Clock = std::chrono::steady_clock;
  Clock::duration transportTime{};
  Clock::duration memcpyTime{};
  for (auto _ : state) {
    moved = 0;
    const Clock::time_point t0 = Clock::now();
    const NTSTATUS status = CaptureOne(bench.Device(), captured.data(), &moved);
    const Clock::time_point t1 = Clock::now();
    std::memcpy(copy.data(), snapshot.data(), CaptureBufferSize);
    benchmark::ClobberMemory();
    const Clock::time_point t2 = Clock::now();
    if (status != STATUS_SUCCESS || moved != CaptureBufferSize) {
      state.SkipWithError("capture failed");
      return;
    }
    transportTime += t1 - t0;
    memcpyTime += t2 - t1;
  }
  if (copy != snapshot) {
    state.SkipWithError("the copy differs");
    return;
  }
  const double bytes = static_cast<double>(state.iterations()) * CaptureBufferSize;
  const double transportRate = bytes / std::chrono::duration<double>(transportTime).count();
  const double memcpyRate = bytes / std::chrono::duration<double>(memcpyTime).count();
  state.counters["transport_B/s"] = benchmark::Counter(transportRate, benchmark::Counter::kDefaults,
                                                       benchmark::Counter::kIs1024);
  state.counters["memcpy_B/s"] = benchmark::Counter(memcpyRate, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  state.counters["ratio"] = transportRate / memcpyRate;
}
BENCHMARK(BM_StagedCaptureBesideMemcpy)->ArgName("pended")->Arg(0)->Arg(1)->UseRealTime();

// The transport alone, with the library's own throughput figure.
void BM_StagedCapture(benchmark::State& state) {
  BenchBox bench(ModeOf(state));
  if (!bench.Ok()) {
    state.SkipWithError("bring-up failed");
    return;
  }
  std::vector<UCHAR> captured(CaptureBufferSize);
  for (auto _ : state) {
    ULONG moved = 0;
    const NTSTATUS status = CaptureOne(bench.Device(), captured.data(), &moved);
    benchmark::ClobberMemory();
    if (status != STATUS_SUCCESS || moved != CaptureBufferSize) {
      state.SkipWithError("capture failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CaptureBufferSize);
}
BENCHMARK(BM_StagedCapture)->ArgName("pended")->Arg(0)->Arg(1)->UseRealTime();

// One no-data chip command per iteration: URB and request packet allocated, sent, freed.
void BM_VendorCommand(benchmark::State& state) {
  BenchBox bench(ModeOf(state));
  if (!bench.Ok()) {
    state.SkipWithError("bring-up failed");
    return;
  }
  for (auto _ : state) {
    if (SendChipCommand(bench.Device(), ChipCmdReset) != STATUS_SUCCESS) {
      state.SkipWithError("command failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VendorCommand)->ArgName("pended")->Arg(0)->Arg(1)->UseRealTime();

// A command with an IN data stage (the configuration byte read).
void BM_VendorCommandWithData(benchmark::State& state) {
  BenchBox bench(ModeOf(state));
  if (!bench.Ok()) {
    state.SkipWithError("bring-up failed");
    return;
  }
  UCHAR value = 0;
  for (auto _ : state) {
    if (ReadConfigByte(bench.Device(), 7, &value) != STATUS_SUCCESS) {
      state.SkipWithError("command failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VendorCommandWithData)->ArgName("pended")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
