// The drivers' debug output as a kernel log shows it: each line with the platform clock's
// time since the run began and the name of the driver that printed it, on standard error
// (-v) and in a log file (--log). The drivers print through DbgPrint; the session says which
// driver runs in each phase (the loader programs the box before the stream class loads
// vorskacap, so the phases never overlap).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace vorska {

class Console;

class DriverLog {
 public:
  // `console`: where -v shows the lines (nullptr: not shown); `file`: the --log file (not
  // owned; nullptr: none).
  DriverLog(Console* console, std::FILE* file) : console_(console), file_(file) {}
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
  static void Hook(const char* text, void* context);
  void Take(const char* text);
  void Emit(const std::string& line);  // with lock_ held

  mutable std::mutex lock_;
  Console* console_;
  std::FILE* file_;
  bool started_ = false;
  bool fileFailed_ = false;
  LONGLONG origin_ = 0;
  std::string driver_ = "vorska";
  std::string partial_;
  LONGLONG partialTicks_ = 0;
};

}  // namespace vorska
