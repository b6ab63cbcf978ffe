// The drivers' debug output with time stamps and driver names (see driverlog.h).
#include "tools/driverlog.h"

#include <algorithm>

#include "platform/kernel.h"
#include "tools/console.h"

namespace vorska {

namespace {

LONGLONG Now(LONGLONG* frequency) {
  LARGE_INTEGER f;
  const LONGLONG now = KeQueryPerformanceCounter(&f).QuadPart;
  if (frequency != nullptr) *frequency = f.QuadPart;
  return now;
}

// The driver a component stands for.
const char* DriverOf(ULONG component) {
  switch (component) {
    case DPFLTR_IHVDRIVER_ID:
      return "vorskaboot";
    case DPFLTR_IHVSTREAMING_ID:
      return "vorskacap";
    default:
      return nullptr;
  }
}

}  // namespace

// The hook holds a pointer to this object, so it has to be removed before the object goes; after
// an explicit Stop this call returns at once.
DriverLog::~DriverLog() { Stop(); }

ULONG DriverLog::ConsoleLevel(int verbosity) {
  return verbosity <= 0 ? DPFLTR_WARNING_LEVEL : verbosity == 1 ? DPFLTR_TRACE_LEVEL : DPFLTR_INFO_LEVEL;
}

void DriverLog::Start() {
  std::lock_guard guard(lock_);
  if (started_) return;
  started_ = true;
  origin_ = Now(nullptr);
  // What nobody shows is not even formatted; warnings and errors always pass.
  ULONG level = DPFLTR_WARNING_LEVEL;
  if (console_ != nullptr) level = std::max(level, consoleLevel_);
  if (file_ != nullptr) level = std::max(level, fileLevel_);
  SetDbgPrintFilter(level);
  SetDbgPrintHook(&DriverLog::Hook, this);
}

void DriverLog::Stop() {
  {
    std::lock_guard guard(lock_);
    if (!started_) return;
    started_ = false;
  }
  SetDbgPrintHook(nullptr, nullptr);
  SetDbgPrintFilter(DPFLTR_INFO_LEVEL);
  std::lock_guard guard(lock_);
  if (!partial_.empty()) {
    LONGLONG frequency = 0;
    Now(&frequency);
    Emit(partialLevel_, FormatLine(partialTicks_, frequency, partialDriver_, partial_));
    partial_.clear();
  }
  if (file_ != nullptr && std::fflush(file_) != 0) fileFailed_ = true;
}

void DriverLog::SetDriver(const char* name) {
  std::lock_guard guard(lock_);
  driver_ = name;
}

bool DriverLog::FileGood() const {
  std::lock_guard guard(lock_);
  return !fileFailed_ && (file_ == nullptr || std::ferror(file_) == 0);
}

std::string DriverLog::FormatLine(LONGLONG ticks, LONGLONG frequency, const std::string& driver,
                                  const std::string& text) {
  if (frequency <= 0) frequency = 1;
  if (ticks < 0) ticks = 0;
  // Whole seconds are split off first, so only the remainder, which is below the frequency, is
  // multiplied by a million. 12345 ticks at 10000 per second give 1 second and 2345 ticks left,
  // which is 234500 microseconds.
  const long long seconds = ticks / frequency;
  const long long micros = (ticks % frequency) * 1000000 / frequency;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%5lld.%06lld] ", seconds, micros);
  const std::string own = driver + ": ";
  if (text.rfind(own, 0) == 0) return stamp + text;
  return stamp + own + text;
}

void DriverLog::Hook(ULONG component, ULONG level, const char* text, void* context) {
  static_cast<DriverLog*>(context)->Take(component, level, text);
}

void DriverLog::Take(ULONG component, ULONG level, const char* text) {
  LONGLONG frequency = 0;
  const LONGLONG now = Now(&frequency);
  std::lock_guard guard(lock_);
  const char* driver = DriverOf(component);
  for (const char* p = text; *p != '\0'; ++p) {
    if (partial_.empty()) {
      partialTicks_ = now - origin_;
      partialLevel_ = level;
      partialDriver_ = driver != nullptr ? driver : driver_;
    }
    if (*p == '\n') {
      Emit(partialLevel_, FormatLine(partialTicks_, frequency, partialDriver_, partial_));
      partial_.clear();
      continue;
    }
    if (*p != '\r') partial_ += *p;
  }
}

void DriverLog::Emit(ULONG level, const std::string& line) {
  if (console_ != nullptr && level <= consoleLevel_) console_->Line(line);
  if (file_ != nullptr && !fileFailed_ && level <= fileLevel_) {
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF) fileFailed_ = true;
  }
}

}  // namespace vorska
