// Kernel-debugger output (DbgPrint, captured for tests and handed to an optional hook) and the
// platform fault log.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

namespace {

// Formats kernel-style messages, keeps them in one process-wide buffer and passes each to an
// optional hook. Both print entry points meet in Print, which filters, formats, appends under the
// mutex and calls the hook after releasing it. Dropped plus the size of Captured is a stream
// position that never goes back, and marks are such positions. Faults share the formatter and the
// mutex but have their own log, which the filter, the capture limit and the hook do not touch.
struct DebugState {
  std::mutex Mutex;
  std::string Captured;
  unsigned long long Dropped = 0;  // bytes let go from the front of Captured
  std::atomic<ULONG> Filter{DPFLTR_INFO_LEVEL};
  DbgPrintHook Hook = nullptr;
  void* HookContext = nullptr;
  std::string Faults;
  ULONG FaultCount = 0;
};

DebugState& Debug() {
  static DebugState* state = new DebugState;  // never destroyed
  return *state;
}

std::string Format(const char* format, va_list args) {
  // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for the
  // pass that writes.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Covers a formatting error (negative) as well as an empty result.
  if (needed <= 0) return std::string();
  std::vector<char> text(static_cast<SIZE_T>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<SIZE_T>(needed));
}

ULONG Print(ULONG componentId, ULONG level, const char* format, va_list args) {
  DebugState& debug = Debug();
  // A higher level is less important, and a message at the filter's own level still passes. A
  // filtered message is not even formatted, and the caller sees success.
  if (level > debug.Filter.load(std::memory_order_relaxed)) return static_cast<ULONG>(STATUS_SUCCESS);
  const std::string text = Format(format, args);
  DbgPrintHook hook;
  void* context;
  {
    std::lock_guard lock(debug.Mutex);
    debug.Captured += text;
    // Past the limit the older half goes, so that the buffer stays between one and two halves.
    if (debug.Captured.size() > 2 * DbgPrintCaptureLimit) {
      // With a limit of 100 and 210 bytes captured, 110 go and the newest 100 stay. The cut may
      // fall inside a line.
      const size_t drop = debug.Captured.size() - DbgPrintCaptureLimit;
      debug.Captured.erase(0, drop);
      debug.Dropped += drop;
    }
    hook = debug.Hook;
    context = debug.HookContext;
  }
  // Called without the mutex, so a hook that prints or reads the capture does not deadlock. The
  // text is valid only during the call.
  if (hook != nullptr) hook(componentId, level, text.c_str(), context);
  return static_cast<ULONG>(STATUS_SUCCESS);
}

}  // namespace

ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const ULONG result = Print(componentId, level, format, args);
  va_end(args);
  return result;
}

ULONG DbgPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const ULONG result = Print(0, DPFLTR_INFO_LEVEL, format, args);
  va_end(args);
  return result;
}

std::string DbgPrintCaptured() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  return debug.Captured;
}

unsigned long long DbgPrintCapturedMark() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  return debug.Dropped + debug.Captured.size();
}

std::string DbgPrintCapturedSince(unsigned long long mark) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  // With 100 bytes dropped and 50 kept, mark 120 skips 20 and returns the last 30. A mark at or
  // before the dropped part returns all that is kept.
  if (mark <= debug.Dropped) return debug.Captured;
  const unsigned long long at = mark - debug.Dropped;
  return at >= debug.Captured.size() ? std::string() : debug.Captured.substr(static_cast<size_t>(at));
}

void DbgPrintClear() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  // Cleared bytes count as dropped, so marks taken earlier stay valid.
  debug.Dropped += debug.Captured.size();
  debug.Captured.clear();
}

void SetDbgPrintFilter(ULONG level) { Debug().Filter.store(level, std::memory_order_relaxed); }

void SetDbgPrintHook(DbgPrintHook hook, void* context) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  debug.Hook = hook;
  debug.HookContext = context;
}

void ReportPlatformFault(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  std::fprintf(stderr, "platform fault: %s\n", text.c_str());
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  debug.Faults += text;
  debug.Faults += '\n';
  ++debug.FaultCount;
}

ULONG PlatformFaultCount() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  return debug.FaultCount;
}

std::string PlatformFaultLog() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  return debug.Faults;
}

void PlatformClearFaults() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  debug.Faults.clear();
  debug.FaultCount = 0;
}
