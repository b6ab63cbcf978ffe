// The box served: `vorska serve` (RunService) in a child process of its own, on the simulated
// box in virtual time with the encoder on its counter-pattern source (the stream costs next to
// nothing to make and comes as fast as it is read), and this process as its clients over the
// real socket. Beside each figure, in the same run, the baseline: the same requests on a box
// runtime in this process (the in-process client), same box, same stream. Wall time throughout
// (everything crosses threads or processes); every reply and buffer is checked (status, byte
// count, the value read back); a failed check ends the benchmark with an error.
//
//   BM_Get/in_process, BM_Get/service   `get brightness` round trip: p50_us, p99_us
//   BM_GetStandalone                     one whole standalone life in real time, as a command
//                                        without a service takes it (one iteration)
//   BM_Capture                           MB of capture through the service and in-process, the
//                                        phases alternating: service_MBps, inproc_MBps, ratio
//   BM_HammerDuringCapture               8 control clients (set then get of a control each) on
//                                        the service while a client captures: ops_per_s,
//                                        p50_us, p99_us, capture MBps, dropped (must be 0)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/controls.h"
#include "tools/service.h"
#include "tools/session.h"
#include "tools/signals.h"
#include "tools/socketclient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double MB = 1e6;
constexpr ULONG Outstanding = 8;  // reads kept outstanding by the capturing client

std::string gSocket;
pid_t gService = -1;

vorska::SessionOptions BoxOptions(bool virtualTime) {
  vorska::SessionOptions options;
  options.DriversDirectory = VORSKA_DRIVERS_DIR;
  options.VirtualTime = virtualTime;
  options.Box.PatternSource = true;
  return options;
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto last = static_cast<double>(values.size() - 1);
  return values[std::min(values.size() - 1, static_cast<size_t>(p * last))];
}

std::unique_ptr<vorska::SocketClient> Connect(benchmark::State& state) {
  std::unique_ptr<vorska::SocketClient> client;
  std::string why;
  if (!NT_SUCCESS(vorska::SocketClient::Connect(gSocket, &client, &why)))
    state.SkipWithError(("no service: " + why).c_str());
  return client;
}

// The in-process baseline: a runtime of this process (its clock mode while it lives).
struct LocalBox {
  vorska::BoxRuntime Runtime{BoxOptions(true)};
  std::unique_ptr<vorska::HostClient> Client;
  bool Start(benchmark::State& state) {
    vorska::BoxStatus status;
    vorska::SessionError error;
    if (!NT_SUCCESS(Runtime.Start(&status, &error))) {
      state.SkipWithError(("no box: " + error.What).c_str());
      return false;
    }
    Client = Runtime.NewClient();
    return true;
  }
  ~LocalBox() {
    Client.reset();
    vorska::SessionError error;
    (void)Runtime.Stop(STATUS_SUCCESS, &error);
  }
};

bool ReadBrightness(vorska::BoxClient& client, LONGLONG* value) {
  vorska::ControlValue read;
  if (!NT_SUCCESS(vorska::ReadControl(client, *vorska::FindControl("brightness"), &read)))
    return false;
  *value = read.Number;
  return true;
}

void GetLoop(benchmark::State& state, vorska::BoxClient& client) {
  std::vector<double> times;
  for (auto _ : state) {
    LONGLONG value = -1;
    const auto start = Clock::now();
    const bool good = ReadBrightness(client, &value);
    times.push_back(Us(Clock::now() - start));
    if (!good || value < 0 || value > 255) {
      state.SkipWithError("a get failed or read a value outside 0..255");
      return;
    }
  }
  state.counters["p50_us"] = Percentile(times, 0.5);
  state.counters["p99_us"] = Percentile(times, 0.99);
}

void BM_Get(benchmark::State& state) {
  if (state.range(0) == 0) {
    LocalBox local;
    if (local.Start(state)) GetLoop(state, *local.Client);
  } else {
    std::unique_ptr<vorska::SocketClient> client = Connect(state);
    if (client != nullptr) GetLoop(state, *client);
  }
}
BENCHMARK(BM_Get)->ArgName("service")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A command without a service: the box's whole life in real time around one get.
void BM_GetStandalone(benchmark::State& state) {
  for (auto _ : state) {
    LONGLONG value = -1;
    vorska::BoxStatus status;
    vorska::SessionError error;
    vorska::BoxCommand command{"get", [&value](vorska::BoxClient& box, vorska::SessionError*) {
                                 return ReadBrightness(box, &value) ? STATUS_SUCCESS
                                                                    : STATUS_UNSUCCESSFUL;
                               }};
    if (!NT_SUCCESS(vorska::RunBoxLife(BoxOptions(false), &status, &error, command)) || value < 0)
      state.SkipWithError(("the life failed: " + error.What).c_str());
  }
}
BENCHMARK(BM_GetStandalone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Captures `bytes` (at least) on the client's capture pin, Outstanding reads at a time; false
// on any failed step or read. *got: the bytes received.
bool CaptureBytes(vorska::BoxClient& client, ULONGLONG bytes, ULONGLONG* got) {
  *got = 0;
  std::vector<UCHAR> format;
  NTSTATUS status = STATUS_NO_MATCH;
  for (const vorska::DataRange& range : client.Ranges(vorska::CapturePin))
    if (range.Header().SubFormat == KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2)
      status = client.Intersect(vorska::CapturePin, range, &format);
  vorska::StreamHandle stream;
  if (NT_SUCCESS(status)) status = client.Open(vorska::CapturePin, format, &stream);
  if (!NT_SUCCESS(status)) return false;
  bool good = NT_SUCCESS(client.SetState(stream, KSSTATE_PAUSE)) &&
              NT_SUCCESS(client.SetState(stream, KSSTATE_RUN));
  std::vector<std::unique_ptr<vorska::DataBuffer>> buffers;
  for (ULONG i = 0; good && i < Outstanding; ++i) {
    buffers.push_back(client.NewBuffer(stream, 131072));
    if (buffers.back() == nullptr) good = false;
    else client.SendRead(buffers.back().get());
  }
  for (size_t next = 0; good && *got < bytes; next = (next + 1) % buffers.size()) {
    ULONG n = 0;
    if (!NT_SUCCESS(client.Wait(buffers[next].get(), &n)) || n == 0 || n > 131072) good = false;
    *got += n;
    if (good) client.SendRead(buffers[next].get());
  }
  (void)client.SetState(stream, KSSTATE_STOP);
  for (auto& b : buffers) {
    ULONG n = 0;
    if (b != nullptr && b->Outstanding) (void)client.Wait(b.get(), &n);
  }
  buffers.clear();
  return NT_SUCCESS(client.Close(&stream)) && good;
}

void BM_Capture(benchmark::State& state) {
  const ULONGLONG bytes = static_cast<ULONGLONG>(state.range(0)) * 1000000;
  std::unique_ptr<vorska::SocketClient> served = Connect(state);
  if (served == nullptr) return;
  double servedSeconds = 0, localSeconds = 0;
  ULONGLONG servedBytes = 0, localBytes = 0;
  int repetition = 0;
  for (auto _ : state) {
    // The order alternates, so that a machine getting busier favours neither.
    for (int phase = 0; phase < 2; ++phase) {
      const bool service = (phase + repetition) % 2 == 0;
      ULONGLONG got = 0;
      bool good;
      Clock::duration took;
      if (service) {
        const auto start = Clock::now();
        good = CaptureBytes(*served, bytes, &got);
        took = Clock::now() - start;
        servedSeconds += std::chrono::duration<double>(took).count();
        servedBytes += got;
      } else {
        LocalBox local;
        if (!local.Start(state)) return;
        const auto start = Clock::now();
        good = CaptureBytes(*local.Client, bytes, &got);
        took = Clock::now() - start;
        localSeconds += std::chrono::duration<double>(took).count();
        localBytes += got;
      }
      if (!good || got < bytes) {
        state.SkipWithError(service ? "the capture through the service failed"
                                    : "the in-process capture failed");
        return;
      }
    }
    ++repetition;
  }
  const double servedRate = static_cast<double>(servedBytes) / MB / servedSeconds;
  const double localRate = static_cast<double>(localBytes) / MB / localSeconds;
  state.counters["service_MBps"] = servedRate;
  state.counters["inproc_MBps"] = localRate;
  state.counters["ratio"] = servedRate / localRate;
}
BENCHMARK(BM_Capture)->ArgName("MB")->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Eight control clients on the service while a ninth captures.
void BM_HammerDuringCapture(benchmark::State& state) {
  const ULONGLONG bytes = static_cast<ULONGLONG>(state.range(0)) * 1000000;
  static constexpr const char* names[] = {"brightness", "contrast", "saturation", "hue",
                                          "sharpness",  "volume",   "mute",       "output-enable"};
  struct Control {
    const vorska::ControlDef* Def;
    LONGLONG Low;
    LONGLONG High;
  };
  std::unique_ptr<vorska::SocketClient> capturer = Connect(state);
  if (capturer == nullptr) return;
  std::vector<std::unique_ptr<vorska::SocketClient>> hammers;
  std::vector<Control> controls;
  for (const char* name : names) {
    hammers.push_back(Connect(state));
    if (hammers.back() == nullptr) return;
    // Each client sets values across its control's whole range, as the driver describes it.
    Control c{vorska::FindControl(name), 0, 1};
    vorska::PropertyRange range;
    if (c.Def->Type != vorska::ControlType::Boolean) {
      c.Low = c.Def->FixedMinimum;
      c.High = c.Def->FixedMaximum;
      vorska::AudioCaps audio;
      if (c.Def->Type == vorska::ControlType::Integer && std::string(name) == "volume" &&
          NT_SUCCESS(vorska::ReadAudioCaps(*hammers.back(), &audio))) {
        c.Low = audio.MinVolume;
        c.High = audio.MaxVolume;
      } else if (c.Def->Described &&
          NT_SUCCESS(hammers.back()->BasicSupport(*c.Def->Set, c.Def->Id, c.Def->Size, &range)) &&
          range.HasRange) {
        c.Low = range.Minimum;
        c.High = range.Maximum;
      }
    }
    controls.push_back(c);
  }
  std::vector<double> times;
  ULONGLONG ops = 0, captured = 0, dropped = 0;
  double seconds = 0;
  bool wrong = false;
  for (auto _ : state) {
    const ULONGLONG droppedBefore = capturer->Report().EncoderDroppedBytes;
    std::atomic<bool> done{false};
    std::vector<std::vector<double>> perThread(hammers.size());
    std::vector<ULONGLONG> perOps(hammers.size(), 0);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hammers.size(); ++i) {
      threads.emplace_back([&, i] {
        const Control& c = controls[i];
        const vorska::ControlDef& def = *c.Def;
        for (LONGLONG k = 0; !done; ++k) {
          const LONGLONG v = c.Low + k % (c.High - c.Low + 1);
          vorska::ControlAssignment a{};
          std::string why;
          const std::string text = def.Type == vorska::ControlType::Boolean
                                       ? (v != 0 ? "on" : "off")
                                       : std::to_string(v);
          if (!vorska::ParseControlValue(def, text, &a.Value, &why)) {
            bad = true;
            return;
          }
          a.Control = &def;
          a.Text = text;
          const auto start = Clock::now();
          vorska::ControlValue read;
          const bool good = NT_SUCCESS(vorska::WriteControl(*hammers[i], a)) &&
                            NT_SUCCESS(vorska::ReadControl(*hammers[i], def, &read)) &&
                            read.Number == v;
          perThread[i].push_back(Us(Clock::now() - start));
          perOps[i] += 2;
          if (!good) {
            if (!bad.exchange(true))
              std::fprintf(stderr, "service_bench: %s=%s read back %lld\n", def.Name,
                           text.c_str(), static_cast<long long>(read.Number));
            return;
          }
        }
      });
    }
    const auto start = Clock::now();
    ULONGLONG got = 0;
    const bool good = CaptureBytes(*capturer, bytes, &got);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < hammers.size(); ++i) {
      times.insert(times.end(), perThread[i].begin(), perThread[i].end());
      ops += perOps[i];
    }
    captured += got;
    dropped += capturer->Report().EncoderDroppedBytes - droppedBefore;
    wrong = wrong || bad;
    if (!good || got < bytes) {
      state.SkipWithError("the capture failed while the control clients ran");
      return;
    }
  }
  if (wrong) {
    state.SkipWithError("a control client's set or get failed or read back another value");
    return;
  }
  if (dropped != 0) {
    state.SkipWithError("the box dropped capture bytes while the control clients ran");
    return;
  }
  state.counters["ops_per_s"] = static_cast<double>(ops) / seconds;
  state.counters["p50_us"] = Percentile(times, 0.5);  // one set and one get
  state.counters["p99_us"] = Percentile(times, 0.99);
  state.counters["capture_MBps"] = static_cast<double>(captured) / MB / seconds;
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_HammerDuringCapture)->ArgName("MB")->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The service: a child process started before any thread of this one, up once its socket
// answers.
bool StartService() {
  char pattern[] = "/tmp/vorska-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  gSocket = std::string(pattern) + "/run/box0.sock";
  gService = ::fork();
  if (gService == 0) {
    vorska::InstallSignalHandling();
    vorska::ServeOptions serve;
    serve.SocketPath = gSocket;
    std::_Exit(vorska::RunService(BoxOptions(true), serve, std::cerr));
  }
  for (int waited = 0; waited < 20000; waited += 10) {
    std::unique_ptr<vorska::SocketClient> probe;
    std::string why;
    if (NT_SUCCESS(vorska::SocketClient::Connect(gSocket, &probe, &why))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int StopService() {
  int status = 0;
  ::kill(gService, SIGTERM);
  ::waitpid(gService, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(gSocket).parent_path().parent_path(), ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!StartService()) {
    std::fprintf(stderr, "service_bench: the service did not come up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int stopped = StopService();
  if (stopped != 0) {
    std::fprintf(stderr, "service_bench: the service ended with %d\n", stopped);
    return 1;
  }
  return 0;
}
