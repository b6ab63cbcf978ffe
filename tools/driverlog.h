// The drivers' debug output as a kernel log shows it: each line with the platform clock's
// time since the run began and the name of the driver that printed it, on standard error and
// in a log file (--log). The drivers print through DbgPrintEx with a level: errors and
// warnings always reach standard error, -v adds the steps (DPFLTR_TRACE_LEVEL), -vv the
// detail (DPFLTR_INFO_LEVEL); the log file has at least the steps. The component names the
// driver; for a line without one the session says which driver runs in each phase.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace vorska {

class Console;

class DriverLog {
 public:
  // `console`: standard error, which shows the lines up to `consoleLevel` (nullptr: none);
  // `file`: the --log file (not owned; nullptr: none), which has those up to `fileLevel`.
  DriverLog(Console* console, ULONG consoleLevel, std::FILE* file, ULONG fileLevel)
      : console_(console), file_(file), consoleLevel_(consoleLevel), fileLevel_(fileLevel) {}
  // The console's level for a count of -v options.
  static ULONG ConsoleLevel(int verbosity);
  ~DriverLog();
  DriverLog(const DriverLog&) = delete;
  DriverLog& operator=(const DriverLog&) = delete;

  // Starts taking DbgPrint output; the time stamps count from here.
  void Start();
  // Ends it (a line without its end yet is written as it is).
  void Stop();
  void SetDriver(const char* name);
  // False once a write to the log file failed.
  bool FileGood() const;

  // "[    0.001234] vorskaboot: text"; a line that begins with the driver's own name and ": "
  // keeps that once.
  static std::string FormatLine(LONGLONG ticks, LONGLONG frequency, const std::string& driver,
                                const std::string& text);

 private:
  static void Hook(ULONG component, ULONG level, const char* text, void* context);
  void Take(ULONG component, ULONG level, const char* text);
  void Emit(ULONG level, const std::string& line);  // with lock_ held

  mutable std::mutex lock_;
  Console* console_;
  std::FILE* file_;
  const ULONG consoleLevel_;
  const ULONG fileLevel_;
  bool started_ = false;
  bool fileFailed_ = false;
  LONGLONG origin_ = 0;
  std::string driver_ = "vorska";
  std::string partial_;
  LONGLONG partialTicks_ = 0;
  ULONG partialLevel_ = 0;
  std::string partialDriver_;
};

}  // namespace vorska
