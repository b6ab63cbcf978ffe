// Loading a settings file of N values from disk: the time per value must not grow with N (the
// complexity fit printed after the runs is O(N)). Every load is checked: its status and the
// number of values it holds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/registry.h"

namespace {

// A file of `count` distinct dword values, as a user's or a tool's export might hold them.
std::string WriteSettingsFile(int64_t count) {
  char pattern[] = "/tmp/vorska-registry-bench-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream out(pattern, std::ios::binary);
  out << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Bench]\r\n";
  for (int64_t i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "\"Value%lld\"=dword:%08llx\r\n", static_cast<long long>(i),
                  static_cast<unsigned long long>(i));
    out << line;
  }
  return pattern;
}

void BM_LoadRegistryFile(benchmark::State& state) {
  const int64_t count = state.range(0);
  const std::string path = WriteSettingsFile(count);
  if (path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  for (auto _ : state) {
    RegistryStore store;
    if (store.Load(path) != STATUS_SUCCESS ||
        static_cast<int64_t>(store.Values().size()) != count) {
      state.SkipWithError("the file did not load whole");
      break;
    }
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(BM_LoadRegistryFile)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
