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

#include "platform/kernel.h"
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
constexpr LONGLONG TicksPerMillisecond = 10000;

unsigned long long LL(ULONGLONG value) { return value; }

// The platform clock, in seconds since `origin` (ticks).
LONGLONG ClockTicks() { return KeQueryPerformanceCounter(nullptr).QuadPart; }
double SecondsSince(LONGLONG origin) {
  LARGE_INTEGER frequency;
  const LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
  return frequency.QuadPart > 0 ? static_cast<double>(now - origin) /
                                      static_cast<double>(frequency.QuadPart)
                                : 0.0;
}

void PauseMs(LONGLONG ms) {
  LARGE_INTEGER pause;
  pause.QuadPart = -ms * TicksPerMillisecond;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

std::string Elapsed(double seconds) {
  const auto whole = static_cast<unsigned long>(seconds);
  const auto tenths = static_cast<unsigned long>((seconds - static_cast<double>(whole)) * 10);
  return Format("%02lu:%02lu:%02lu.%lu", whole / 3600, whole / 60 % 60, whole % 60, tenths);
}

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
    if (!console_.Terminal()) return;
    const auto now = std::chrono::steady_clock::now();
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
NTSTATUS Framing(Filter& filter, const OpenedStream& stream, ULONG* frames, ULONG* frameSize) {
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
  StreamScope(Filter& filter) : filter_(filter) {}
  ~StreamScope() { Close(); }
  OpenedStream& Stream() { return stream_; }
  bool Running() const { return stream_.Stream() != nullptr; }
  // Stops the stream: the driver completes what it still holds.
  void Stop() {
    if (stream_.Stream() == nullptr || stopped_) return;
    (void)filter_.SetState(stream_, KSSTATE_STOP);
    stopped_ = true;
  }
  void Close() {
    if (stream_.Stream() == nullptr) return;
    if (!stopped_) (void)filter_.SetState(stream_, KSSTATE_STOP);
    stopped_ = true;
    (void)filter_.Close(&stream_);
  }

 private:
  Filter& filter_;
  OpenedStream stream_;
  bool stopped_ = false;
};

NTSTATUS Settings(Filter& filter, const std::vector<ControlAssignment>& settings,
                  SessionError* error) {
  std::string failed;
  std::string why;
  const NTSTATUS status = ApplyControls(filter, settings, &failed, &why);
  if (NT_SUCCESS(status)) return status;
  if (!why.empty()) {
    error->Usage = true;
    return Fail(error, "bad value " + failed + " (" + why + ")", status);
  }
  return Fail(error, "the driver refused " + failed, status);
}

}  // namespace

// ---- files ------------------------------------------------------------------------------------

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

NTSTATUS OutputFile::Open(const std::string& path, bool overwrite, std::string* why) {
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
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0 && errno == EEXIST && !overwrite) {
    // What -y guards is a file's contents: a device or a pipe (/dev/null, a FIFO) is written
    // to as it is. Opened without creating or truncating, and kept only when it is no file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st{};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) errno = EEXIST;
  }
  if (fd_ < 0) {
    const int e = errno;
    *why = e == EEXIST ? "output file " + path + " exists (give -y to overwrite it)"
                       : "cannot create output file " + path + " (" + std::strerror(e) + ")";
    return e == EEXIST ? STATUS_OBJECT_NAME_COLLISION : NtStatusFromErrno(e);
  }
  owned_ = true;
  return STATUS_SUCCESS;
}

bool OutputFile::Write(const UCHAR* data, ULONG length, NTSTATUS* status, bool* pipeClosed) {
  *pipeClosed = false;
  while (length > 0) {
    const ssize_t n = ::write(fd_, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) *pipeClosed = true;
      *status = NtStatusFromErrno(errno);
      return false;
    }
    data += n;
    length -= static_cast<ULONG>(n);
  }
  return true;
}

bool OutputFile::Close(NTSTATUS* status) {
  if (!owned_ || fd_ < 0) return true;
  const int result = ::close(fd_);
  const int e = errno;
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
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      *why = path + " is a directory";
      return STATUS_FILE_IS_A_DIRECTORY;
    }
  }
  // The beginning, for the check: up to the window, or the whole of a shorter file.
  head_.assign(MpegCheckWindow, 0);
  size_t have = 0;
  while (have < head_.size()) {
    ULONG got = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!ReadSome(head_.data() + have, static_cast<ULONG>(head_.size() - have), &got, &status)) {
      *why = "cannot read " + name_;
      return status;
    }
    if (got == 0) break;
    have += got;
  }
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
    ULONG n = 0;
    if (!ReadSome(buffer + *got, length - *got, &n, status)) return false;
    if (n == 0) return true;
    *got += n;
  }
  return true;
}

std::string ByteCount(ULONGLONG bytes) {
  if (bytes < 1000) return Format("%llu B", LL(bytes));
  if (bytes < 1000 * 1000) return Format("%.1f kB", static_cast<double>(bytes) / 1e3);
  if (bytes < 1000ull * 1000 * 1000) return Format("%.2f MB", static_cast<double>(bytes) / 1e6);
  return Format("%.2f GB", static_cast<double>(bytes) / 1e9);
}

// ---- capture ------------------------------------------------------------------------------

NTSTATUS RunCapture(ReadyBox& box, const CaptureOptions& options, OutputFile& output,
                    Console& console, CaptureSummary* summary, SessionError* error) {
  *summary = CaptureSummary{};
  Filter& filter = box.Device();
  NTSTATUS status = Settings(filter, options.Settings, error);
  if (!NT_SUCCESS(status)) return status;

  // The format: the capture range of the mode the encoder is set to, negotiated.
  ControlValue mode;
  ControlValue rate;
  status = ReadControl(filter, *FindControl("capture-mode"), &mode);
  if (NT_SUCCESS(status)) status = ReadControl(filter, *FindControl("bit-rate"), &rate);
  if (!NT_SUCCESS(status)) return Fail(error, "cannot read the encoder settings", status);
  summary->BitRate = static_cast<ULONG>(rate.Number);
  const GUID& subtype =
      mode.Number == 1 ? KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1 : KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2;
  const KSDATARANGE* range = nullptr;
  for (const KSDATARANGE* r : filter.Ranges(CapturePin))
    if (r->SubFormat == subtype) range = r;
  if (range == nullptr)
    return Fail(error, "the capture pin has no range for the capture mode", STATUS_NO_MATCH);
  std::vector<UCHAR> format;
  status = filter.Intersect(CapturePin, *range, &format);
  if (!NT_SUCCESS(status)) return Fail(error, "no capture format was negotiated", status);

  StreamScope scope(filter);
  status = filter.Open(CapturePin, format, &scope.Stream());
  if (!NT_SUCCESS(status)) return Fail(error, "cannot open the capture stream", status);
  ULONG frames = 0;
  ULONG frameSize = 0;
  status = Framing(filter, scope.Stream(), &frames, &frameSize);
  if (!NT_SUCCESS(status))
    return Fail(error, "cannot read the capture stream's allocator framing", status);

  // Pause starts the encoder, run lets the data flow.
  status = filter.SetState(scope.Stream(), KSSTATE_PAUSE);
  if (!NT_SUCCESS(status)) return Fail(error, "the encoder did not start (pause)", status);
  status = filter.SetState(scope.Stream(), KSSTATE_RUN);
  if (!NT_SUCCESS(status)) return Fail(error, "the capture stream did not run", status);
  // Stream time from the packs' clock references; without them (not a program stream), from
  // the bytes at the programmed rate.
  StreamClock clock;
  auto streamSeconds = [&clock, summary]() {
    if (clock.Started()) return clock.Seconds();
    return summary->BitRate != 0 ? static_cast<double>(summary->Bytes) * 8 / summary->BitRate : 0.0;
  };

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
  size_t lastCollected = 0;
  for (size_t next = 0; !ended; next = (next + 1) % buffers.size()) {
    DataBuffer* b = buffers[next].get();
    lastCollected = next;
    ULONG bytes = 0;
    const NTSTATUS read = filter.Wait(b, &bytes);
    if (!NT_SUCCESS(read)) {
      failure = read;
      failureWhat = "a capture read failed";
      break;
    }
    if (bytes > 0) {
      NTSTATUS written = STATUS_SUCCESS;
      bool pipeClosed = false;
      if (!output.Write(b->Data.data(), bytes, &written, &pipeClosed)) {
        if (pipeClosed) {
          summary->End = CaptureEnd::PipeClosed;
          break;
        }
        failure = written;
        failureWhat = "cannot write to " + output.Name();
        break;
      }
      summary->Bytes += bytes;
      ++summary->Buffers;
      clock.Take(b->Data.data(), bytes);
      empty = 0;
    } else if (++empty >= EmptyBufferLimit) {
      failure = STATUS_NO_DATA_DETECTED;
      failureWhat = "the capture stream delivers no data";
      break;
    }
    summary->Seconds = streamSeconds();
    if (options.Bytes && summary->Bytes >= *options.Bytes) {
      summary->End = CaptureEnd::Size;
      ended = true;
    } else if (options.Seconds && summary->Seconds >= *options.Seconds) {
      summary->End = CaptureEnd::Duration;
      ended = true;
    } else if (StopRequested()) {
      summary->End = CaptureEnd::Interrupt;
      ended = true;
    } else {
      filter.SendRead(b);
    }
    progress.Show([&] {
      return Format("%s  %s  %s  %lu buffers  %s dropped", Elapsed(summary->Seconds).c_str(),
                    ByteCount(summary->Bytes).c_str(),
                    Rate(summary->Bytes, summary->Seconds).c_str(),
                    static_cast<unsigned long>(summary->Buffers),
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
    if (!keepLate || !NT_SUCCESS(read) || bytes == 0 || !NT_SUCCESS(failure)) continue;
    NTSTATUS written = STATUS_SUCCESS;
    bool pipeClosed = false;
    if (!output.Write(b->Data.data(), bytes, &written, &pipeClosed)) {
      if (!pipeClosed) {
        failure = written;
        failureWhat = "cannot write to " + output.Name();
      }
      continue;
    }
    summary->Bytes += bytes;
    ++summary->Buffers;
    clock.Take(b->Data.data(), bytes);
    summary->Seconds = streamSeconds();
  }
  scope.Close();
  progress.End();
  summary->DroppedBytes = box.Report().EncoderDroppedBytes;
  if (!NT_SUCCESS(failure)) return Fail(error, failureWhat, failure);
  NTSTATUS closed = STATUS_SUCCESS;
  if (!output.Close(&closed)) return Fail(error, "cannot write to " + output.Name(), closed);
  return STATUS_SUCCESS;
}

std::string CaptureSummaryText(const CaptureSummary& s, const std::string& file) {
  const char* why = s.End == CaptureEnd::Duration   ? "duration reached"
                    : s.End == CaptureEnd::Size     ? "size reached"
                    : s.End == CaptureEnd::PipeClosed ? "reader closed the pipe"
                                                      : "interrupted";
  return Format("captured %llu bytes in %.2f s (%s), %lu buffers, %llu bytes dropped by the box, "
                "to %s (%s)",
                LL(s.Bytes), s.Seconds, Rate(s.Bytes, s.Seconds).c_str(),
                static_cast<unsigned long>(s.Buffers), LL(s.DroppedBytes), file.c_str(), why);
}

std::string CaptureSummaryJson(const CaptureSummary& s, const std::string& file) {
  const char* end = s.End == CaptureEnd::Duration     ? "duration"
                    : s.End == CaptureEnd::Size       ? "size"
                    : s.End == CaptureEnd::PipeClosed ? "pipe-closed"
                                                      : "interrupt";
  return Format("{\"bytes\":%llu,\"seconds\":%.3f,\"buffers\":%lu,\"dropped_bytes\":%llu,"
                "\"bit_rate\":%lu,\"end\":\"%s\",\"file\":",
                LL(s.Bytes), s.Seconds, static_cast<unsigned long>(s.Buffers), LL(s.DroppedBytes),
                static_cast<unsigned long>(s.BitRate), end) +
         JsonString(file) + "}";
}

// ---- play -----------------------------------------------------------------------------------

NTSTATUS RunPlay(ReadyBox& box, InputFile& input, ULONG fileLines, Console& console,
                 PlaySummary* summary, SessionError* error) {
  *summary = PlaySummary{};
  Filter& filter = box.Device();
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

  const KSDATARANGE* range = nullptr;
  for (const KSDATARANGE* r : filter.Ranges(PlaybackPin))
    if (r->Specifier == KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK) range = r;
  if (range == nullptr)
    return Fail(error, "the playback pin has no playback range", STATUS_NO_MATCH);
  std::vector<UCHAR> format;
  status = filter.Intersect(PlaybackPin, *range, &format);
  if (!NT_SUCCESS(status)) return Fail(error, "no playback format was negotiated", status);
  if (format.size() <= PlaybackLineByte)
    return Fail(error, "the playback format carries no line standard", STATUS_NO_MATCH);
  format[PlaybackLineByte] = lines == 525 ? Playback525Lines : Playback625Lines;

  StreamScope scope(filter);
  status = filter.Open(PlaybackPin, format, &scope.Stream());
  if (!NT_SUCCESS(status)) return Fail(error, "cannot open the playback stream", status);
  ULONG frames = 0;
  ULONG frameSize = 0;
  status = Framing(filter, scope.Stream(), &frames, &frameSize);
  if (!NT_SUCCESS(status))
    return Fail(error, "cannot read the playback stream's allocator framing", status);
  status = filter.SetState(scope.Stream(), KSSTATE_PAUSE);
  if (!NT_SUCCESS(status)) return Fail(error, "the decoder did not load (pause)", status);
  status = filter.SetState(scope.Stream(), KSSTATE_RUN);
  if (!NT_SUCCESS(status)) return Fail(error, "the decoder did not start (run)", status);
  const LONGLONG start = ClockTicks();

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
    if (got > 0) filter.SendWrite(b, got);
    summary->Seconds = SecondsSince(start);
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
  summary->Seconds = SecondsSince(start);
  const BoxReport report = box.Report();
  summary->FramesDecoded = report.FramesDecoded;
  summary->BoxReceivedBytes = report.DecoderReceivedBytes;
  summary->DecodeErrors = report.DecodeErrors;
  if (!NT_SUCCESS(failure)) return Fail(error, failureWhat, failure);
  return STATUS_SUCCESS;
}

std::string PlaySummaryText(const PlaySummary& s, const std::string& file) {
  return Format("played %llu bytes of %s in %.2f s as %lu-line material, %lu buffers, "
                "%llu frames decoded, %llu decode errors%s",
                LL(s.Bytes), file.c_str(), s.Seconds, static_cast<unsigned long>(s.Lines),
                static_cast<unsigned long>(s.Buffers), LL(s.FramesDecoded), LL(s.DecodeErrors),
                s.Interrupted ? " (interrupted)" : "");
}

std::string PlaySummaryJson(const PlaySummary& s, const std::string& file) {
  return Format("{\"bytes\":%llu,\"box_received_bytes\":%llu,\"seconds\":%.3f,\"buffers\":%lu,\"lines\":%lu,"
                "\"frames_decoded\":%llu,\"decode_errors\":%llu,\"interrupted\":%s,\"file\":",
                LL(s.Bytes), LL(s.BoxReceivedBytes), s.Seconds, static_cast<unsigned long>(s.Buffers),
                static_cast<unsigned long>(s.Lines), LL(s.FramesDecoded), LL(s.DecodeErrors),
                s.Interrupted ? "true" : "false") +
         JsonString(file) + "}";
}

}  // namespace vorska
