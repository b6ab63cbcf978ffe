// Cost of one device request through vorskacap's device queue and the stream class host
// (request in, completion out), against a plain call of a handler doing the same work in the
// same run. The ratio of the two is reported as the counter "ratio_to_plain_call".
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "functional/devicecontext.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"

namespace {

// Nanoseconds per plain call, measured by the first benchmark and used by the second.
double g_plainCallNs = 0;

__attribute__((noinline)) void PlainHandler(HW_STREAM_REQUEST_BLOCK* srb) {
  srb->Status = STATUS_SUCCESS;
  benchmark::ClobberMemory();
}

void BM_PlainHandlerCall(benchmark::State& state) {
  HW_STREAM_REQUEST_BLOCK srb{};
  srb.Command = SRB_PAGING_OUT_DRIVER;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PlainHandler(&srb);
    benchmark::DoNotOptimize(srb.Status);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  g_plainCallNs = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainHandlerCall);

void BM_DeviceRequestThroughQueueAndHost(benchmark::State& state) {
  UsbBus bus;  // an empty port: the request measured never reaches the box
  StreamClassHost host;
  if (!NT_SUCCESS(host.LoadDriver(DriverEntry))) {
    state.SkipWithError("DriverEntry failed");
    return;
  }
  host.InitializeDevice(bus.Pdo());
  std::shared_ptr<HostRequest> request = host.NewDeviceRequest(SRB_PAGING_OUT_DRIVER);

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    host.Send(*request);
    benchmark::DoNotOptimize(request->Wait());
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  const double perRequestNs = spent.count() / static_cast<double>(state.iterations());
  if (g_plainCallNs > 0) state.counters["ratio_to_plain_call"] = perRequestNs / g_plainCallNs;
  if (host.FaultCount() != 0) state.SkipWithError("the host saw completion faults");
}
BENCHMARK(BM_DeviceRequestThroughQueueAndHost);

}  // namespace

BENCHMARK_MAIN();
