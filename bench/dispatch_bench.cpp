// Cost of one device request through vorskacap's device queue and the stream class host
// (request in, completion out), against a plain call of a handler doing the same work, both
// timed in wall time in the same benchmark run. The ratio of the two is reported as the
// counter "ratio_to_plain_call".
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "functional/devicecontext.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plain calls per request: one call is too short for the clock to time alone.
constexpr int PlainCallsPerRequest = 256;

__attribute__((noinline)) void PlainHandler(HW_STREAM_REQUEST_BLOCK* srb) {
  srb->Status = STATUS_SUCCESS;
  benchmark::ClobberMemory();
}

// Each iteration sends one request through the queue and the host and waits for it, then makes
// PlainCallsPerRequest plain calls; the two are timed apart.
void BM_DeviceRequestBesidePlainCall(benchmark::State& state) {
  UsbBus bus;  // an empty port: the request measured never reaches the box
  StreamClassHost host;
  if (!NT_SUCCESS(host.LoadDriver(DriverEntry))) {
    state.SkipWithError("DriverEntry failed");
    return;
  }
  host.InitializeDevice(bus.Pdo());
  std::shared_ptr<HostRequest> request = host.NewDeviceRequest(SRB_PAGING_OUT_DRIVER);
  HW_STREAM_REQUEST_BLOCK srb{};
  srb.Command = SRB_PAGING_OUT_DRIVER;

  Clock::duration requestTime{};
  Clock::duration plainTime{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    host.Send(*request);
    const NTSTATUS status = request->Wait();
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < PlainCallsPerRequest; ++i) {
      srb.Status = STATUS_PENDING;
      PlainHandler(&srb);
    }
    const Clock::time_point t2 = Clock::now();
    if (status != STATUS_SUCCESS || srb.Status != STATUS_SUCCESS) {
      state.SkipWithError("a request did not succeed");
      return;
    }
    requestTime += t1 - t0;
    plainTime += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double requestNs = std::chrono::duration<double, std::nano>(requestTime).count() / iterations;
  const double plainNs = std::chrono::duration<double, std::nano>(plainTime).count() /
                         (iterations * PlainCallsPerRequest);
  state.counters["request_ns"] = requestNs;
  state.counters["plain_call_ns"] = plainNs;
  state.counters["ratio_to_plain_call"] = requestNs / plainNs;
  if (host.FaultCount() != 0) state.SkipWithError("the host saw completion faults");
}
// The host may complete on another thread: wall time.
BENCHMARK(BM_DeviceRequestBesidePlainCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
