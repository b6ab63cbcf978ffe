// Kernel-debugger output (DbgPrint, captured for tests and handed to an optional hook) and the
// platform fault log.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

namespace {

struct DebugState {
  std::mutex Mutex;
  std::string Captured;
  SIZE_T CaptureLimit = 0;  // 0: unbounded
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
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return std::string();
  std::vector<char> text(static_cast<SIZE_T>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<SIZE_T>(needed));
}

}  // namespace

ULONG DbgPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  DebugState& debug = Debug();
  DbgPrintHook hook;
  void* context;
  {
    std::lock_guard lock(debug.Mutex);
    debug.Captured += text;
    // Bounded: the oldest half goes once the limit is passed twice over, so that the cost of
    // dropping stays small per line.
    if (debug.CaptureLimit != 0 && debug.Captured.size() > 2 * debug.CaptureLimit)
      debug.Captured.erase(0, debug.Captured.size() - debug.CaptureLimit);
    hook = debug.Hook;
    context = debug.HookContext;
  }
  if (hook != nullptr) hook(text.c_str(), context);
  return static_cast<ULONG>(STATUS_SUCCESS);
}

std::string DbgPrintCaptured() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  return debug.Captured;
}

void DbgPrintClear() {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  debug.Captured.clear();
}

void SetDbgPrintCaptureLimit(SIZE_T bytes) {
  DebugState& debug = Debug();
  std::lock_guard lock(debug.Mutex);
  debug.CaptureLimit = bytes;
  if (bytes != 0 && debug.Captured.size() > bytes)
    debug.Captured.erase(0, debug.Captured.size() - bytes);
}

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
