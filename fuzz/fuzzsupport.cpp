// The fuzz targets' shared environment and per-input checks (see fuzzsupport.h).
#include "fuzz/fuzzsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/io.h"

namespace fuzzsupport {

namespace {

// Prepares the process for fuzzing once and checks each input for leaks and misuse. The first
// Environment::Get switches the platform to virtual time, silences debug output and makes two
// private directories that are removed at exit. An InputScope notes the live counts and clears the
// recorded faults when an input starts, and its destructor compares. A check that does not hold
// ends in Fail, which aborts the process.
std::string MakeTempDirectory(const char* what) {
  struct stat info {};
  const std::string base =
      ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/vorska-fuzz-" + what + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch directory under " + base);
  return pattern;
}

void DropDebugOutput(ULONG, ULONG, const char*, void*) {}

}  // namespace

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  if (PlatformFaultCount() != 0)
    std::fprintf(stderr, "platform faults:\n%s", PlatformFaultLog().c_str());
  std::fflush(stderr);
  std::abort();
}

Environment& Environment::Get() {
  static Environment environment;
  return environment;
}

Environment::Environment() {
  SetClockMode(ClockMode::Virtual);
  // The drivers' bounded waits for their own threads get this much real time before the bound
  // counts as passed in virtual time.
  SetVirtualWaitGrace(250000);
  SetDbgPrintHook(DropDebugOutput, nullptr);
  drivers_ = MakeTempDirectory("drivers");
  scratch_ = MakeTempDirectory("scratch");
  SetDriversDirectory(drivers_);
  // Copies are needed: the Environment static is destroyed before this handler runs, as its
  // destructor is registered only once its constructor has ended, and atexit takes a plain
  // function that can capture nothing.
  static const std::string removeAtExit[] = {drivers_, scratch_};
  std::atexit([] {
    std::error_code ignored;
    for (const std::string& path : removeAtExit) std::filesystem::remove_all(path, ignored);
  });
}

void Environment::WriteDriversFile(const std::string& name, const void* data, size_t size) const {
  std::ofstream out(drivers_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the stream, so a write that fails only then still shows in good().
  out.close();
  Check(out.good(), "cannot write drivers file " + name);
}

void Environment::CopyAllShipped() const {
  // Runs on the first call only; a later call does not bring back a file that WriteDriversFile has
  // replaced since.
  static const bool copied = [this] {
    for (const char* name : {"c3mem617.ux", "c3m1n618.ux", "c3m1p618.ux", "c3m2n618.ux",
                             "c3m2p618.ux", "c3dec015.ux"})
      CopyShipped(name);
    return true;
  }();
  (void)copied;
}

void Environment::CopyShipped(const std::string& name) const {
  std::error_code error;
  std::filesystem::copy_file(std::string(VORSKA_DRIVERS_DIR) + "/" + name, drivers_ + "/" + name,
                             std::filesystem::copy_options::overwrite_existing, error);
  Check(!error, "cannot copy shipped file " + name + ": " + error.message());
}

InputScope::InputScope()
    : pool_(PoolTotalLiveCount()),
      handles_(PlatformOpenHandleCount()),
      files_(OpenFileCount()),
      irps_(IoLiveIrpCount()),
      threads_(PsLiveSystemThreadCount()) {
  // Recorded faults are cleared so that the destructor sees only this input's; live counts cannot
  // be reset, hence the baselines above.
  Environment::Get();
  PlatformClearFaults();
  IoResetDoubleCompletionCount();
  PoolClearFault();
  DbgPrintClear();
}

// Locals are destroyed in reverse order, so the scope must be declared before whatever the input
// creates; objects still alive here would count as leaks.
InputScope::~InputScope() {
  Check(PlatformFaultCount() == 0, "the drivers misused the platform");
  Check(IoDoubleCompletionCount() == 0, "a request was completed twice");
  Check(PoolTotalLiveCount() == pool_, "pool blocks left behind: " +
                                           std::to_string(PoolTotalLiveCount()) + " live, " +
                                           std::to_string(pool_) + " before the input");
  Check(IoLiveIrpCount() == irps_, "request packets left behind");
  Check(OpenFileCount() == files_, "a file left open");
  Check(PlatformOpenHandleCount() == handles_, "a handle left open");
  Check(PsLiveSystemThreadCount() == threads_, "a system thread outlived the input");
}

}  // namespace fuzzsupport
