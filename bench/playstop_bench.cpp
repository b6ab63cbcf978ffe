// How long an interrupt takes to end a playback, in wall time, from the signal to the end of
// the program's run (the stream stopped, the box unplugged, the settings saved): once on a
// stream the box takes at its rate (4.2 Mbit/s, the baseline), once on the same bytes with pack
// headers that claim a mux rate of 1 and 16x16 pictures, which the box takes at a few bytes a
// second. In both the signal comes while a write waits for room in the box's full buffer. The
// runs are the program's own (RunCommandLine in real time); each must end as an interrupted
// playback (exit 0, "interrupted" true, less than the file sent).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "box/mpegstream.h"
#include "tools/cli.h"
#include "tools/signals.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr ULONG FileBytes = 4u << 20;
constexpr size_t BoxBufferWrites = 4;  // 256 KiB of the box's buffer, in the driver's stages

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The box's buffer is full: the trace shows its four stages after the command began.
bool BoxFull(const std::string& trace) {
  const std::string text = ReadAll(trace);
  size_t at = text.find("# command: play");
  size_t writes = 0;
  while (at != std::string::npos && (at = text.find("\nB 02 65536 65536", at + 1)) != std::string::npos)
    ++writes;
  return writes >= BoxBufferWrites;
}

void BM_InterruptedPlayback(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("vorska-playstop-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  std::string file(FileBytes, '\0');
  box::FillProgramStream({box::MpegSystem::Mpeg2, slow ? 400u : 4200000u}, 0,
                         reinterpret_cast<UCHAR*>(file.data()), FileBytes);
  if (slow) file.replace(64, 8, std::string("\0\0\1\xB3\x01\x00\x10\x11", 8));  // 16x16, 23.976 Hz
  const std::string input = dir + "/input.mpg";
  std::ofstream(input, std::ios::binary) << file;
  const std::string trace = dir + "/trace.txt";

  double stopSeconds = 0;
  for (auto _ : state) {
    vorska::ClearStopRequest();
    std::filesystem::remove(trace);
    std::ostringstream out;
    std::ostringstream err;
    std::future<int> run = std::async(std::launch::async, [&] {
      return vorska::RunCommandLine({"--registry", dir + "/key.reg", "--trace", trace, "play",
                                     input, "--json"},
                                    out, err);
    });
    while (!BoxFull(trace) && run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next write waits
    const Clock::time_point signalled = Clock::now();
    ::kill(::getpid(), SIGINT);
    const int exit = run.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    state.SetIterationTime(seconds);
    stopSeconds += seconds;
    const std::string summary = out.str();
    if (exit != 0 || summary.find("\"interrupted\":true") == std::string::npos ||
        summary.find("\"bytes\":" + std::to_string(FileBytes)) != std::string::npos) {
      state.SkipWithError(("not an interrupted playback: exit " + std::to_string(exit) + ", " +
                           summary + err.str())
                              .c_str());
      break;
    }
  }
  state.counters["stop_ms"] = 1000 * stopSeconds / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InterruptedPlayback)
    ->ArgName("slow_box")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The program's own handling: the interrupt reaches the run through its signal thread.
  vorska::InstallSignalHandling();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
