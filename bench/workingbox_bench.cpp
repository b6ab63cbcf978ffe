// Throughput of the simulated box's bulk IN endpoint with tracing off and no latency, beside a
// plain memcpy of the same buffer: the box must not be what limits a data-path benchmark.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "box/workingbox.h"

namespace {

constexpr ULONG BufferSize = 131072;

void BM_WorkingBoxBulkIn(benchmark::State& state) {
  box::WorkingBox theBox;
  theBox.SetTraceEnabled(false);
  USB_SETUP_PACKET configure{0x00, USB_REQUEST_SET_CONFIGURATION, box::BoxConfigurationValue,
                             0, 0};
  theBox.ControlTransfer(configure, nullptr);
  std::vector<UCHAR> buffer(BufferSize);
  for (auto _ : state) {
    UsbTransferResult r = theBox.BulkTransfer(box::BoxBulkInEndpoint, buffer.data(), BufferSize);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BufferSize);
}
BENCHMARK(BM_WorkingBoxBulkIn);

void BM_Memcpy(benchmark::State& state) {
  std::vector<UCHAR> source(BufferSize, 0x5A);
  std::vector<UCHAR> buffer(BufferSize);
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data(), BufferSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BufferSize);
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
