// Throughput of the simulated box's bulk IN endpoint with tracing off and no latency, beside a
// memcpy of the same bytes in the same benchmark: the box must not be what limits a data-path
// benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "box/workingbox.h"

namespace {

constexpr ULONG BufferSize = 131072;

// Each iteration reads one buffer from the box, then copies a buffer of the same bytes (a
// snapshot of a read taken before the loop); both timed apart in wall time.
void BM_WorkingBoxBulkInBesideMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  box::WorkingBox theBox;
  theBox.SetTraceEnabled(false);
  USB_SETUP_PACKET configure{0x00, USB_REQUEST_SET_CONFIGURATION, box::BoxConfigurationValue,
                             0, 0};
  theBox.ControlTransfer(configure, nullptr);
  std::vector<UCHAR> buffer(BufferSize);
  std::vector<UCHAR> copy(BufferSize);
  UsbTransferResult r = theBox.BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), BufferSize);
  if (r.UrbStatus != USBD_STATUS_SUCCESS || r.Transferred != BufferSize) {
    state.SkipWithError("bulk transfer failed");
    return;
  }
  const std::vector<UCHAR> snapshot = buffer;
  Clock::duration boxTime{};
  Clock::duration memcpyTime{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    r = theBox.BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), BufferSize);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
    const Clock::time_point t1 = Clock::now();
    std::memcpy(copy.data(), snapshot.data(), BufferSize);
    benchmark::ClobberMemory();
    const Clock::time_point t2 = Clock::now();
    if (r.UrbStatus != USBD_STATUS_SUCCESS || r.Transferred != BufferSize) {
      state.SkipWithError("bulk transfer failed");
      return;
    }
    boxTime += t1 - t0;
    memcpyTime += t2 - t1;
  }
  if (copy != snapshot) {
    state.SkipWithError("the copy differs");
    return;
  }
  const double bytes = static_cast<double>(state.iterations()) * BufferSize;
  const double boxRate = bytes / std::chrono::duration<double>(boxTime).count();
  const double memcpyRate = bytes / std::chrono::duration<double>(memcpyTime).count();
  state.counters["box_B/s"] =
      benchmark::Counter(boxRate, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["memcpy_B/s"] =
      benchmark::Counter(memcpyRate, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["ratio"] = boxRate / memcpyRate;
}
BENCHMARK(BM_WorkingBoxBulkInBesideMemcpy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
