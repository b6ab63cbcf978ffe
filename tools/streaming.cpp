// The capture and play commands (see streaming.h).
#include "tools/streaming.h"
#include "tools/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/kernel.h"
#include "tools/capturecut.h"
#include "tools/commands.h"
#include "tools/mpegfile.h"
#include "tools/signals.h"

namespace vorska {

namespace {

constexpr ULONG PlaybackLineByte = 64;  // in the playback format: 1 = 525-line material
constexpr UCHAR Playback525Lines = 1;
constexpr UCHAR Playback625Lines = 0;
// Successive empty buffers from a running stream after which the tool stops waiting for data
// (a transport that halted the stream delivers empty buffers until the next run).
constexpr ULONG EmptyBufferLimit = 64;
constexpr auto ProgressInterval = std::chrono::milliseconds(250);  // four times a second
constexpr ULONG StdinPollMs = 200;
// Bound on the wait for the box to decode what it holds after the last write, on the
// platform clock.
constexpr LONGLONG DrainWaitLimitMs = 10000;
constexpr LONGLONG DrainPollMs = 20;
// Real time between two looks for an interrupt while a playback write is out: a box that takes
// its data slowly (or not at all) must not keep an interrupt waiting.
constexpr ULONG InterruptPollMs = 100;
constexpr LONGLONG TicksPerMillisecond = 10000;
// How far past the duration the packs' clock may go before a stream of pictures that did not
// reach it is ended anyway (the pictures run ahead of the clock by the box's buffer).
constexpr double DurationSlack = 5.0;

unsigned long long LL(ULONGLONG value) { return value; }

// The platform clock, in seconds since `origin` (ticks).
LONGLONG ClockTicks() { return KeQueryPerformanceCounter(nullptr).QuadPart; }
// `origin` must be an earlier ClockTicks() value, since the difference only means something on one
// counter. A frequency of 0 gives 0.0 instead of a division by zero.
double SecondsSince(LONGLONG origin) {
  LARGE_INTEGER frequency;
  const LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
  return frequency.QuadPart > 0 ? static_cast<double>(now - origin) /
                                      static_cast<double>(frequency.QuadPart)
                                : 0.0;
}

// A negative interval is relative to now, a positive one would be an absolute time. 20 ms becomes
// -200000.
void PauseMs(LONGLONG ms) {
  LARGE_INTEGER pause;
  pause.QuadPart = -ms * TicksPerMillisecond;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

// Cuts off instead of rounding: 3725.68 s has 3725 whole seconds and 6 tenths and gives
// "01:02:05.6". The hours are not wrapped at 24.
std::string Elapsed(double seconds) {
  const auto whole = static_cast<unsigned long>(seconds);
  const auto tenths = static_cast<unsigned long>((seconds - static_cast<double>(whole)) * 10);
  return Format("%02lu:%02lu:%02lu.%lu", whole / 3600, whole / 60 % 60, whole % 60, tenths);
}

std::string Buffers(ULONG count) {
  return Format("%lu buffer%s", static_cast<unsigned long>(count), count == 1 ? "" : "s");
}

// Average over the whole run in decimal megabits: 1000000 bytes in 2 s give "4.00 Mbit/s". Before
// any time has passed there is nothing to divide by, so dashes stand in for the number.
std::string Rate(ULONGLONG bytes, double seconds) {
  if (seconds <= 0) return "-- Mbit/s";
  return Format("%.2f Mbit/s", static_cast<double>(bytes) * 8 / seconds / 1e6);
}

// The progress line, drawn at most four times a second of wall time.
class ProgressLine {
 public:
  explicit ProgressLine(Console& console) : console_(console) {}
  // `text` makes the line; it is called only when the line is drawn.
  template <typename MakeText>
  void Show(const MakeText& text) {
    // Without a terminal `text` is not called and shown_ stays false, so End() has no line to
    // finish either.
    if (!console_.Terminal()) return;
    const auto now = std::chrono::steady_clock::now();
    // shown_ is tested first because last_ holds no drawing time before the first line; that first
    // line is drawn without waiting.
    if (shown_ && now - last_ < ProgressInterval) return;
    shown_ = true;
    last_ = now;
    console_.Progress(text());
  }
  void End() {
    if (shown_) console_.EndProgress();
  }

 private:
  Console& console_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

// The stream's allocator framing: how many buffers of what size the driver wants.
NTSTATUS Framing(BoxClient& filter, StreamHandle stream, ULONG* frames, ULONG* frameSize) {
  PropertyData data(sizeof(KSALLOCATOR_FRAMING));
  // The framing structure has no KSPROPERTY header: the property and the data are apart.
  const NTSTATUS status =
      filter.GetStream(stream, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                       &data);
  if (!NT_SUCCESS(status)) return status;
  *frames = data.U32(offsetof(KSALLOCATOR_FRAMING, Frames));
  *frameSize = data.U32(offsetof(KSALLOCATOR_FRAMING, FrameSize));
  if (*frames == 0) *frames = 1;
  if (*frameSize == 0) return STATUS_INVALID_BUFFER_SIZE;
  return STATUS_SUCCESS;
}

// An open stream that is stopped and closed however the command ends.
class StreamScope {
 public:
  StreamScope(BoxClient& filter) : filter_(filter) {}
  ~StreamScope() { Close(); }
  StreamHandle& Stream() { return stream_; }
  bool Running() const { return static_cast<bool>(stream_); }
  // Stops the stream: the driver completes what it still holds.
  void Stop() {
    if (!stream_ || stopped_) return;
    (void)filter_.SetState(stream_, KSSTATE_STOP);
    stopped_ = true;
  }
  void Close() {
    if (!stream_) return;
    if (!stopped_) (void)filter_.SetState(stream_, KSSTATE_STOP);
    stopped_ = true;
    (void)filter_.Close(&stream_);
  }

 private:
  BoxClient& filter_;
  StreamHandle stream_;
  bool stopped_ = false;
};

NTSTATUS Settings(BoxClient& filter, const std::vector<ControlAssignment>& settings,
                  Console& console, SessionError* error) {
  ApplyResult result;
  const NTSTATUS status = ApplyControls(filter, settings, &result);
  if (!result.Note.empty() && NT_SUCCESS(status)) console.Line("vorska: " + result.Note);
  if (NT_SUCCESS(status)) return status;
  return SettingsRefused(result, status, error);
}

// The capture side's standard and resolution, read now and put back (when they changed) when
// the scope ends.
class CaptureSideScope {
 public:
  explicit CaptureSideScope(BoxClient& filter) : filter_(filter) {
    for (const char* name : {"standard", "resolution"}) {
      ControlAssignment a{FindControl(name), {}, {}};
      if (!NT_SUCCESS(ReadControl(filter_, *a.Control, &a.Value))) return;
      a.Text = ControlText(*a.Control, a.Value);
      saved_.push_back(a);
    }
  }
  ~CaptureSideScope() {
    std::vector<ControlAssignment> changed;
    for (const ControlAssignment& a : saved_) {
      ControlValue now;
      if (NT_SUCCESS(ReadControl(filter_, *a.Control, &now)) &&
          ControlText(*a.Control, now) != a.Text)
        changed.push_back(a);
    }
    ApplyResult ignored;
    if (!changed.empty()) (void)ApplyControls(filter_, changed, &ignored);
  }
  CaptureSideScope(const CaptureSideScope&) = delete;
  CaptureSideScope& operator=(const CaptureSideScope&) = delete;

 private:
  BoxClient& filter_;
  std::vector<ControlAssignment> saved_;
};

// Why the output file cannot be made (errno `e`), as the user would fix it.
NTSTATUS CreateRefused(const std::string& path, int e, std::string* why) {
  *why = e == EEXIST ? "output file " + path + " exists (give -y to overwrite it)"
                     : "cannot create output file " + path + " (" + std::strerror(e) + ")";
  return e == EEXIST ? STATUS_OBJECT_NAME_COLLISION : NtStatusFromErrno(e);
}

// Waits for a buffer's completion, looking for an interrupt between waits of InterruptPollMs;
// true when one came first (the buffer is still out).
bool InterruptedWhileWaiting(BoxClient& filter, DataBuffer* buffer) {
  while (!filter.WaitFor(buffer, InterruptPollMs))
    if (StopRequested()) return true;
  return false;
}

// Why a stream did not open: the service's own word (a pin another client holds), else `what`.
std::string OpenRefused(BoxClient& filter, const std::string& what) {
  const std::string refusal = filter.Refusal();
  return refusal.empty() ? what : refusal;
}

// A stream that lost its box says why when its host told (the service's box left the bus).
std::string WithLossReason(BoxClient& filter, const std::string& what, NTSTATUS failure) {
  if (failure != STATUS_DEVICE_NOT_CONNECTED) return what;
  const std::string reason = filter.LossReason();
  return reason.empty() ? what : what + " (" + reason + ")";
}

// One warning line when the capture will not see what the user likely means: a standard of
// another line count than the signal's, no signal on the routed input, the signal on the
// other one. The capture runs all the same. *standardText gets "ntsc-m (525 lines)".
void WarnAboutSignal(BoxClient& filter, Console& console, std::string* standardText) {
  const ControlDef& inputControl = *FindControl("video-input");
  const ControlDef& signalControl = *FindControl("signal");
  ControlValue input;
  ControlValue signal;
  ControlValue standard;
  if (!NT_SUCCESS(ReadControl(filter, inputControl, &input)) ||
      !NT_SUCCESS(ReadControl(filter, signalControl, &signal)) ||
      !NT_SUCCESS(ReadControl(filter, *FindControl("standard"), &standard)))
    return;
  const StandardName* s = FindStandardBit(static_cast<ULONG>(standard.Number));
  if (s != nullptr) *standardText = Format("%s (%lu lines)", s->Name, static_cast<unsigned long>(s->Lines));
  const std::string routed = ControlText(inputControl, input);
  if (signal.Locked) {
    if (s != nullptr && signal.Lines != 0 && s->Lines != signal.Lines)
      console.Line(Format("vorska: warning: the standard is %s with %lu lines, but the signal on %s "
                          "has %lu (give --standard %s or another %lu-line standard); capturing "
                          "anyway",
                          s->Name, static_cast<unsigned long>(s->Lines), routed.c_str(),
                          static_cast<unsigned long>(signal.Lines),
                          signal.Lines == 625 ? "pal-b" : "ntsc-m",
                          static_cast<unsigned long>(signal.Lines)));
    return;
  }
  // No signal here: a look at the other input, routed for the look and routed back.
  ControlAssignment other{&inputControl, {}, {}};
  other.Value.Number = input.Number == 0 ? 1 : 0;
  ControlAssignment back{&inputControl, input, routed};
  ControlValue there;
  bool found = false;
  if (NT_SUCCESS(WriteControl(filter, other))) {
    found = NT_SUCCESS(ReadControl(filter, signalControl, &there)) && there.Locked;
    (void)WriteControl(filter, back);
  }
  const std::string otherName = ControlText(inputControl, other.Value);
  console.Line(found ? Format("vorska: warning: no signal on %s, but there is one on %s (give "
                              "--input %s); capturing anyway",
                              routed.c_str(), otherName.c_str(), otherName.c_str())
                     : Format("vorska: warning: no signal on %s (nor on %s); capturing anyway",
                              routed.c_str(), otherName.c_str()));
}

}  // namespace

// ---- files ------------------------------------------------------------------------------------

OutputFile::~OutputFile() {
  // Closes only a descriptor that Open() created; standard output is not owned and stays open. A
  // close error is lost here, so a capture that must report it calls Close() first.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

NTSTATUS OutputFile::Prepare(const std::string& path, bool overwrite, std::string* why) {
  overwrite_ = overwrite;
  if (path == "-") {
    fd_ = 1;
    name_ = "standard output";
    if (::isatty(1) == 1) {
      *why = "standard output is a terminal (redirect it, or give a file with -o)";
      return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
  }
  name_ = path;
  // What open would refuse, found now without creating or truncating anything.
  struct stat info {};
  int e = 0;
  if (::stat(path.c_str(), &info) == 0) {
    // What -y guards is a file's contents: a device or a pipe (/dev/null, a FIFO) is written
    // to as it is.
    if (!overwrite && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) e = EEXIST;
    else if (S_ISDIR(info.st_mode)) e = EISDIR;
    else if (::access(path.c_str(), W_OK) != 0) e = errno;
  } else if (errno != ENOENT) {
    e = errno;
  } else if (::access(DirectoryOf(path).c_str(), W_OK | X_OK) != 0) {
    e = errno;
  }
  return e != 0 ? CreateRefused(path, e, why) : STATUS_SUCCESS;
}

NTSTATUS OutputFile::Open(std::string* why) {
  if (fd_ >= 0) return STATUS_SUCCESS;  // standard output, or already open
  const std::string& path = name_;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite_ ? O_TRUNC : O_EXCL);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0 && errno == EEXIST && !overwrite_) {
    // A device or a pipe: opened without creating or truncating, and kept only when it is no
    // file (one may have taken its place since Prepare).
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st{};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) errno = EEXIST;
  }
  if (fd_ < 0) return CreateRefused(path, errno, why);
  owned_ = true;
  return STATUS_SUCCESS;
}

bool OutputFile::Write(const UCHAR* data, ULONG length, NTSTATUS* status, bool* pipeClosed,
                       ULONG* done) {
  *pipeClosed = false;
  ULONG written = 0;
  while (written < length) {
    const ssize_t n = ::write(fd_, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) *pipeClosed = true;
      *status = NtStatusFromErrno(errno);
      if (done != nullptr) *done = written;
      return false;
    }
    written += static_cast<ULONG>(n);
  }
  if (done != nullptr) *done = written;
  return true;
}

bool OutputFile::Close(NTSTATUS* status) {
  // Standard output, or a file already closed, counts as success.
  if (!owned_ || fd_ < 0) return true;
  const int result = ::close(fd_);
  const int e = errno;
  // Forgotten even when close() failed, so that the destructor cannot close the same number again
  // after it may have been given to another file.
  fd_ = -1;
  owned_ = false;
  if (result != 0) {
    *status = NtStatusFromErrno(e);
    return false;
  }
  return true;
}

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

NTSTATUS InputFile::Open(const std::string& path, std::string* why) {
  if (path == "-") {
    fd_ = 0;
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      const int e = errno;
      *why = "cannot open " + path + " (" + std::strerror(e) + ")";
      return NtStatusFromErrno(e);
    }
    owned_ = true;
    struct stat info {};
    // open() accepts a directory for reading and only the later read would fail, so the check here
    // gives the clearer message. owned_ is already set, so the destructor closes the descriptor on
    // this return too.
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      *why = path + " is a directory";
      return STATUS_FILE_IS_A_DIRECTORY;
    }
  }
  // The beginning, for the check: up to the window, or the whole of a shorter file.
  head_.assign(MpegCheckWindow, 0);
  size_t have = 0;
  // A pipe can deliver the beginning in small pieces, so one read is not enough to fill the
  // window.
  while (have < head_.size()) {
    ULONG got = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!ReadSome(head_.data() + have, static_cast<ULONG>(head_.size() - have), &got, &status)) {
      *why = "cannot read " + name_;
      return status;
    }
    // No bytes means the end of the input, or an interrupt while standard input was waiting.
    if (got == 0) break;
    have += got;
  }
  // The shortened size is also a mark for Read(): a head smaller than MpegCheckWindow says that
  // the input ended here and must not be read again.
  head_.resize(have);
  return STATUS_SUCCESS;
}

bool InputFile::ReadSome(UCHAR* buffer, ULONG length, ULONG* got, NTSTATUS* status) {
  *got = 0;
  for (;;) {
    if (fd_ == 0) {
      // Standard input may wait for its writer: look at the interrupt now and then.
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(StdinPollMs));
      // Nothing came within 200 ms. On an interrupt the call succeeds with *got at 0, which
      // callers treat like the end of the input; otherwise the wait starts over. A closed pipe
      // makes poll() return nonzero, and read() then reports the end with 0 bytes.
      if (ready == 0) {
        if (StopRequested()) return true;
        continue;
      }
    }
    const ssize_t n = ::read(fd_, buffer, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      *status = NtStatusFromErrno(errno);
      return false;
    }
    *got = static_cast<ULONG>(n);
    return true;
  }
}

bool InputFile::Read(UCHAR* buffer, ULONG length, ULONG* got, NTSTATUS* status) {
  *got = 0;
  while (*got < length) {
    // The bytes read ahead by Open() must come out first, or the material would lose its
    // beginning. With 100 of them unread and 60 wanted, 60 are copied and 40 stay for the next
    // call; with 150 wanted, all 100 are copied and the loop goes on to the descriptor for the
    // other 50.
    if (headUsed_ < head_.size()) {
      size_t take = head_.size() - headUsed_;
      if (take > length - *got) take = length - *got;
      std::memcpy(buffer + *got, head_.data() + headUsed_, take);
      headUsed_ += take;
      *got += static_cast<ULONG>(take);
      continue;
    }
    // A beginning shorter than the window already met the end.
    if (head_.size() < MpegCheckWindow) return true;
    // Reached with a full head, which leaves open whether more follows, even for a file of exactly
    // the window's size. The loop gathers short reads, so a count below `length` is a reliable
    // sign of the end or an interrupt; RunPlay depends on that.
    ULONG n = 0;
    if (!ReadSome(buffer + *got, length - *got, &n, status)) return false;
    if (n == 0) return true;
    *got += n;
  }
  return true;
}

std::string ByteCount(ULONGLONG bytes) {
  // In the units --size takes (1024-based), so that the line can be read against it.
  if (bytes < 1024) return Format("%llu B", LL(bytes));
  if (bytes < 1024 * 1024) return Format("%.1f KiB", static_cast<double>(bytes) / 1024);
  if (bytes < 1024ull * 1024 * 1024)
    return Format("%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024));
  return Format("%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
}

// ---- capture ------------------------------------------------------------------------------

NTSTATUS RunCapture(BoxClient& box, const CaptureOptions& options, OutputFile& output,
                    Console& console, CaptureSummary* summary, SessionError* error) {
  *summary = CaptureSummary{};
  BoxClient& filter = box;
  NTSTATUS status = Settings(filter, options.Settings, console, error);
  if (!NT_SUCCESS(status)) return status;

  // The format: the capture range of the mode the encoder is set to, negotiated.
  ControlValue mode;
  ControlValue rate;
  status = ReadControl(filter, *FindControl("capture-mode"), &mode);
  if (NT_SUCCESS(status)) status = ReadControl(filter, *FindControl("bit-rate"), &rate);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the encoder settings", status);
  summary->BitRate = static_cast<ULONG>(rate.Number);
  std::string standardText;
  WarnAboutSignal(filter, console, &standardText);
  const std::string what = "capture-mode " + ControlText(*FindControl("capture-mode"), mode) +
                           (standardText.empty() ? "" : " with " + standardText);
  const GUID& subtype = CaptureModeSubtype(static_cast<ULONG>(mode.Number));
  std::optional<DataRange> range;
  for (const DataRange& r : filter.Ranges(CapturePin))
    if (r.Header().SubFormat == subtype) range = r;
  if (!range)
    return Fail(error, "the capture pin has no range for the capture mode", STATUS_NO_MATCH);
  std::vector<UCHAR> format;
  status = filter.Intersect(CapturePin, *range, &format);
  if (!NT_SUCCESS(status)) return Fail(error, "no capture format was negotiated", status);

  StreamScope scope(filter);
  status = filter.Open(CapturePin, format, &scope.Stream());
  if (!NT_SUCCESS(status))
    return Fail(error, OpenRefused(filter, "cannot open the capture stream"), status);
  ULONG frames = 0;
  ULONG frameSize = 0;
  status = Framing(filter, scope.Stream(), &frames, &frameSize);
  if (!NT_SUCCESS(status))
    return Fail(error, "cannot read the capture stream's allocator framing", status);

  // Pause starts the encoder, run lets the data flow.
  status = filter.SetState(scope.Stream(), KSSTATE_PAUSE);
  if (!NT_SUCCESS(status))
    return Fail(error, "the encoder did not start for " + what + " (pause)", status);
  status = filter.SetState(scope.Stream(), KSSTATE_RUN);
  if (!NT_SUCCESS(status)) return Fail(error, "the capture stream did not run", status);
  // The output is created (or replaced) only now: a capture refused before this point leaves
  // an existing file as it was.
  std::string why;
  status = output.Open(&why);
  if (!NT_SUCCESS(status)) return Fail(error, why, status);
  // Stream time from the packs' clock references; without them (not a program stream), from
  // the bytes at the programmed rate.
  StreamClock clock;
  ULONGLONG received = 0;
  auto streamSeconds = [&clock, &received, summary]() {
    if (clock.Started()) return clock.Seconds();
    return summary->BitRate != 0 ? static_cast<double>(received) * 8 / summary->BitRate : 0.0;
  };
  // The file ends whole: the cut holds back the last bytes until the capture ends.
  CaptureCut cut(options.Seconds, options.Bytes);
  std::vector<UCHAR> chunk;

  // Every buffer the driver asks for is outstanding, but the one being written out.
  std::vector<std::unique_ptr<DataBuffer>> buffers;
  for (ULONG i = 0; i < frames; ++i) {
    buffers.push_back(filter.NewBuffer(scope.Stream(), frameSize));
    filter.SendRead(buffers.back().get());
  }

  ProgressLine progress(console);
  ULONG empty = 0;
  bool ended = false;
  NTSTATUS failure = STATUS_SUCCESS;
  std::string failureWhat;
  size_t lastCollected = buffers.size() - 1;  // the stop collects from the one after it
  // Writes what the cut let go; false when the file takes no more (the reader went, or an
  // error that ends the capture).
  auto writeOut = [&]() {
    if (chunk.empty()) return true;
    NTSTATUS written = STATUS_SUCCESS;
    bool pipeClosed = false;
    ULONG done = 0;
    const bool whole =
        output.Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written, &pipeClosed, &done);
    summary->Bytes += done;  // what the file holds, a part of a failed write included
    if (whole) return true;
    if (pipeClosed) {
      summary->End = CaptureEnd::PipeClosed;
    } else {
      summary->End = written == STATUS_DISK_FULL ? CaptureEnd::DiskFull : CaptureEnd::WriteFailed;
      failure = written;
      failureWhat = "cannot write to " + output.Name();
    }
    return false;
  };
  bool writable = true;
  for (size_t next = 0; !ended; next = (next + 1) % buffers.size()) {
    DataBuffer* b = buffers[next].get();
    // A read the box does not answer must not keep an interrupt waiting: the stop below ends
    // it (the driver's stop aborts what stays in flight), and it is collected there.
    if (InterruptedWhileWaiting(filter, b)) {
      summary->End = CaptureEnd::Interrupt;
      break;
    }
    lastCollected = next;
    ULONG bytes = 0;
    const NTSTATUS read = filter.Wait(b, &bytes);
    if (!NT_SUCCESS(read)) {
      failure = read;
      failureWhat = "a capture read failed";
      break;
    }
    if (bytes > 0) {
      cut.Take(b->Data.data(), bytes);
      cut.Ready(&chunk);
      if (!writeOut()) {
        writable = false;
        break;
      }
      received += bytes;
      ++summary->Buffers;
      clock.Take(b->Data.data(), bytes);
      empty = 0;
    } else if (++empty >= EmptyBufferLimit) {
      failure = STATUS_NO_DATA_DETECTED;
      failureWhat = "the capture stream delivers no data";
      break;
    }
    summary->Seconds = streamSeconds();
    // A stream of pictures ends at the picture the duration reaches (it comes a little after
    // the packs' clock does, the pictures being ahead of it in the box's buffer); any other at
    // the clock, and one whose pictures do not say so at the latest a little later.
    const bool pastDuration =
        options.Seconds && summary->Seconds >= *options.Seconds + (cut.Pictures() ? DurationSlack : 0);
    if (options.Bytes && received >= *options.Bytes) {
      summary->End = CaptureEnd::Size;
      ended = true;
    } else if (cut.LimitReached() || pastDuration) {
      summary->End = CaptureEnd::Duration;
      ended = true;
    } else if (StopRequested()) {
      summary->End = CaptureEnd::Interrupt;
      ended = true;
    } else {
      filter.SendRead(b);
    }
    progress.Show([&] {
      return Format("%s  %s  %s  %s  %s dropped", Elapsed(summary->Seconds).c_str(),
                    ByteCount(summary->Bytes).c_str(),
                    Rate(summary->Bytes, summary->Seconds).c_str(),
                    Buffers(summary->Buffers).c_str(),
                    ByteCount(box.Report().EncoderDroppedBytes).c_str());
    });
  }

  // The stop: what the driver completes now was received too. After an interrupt it goes to
  // the file, in the order the reads were sent (the one after the last collected first); a
  // capture that reached its limit, failed or lost its reader ends where it ended.
  scope.Stop();
  const bool keepLate = NT_SUCCESS(failure) && summary->End == CaptureEnd::Interrupt;
  for (size_t k = 1; k <= buffers.size(); ++k) {
    DataBuffer* b = buffers[(lastCollected + k) % buffers.size()].get();
    if (!b->Outstanding) continue;
    ULONG bytes = 0;
    const NTSTATUS read = filter.Wait(b, &bytes);
    if (!keepLate || !writable || !NT_SUCCESS(read) || bytes == 0 || !NT_SUCCESS(failure)) continue;
    cut.Take(b->Data.data(), bytes);
    cut.Ready(&chunk);
    writable = writeOut();
    received += bytes;
    ++summary->Buffers;
    clock.Take(b->Data.data(), bytes);
    summary->Seconds = streamSeconds();
  }
  // The end of the file, also after a failed read: every picture in it whole.
  if (writable) {
    cut.Finish(&chunk);
    writable = writeOut();
    if (cut.Seconds()) summary->Seconds = *cut.Seconds();
    if (writable && summary->Bytes == 0 && options.Bytes && cut.Pictures())
      console.Line(Format("vorska: warning: not one whole picture fits in %llu bytes: the file "
                          "is empty (give a larger --size)",
                          LL(*options.Bytes)));
  }
  scope.Close();
  progress.End();
  summary->DroppedBytes = box.Report().EncoderDroppedBytes;
  if (summary->DroppedBytes > 0)
    console.Line(Format("vorska: warning: the box dropped %llu bytes of the stream because they "
                        "were not read in time (the file has gaps there)",
                        LL(summary->DroppedBytes)));
  if (!NT_SUCCESS(failure)) return Fail(error, WithLossReason(filter, failureWhat, failure), failure);
  NTSTATUS closed = STATUS_SUCCESS;
  if (!output.Close(&closed)) {
    summary->End = closed == STATUS_DISK_FULL ? CaptureEnd::DiskFull : CaptureEnd::WriteFailed;
    return Fail(error, "cannot write to " + output.Name(), closed);
  }
  return STATUS_SUCCESS;
}

std::string CaptureSummaryText(const CaptureSummary& s, const std::string& file) {
  const char* why = s.End == CaptureEnd::Duration   ? "duration reached"
                    : s.End == CaptureEnd::Size     ? "size reached"
                    : s.End == CaptureEnd::PipeClosed ? "reader closed the pipe"
                    : s.End == CaptureEnd::DiskFull   ? "disk full"
                    : s.End == CaptureEnd::WriteFailed ? "write failed"
                                                      : "interrupted";
  return Format("captured %llu bytes in %.2f s (%s), %s, %llu bytes dropped by the box, "
                "to %s (%s)",
                LL(s.Bytes), s.Seconds, Rate(s.Bytes, s.Seconds).c_str(),
                Buffers(s.Buffers).c_str(), LL(s.DroppedBytes), file.c_str(), why);
}

std::string CaptureSummaryJson(const CaptureSummary& s, const std::string& file) {
  const char* end = s.End == CaptureEnd::Duration     ? "duration"
                    : s.End == CaptureEnd::Size       ? "size"
                    : s.End == CaptureEnd::PipeClosed ? "pipe-closed"
                    : s.End == CaptureEnd::DiskFull   ? "disk-full"
                    : s.End == CaptureEnd::WriteFailed ? "write-error"
                                                      : "interrupt";
  const std::string measured =
      s.Seconds > 0 ? Format("%.0f", static_cast<double>(s.Bytes) * 8 / s.Seconds) : "null";
  return Format("{\"bytes\":%llu,\"seconds\":%.3f,\"buffers\":%lu,\"dropped_bytes\":%llu,"
                "\"configured_bit_rate\":%lu,\"measured_bit_rate\":%s,\"end\":\"%s\",\"file\":",
                LL(s.Bytes), s.Seconds, static_cast<unsigned long>(s.Buffers), LL(s.DroppedBytes),
                static_cast<unsigned long>(s.BitRate), measured.c_str(), end) +
         JsonString(file) + "}";
}

// ---- play -----------------------------------------------------------------------------------

NTSTATUS RunPlay(BoxClient& box, InputFile& input, ULONG fileLines, Console& console,
                 PlaySummary* summary, SessionError* error) {
  *summary = PlaySummary{};
  BoxClient& filter = box;
  // The playback sets the box's standard (and with it the capture resolution) to the
  // material's; the capture side gets back what it had when the playback ends, however it
  // ends, so that the next capture is not made in the played file's lines.
  CaptureSideScope captureSide(filter);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG lines = fileLines;
  if (lines == 0) {
    // No sequence header (audio only): the material is what the box is set to.
    ControlValue standard;
    status = ReadControl(filter, *FindControl("standard"), &standard);
    if (!NT_SUCCESS(status)) return Fail(error, "cannot read the video standard", status);
    const StandardName* s = FindStandardBit(static_cast<ULONG>(standard.Number));
    lines = s != nullptr ? s->Lines : 525;
  }
  summary->Lines = lines;

  std::optional<DataRange> range;
  for (const DataRange& r : filter.Ranges(PlaybackPin))
    if (r.Header().Specifier == KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK) range = r;
  if (!range)
    return Fail(error, "the playback pin has no playback range", STATUS_NO_MATCH);
  std::vector<UCHAR> format;
  status = filter.Intersect(PlaybackPin, *range, &format);
  if (!NT_SUCCESS(status)) return Fail(error, "no playback format was negotiated", status);
  if (format.size() <= PlaybackLineByte)
    return Fail(error, "the playback format carries no line standard", STATUS_NO_MATCH);
  format[PlaybackLineByte] = lines == 525 ? Playback525Lines : Playback625Lines;

  StreamScope scope(filter);
  status = filter.Open(PlaybackPin, format, &scope.Stream());
  if (!NT_SUCCESS(status))
    return Fail(error, OpenRefused(filter, "cannot open the playback stream"), status);
  ULONG frames = 0;
  ULONG frameSize = 0;
  status = Framing(filter, scope.Stream(), &frames, &frameSize);
  if (!NT_SUCCESS(status))
    return Fail(error, "cannot read the playback stream's allocator framing", status);
  status = filter.SetState(scope.Stream(), KSSTATE_PAUSE);
  if (!NT_SUCCESS(status))
    return Fail(error, Format("the decoder did not load for %lu-line playback (pause)",
                              static_cast<unsigned long>(lines)),
                status);
  status = filter.SetState(scope.Stream(), KSSTATE_RUN);
  if (!NT_SUCCESS(status)) return Fail(error, "the decoder did not start (run)", status);
  const LONGLONG start = ClockTicks();
  // The time reported is the stream's (its packs' clock) as far as it was sent; the wall
  // clock only for a stream without packs.
  StreamClock clock;
  auto streamSeconds = [&clock, start]() {
    return clock.Started() ? clock.Seconds() : SecondsSince(start);
  };

  std::vector<std::unique_ptr<DataBuffer>> buffers;
  // The type change first: it tells the driver the material's lines and starts the decoder.
  {
    std::unique_ptr<DataBuffer> change =
        filter.NewBuffer(scope.Stream(), static_cast<ULONG>(format.size()));
    std::memcpy(change->Data.data(), format.data(), format.size());
    filter.SendWrite(change.get(), static_cast<ULONG>(format.size()),
                     KSSTREAM_HEADER_OPTIONSF_TYPECHANGED);
    ULONG ignored = 0;
    status = filter.Wait(change.get(), &ignored);
    if (!NT_SUCCESS(status)) return Fail(error, "the playback type change failed", status);
  }
  for (ULONG i = 0; i < frames; ++i) buffers.push_back(filter.NewBuffer(scope.Stream(), frameSize));

  ProgressLine progress(console);
  NTSTATUS failure = STATUS_SUCCESS;
  std::string failureWhat;
  bool atEnd = false;
  size_t next = 0;
  for (;;) {
    DataBuffer* b = buffers[next].get();
    if (b->Outstanding) {
      // An interrupt stops the stream (below) rather than wait for the box to take the data:
      // the driver's stop ends what is in flight.
      if (InterruptedWhileWaiting(filter, b)) break;
      ULONG moved = 0;
      const NTSTATUS written = filter.Wait(b, &moved);
      if (!NT_SUCCESS(written)) {
        failure = written;
        failureWhat = "a playback write failed";
        break;
      }
      summary->Bytes += moved;
      ++summary->Buffers;
    }
    if (atEnd || StopRequested()) {
      // Every buffer still out is collected before the loop ends.
      bool more = false;
      for (auto& other : buffers) more = more || other->Outstanding;
      if (!more) break;
      next = (next + 1) % buffers.size();
      continue;
    }
    ULONG got = 0;
    NTSTATUS readStatus = STATUS_SUCCESS;
    if (!input.Read(b->Data.data(), frameSize, &got, &readStatus)) {
      failure = readStatus;
      failureWhat = "cannot read " + input.Name();
      break;
    }
    if (got < frameSize) atEnd = true;  // the end of the file, or an interrupt
    if (got > 0) {
      clock.Take(b->Data.data(), got);
      filter.SendWrite(b, got);
    }
    summary->Seconds = streamSeconds();
    progress.Show([&] {
      return Format("%s  %s  %s  %lu buffers  %llu frames decoded",
                    Elapsed(summary->Seconds).c_str(), ByteCount(summary->Bytes).c_str(),
                    Rate(summary->Bytes, summary->Seconds).c_str(),
                    static_cast<unsigned long>(summary->Buffers),
                    LL(box.Report().FramesDecoded));
    });
    next = (next + 1) % buffers.size();
  }
  summary->Interrupted = StopRequested();

  // At the end of the file, the box decodes what it still holds before the stream stops.
  if (NT_SUCCESS(failure) && !summary->Interrupted) {
    for (LONGLONG waited = 0; waited < DrainWaitLimitMs && box.Report().DecoderBufferFill != 0 &&
                              !StopRequested();
         waited += DrainPollMs)
      PauseMs(DrainPollMs);
  }
  scope.Stop();
  for (auto& b : buffers) {
    if (!b->Outstanding) continue;
    ULONG moved = 0;
    if (NT_SUCCESS(filter.Wait(b.get(), &moved))) summary->Bytes += moved;
  }
  scope.Close();
  progress.End();
  summary->Seconds = streamSeconds();
  const BoxReport report = box.Report();
  // What the box showed, at the material's frame rate: the packs' clock misses the last
  // pack's span.
  if (report.FramesDecoded > 0)
    summary->Seconds = static_cast<double>(report.FramesDecoded) * (lines == 525 ? 1001.0 / 30000 : 1.0 / 25);
  summary->FramesDecoded = report.FramesDecoded;
  summary->BoxReceivedBytes = report.DecoderReceivedBytes;
  summary->DecodeErrors = report.DecodeErrors;
  if (!NT_SUCCESS(failure)) return Fail(error, WithLossReason(filter, failureWhat, failure), failure);
  return STATUS_SUCCESS;
}

std::string PlaySummaryText(const PlaySummary& s, const std::string& file) {
  return Format("played %llu bytes of %s, %.2f s of stream, as %lu-line material, %s, "
                "%llu frames decoded, %llu decode errors%s",
                LL(s.Bytes), file.c_str(), s.Seconds, static_cast<unsigned long>(s.Lines),
                Buffers(s.Buffers).c_str(), LL(s.FramesDecoded), LL(s.DecodeErrors),
                s.Interrupted ? " (interrupted)" : "");
}

std::string PlaySummaryJson(const PlaySummary& s, const std::string& file) {
  // The lambda-free %s for "interrupted" receives the bare words true or false, which makes it a
  // JSON boolean and not a string.
  return Format("{\"bytes\":%llu,\"box_received_bytes\":%llu,\"seconds\":%.3f,\"buffers\":%lu,\"lines\":%lu,"
                "\"frames_decoded\":%llu,\"decode_errors\":%llu,\"interrupted\":%s,\"file\":",
                LL(s.Bytes), LL(s.BoxReceivedBytes), s.Seconds, static_cast<unsigned long>(s.Buffers),
                static_cast<unsigned long>(s.Lines), LL(s.FramesDecoded), LL(s.DecodeErrors),
                s.Interrupted ? "true" : "false") +
         JsonString(file) + "}";
}

}  // namespace vorska
