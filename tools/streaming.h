// The capture and play commands: the stream opened with a negotiated format, run, its data
// requests kept outstanding, the progress line, and the stop, whatever ends the run (its
// limit, the end of the file, an interrupt, a reader that closed the pipe, a write error).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/console.h"
#include "tools/controls.h"
#include "tools/session.h"

namespace vorska {

// ---- files ------------------------------------------------------------------------------------

// The capture's output: a file, or standard output. It is checked before the box is plugged
// in and created (or replaced) only once the stream runs.
class OutputFile {
 public:
  ~OutputFile();
  // "-" is standard output. An existing file is refused unless `overwrite`; a file that could
  // not be created or replaced is refused too. Creates nothing.
  NTSTATUS Prepare(const std::string& path, bool overwrite, std::string* why);
  // Creates (or replaces) the prepared file.
  NTSTATUS Open(std::string* why);
  // Writes everything; false with errno's status in *status on a failure. EPIPE: the reader
  // went away. *done (when given): the bytes written, those before a failure included.
  bool Write(const UCHAR* data, ULONG length, NTSTATUS* status, bool* pipeClosed,
             ULONG* done = nullptr);
  // Closes the file (a failure to close is a write error).
  bool Close(NTSTATUS* status);
  const std::string& Name() const { return name_; }
  bool IsStandardOutput() const { return fd_ == 1; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool overwrite_ = false;
  std::string name_;
};

// The play command's input: a file or standard input, with its first bytes read at once for
// the check before the box is plugged in.
class InputFile {
 public:
  ~InputFile();
  NTSTATUS Open(const std::string& path, std::string* why);
  // Reads `length` bytes (what was read ahead first), fewer only at the end of the file or
  // when an interrupt came while standard input waited. False on a read error.
  bool Read(UCHAR* buffer, ULONG length, ULONG* got, NTSTATUS* status);
  const std::vector<UCHAR>& Head() const { return head_; }
  const std::string& Name() const { return name_; }

 private:
  bool ReadSome(UCHAR* buffer, ULONG length, ULONG* got, NTSTATUS* status);

  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  std::vector<UCHAR> head_;
  size_t headUsed_ = 0;
};

// ---- capture ------------------------------------------------------------------------------

struct CaptureOptions {
  std::optional<double> Seconds;     // --duration
  std::optional<ULONGLONG> Bytes;    // --size
  std::vector<ControlAssignment> Settings;  // applied before the stream starts
};

// DiskFull: a write to the output found no room (a full disk, a quota, the file size limit);
// WriteFailed: any other write error.
enum class CaptureEnd { Duration, Size, Interrupt, PipeClosed, DiskFull, WriteFailed };

struct CaptureSummary {
  ULONGLONG Bytes = 0;
  double Seconds = 0;  // stream time on the platform clock, from the run
  ULONG Buffers = 0;
  ULONGLONG DroppedBytes = 0;
  ULONG BitRate = 0;   // as programmed
  CaptureEnd End = CaptureEnd::Interrupt;
};

NTSTATUS RunCapture(BoxClient& box, const CaptureOptions& options, OutputFile& output,
                    Console& console, CaptureSummary* summary, SessionError* error);
std::string CaptureSummaryText(const CaptureSummary& summary, const std::string& file);
std::string CaptureSummaryJson(const CaptureSummary& summary, const std::string& file);

// ---- play -----------------------------------------------------------------------------------

struct PlaySummary {
  ULONGLONG Bytes = 0;  // bytes the driver reported moved
  ULONGLONG BoxReceivedBytes = 0;  // bytes the box's decoder took, as the box counts them
  double Seconds = 0;  // stream time: the pictures the box showed, else the packs' clock
  ULONG Buffers = 0;
  ULONG Lines = 0;  // 525 or 625 as sent in the type change
  ULONGLONG FramesDecoded = 0;
  ULONGLONG DecodeErrors = 0;
  bool Interrupted = false;
};

NTSTATUS RunPlay(BoxClient& box, InputFile& input, ULONG fileLines, Console& console,
                 PlaySummary* summary, SessionError* error);
std::string PlaySummaryText(const PlaySummary& summary, const std::string& file);
std::string PlaySummaryJson(const PlaySummary& summary, const std::string& file);

// "1.82 MiB", "512 B": bytes for the progress line, in the units of --size.
std::string ByteCount(ULONGLONG bytes);

}  // namespace vorska
