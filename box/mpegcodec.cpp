// Loading the MPEG coder module: once, by its absolute path, never by a library search.
#include "box/mpegcodec.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace box {
namespace {

// Finds the module's path, opens it, resolves the entry symbol and calls it for the table of
// factories. The outcome, good or bad, is kept for later callers, so a failed load is not tried
// again.
inline constexpr char InstalledModuleDirectory[] = "/../lib/vorska/";

struct Loaded {
  const MpegCodecModule* Module = nullptr;
  std::string Error;
};

std::string ModulePath() {
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    // /opt/x/bin/prog becomes /opt/x/bin, from which the constant's /../ climbs to /opt/x.
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    const std::string installed = dir + InstalledModuleDirectory + VORSKA_MPEG_MODULE_NAME;
    struct stat info {};
    if (::stat(installed.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return installed;
  }
  return VORSKA_MPEG_MODULE;
}

Loaded Load() {
  Loaded loaded;
  const std::string path = ModulePath();
  // RTLD_NOW makes an unresolved function fail here, with a reason to report, instead of at its
  // first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loaded.Error = why != nullptr ? why : path;
    return loaded;
  }
  // Kept loaded for the life of the program.
  void* entry = ::dlsym(handle, MpegCodecModuleEntry);
  if (entry == nullptr) {
    loaded.Error = path + ": no " + MpegCodecModuleEntry;
    return loaded;
  }
  loaded.Module = reinterpret_cast<MpegCodecModuleEntryFunction>(entry)();
  return loaded;
}

}  // namespace

const MpegCodecModule* MpegCodecs(std::string* error) {
  static std::once_flag once;
  static Loaded* loaded = nullptr;  // never destroyed: the module stays loaded
  // Concurrent first callers wait here until the load has ended, so loaded is set below.
  std::call_once(once, [] { loaded = new Loaded(Load()); });
  if (error != nullptr) *error = loaded->Error;
  return loaded->Module;
}

}  // namespace box
