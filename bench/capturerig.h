// What the capture benchmarks share: vorskacap started in a stream class host with the capture
// stream running, K reads of 131,072 bytes kept outstanding through the host's data entry, and
// the check of every buffer against the box's counter-pattern stream.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "box/mpegstream.h"
#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "platform/streamhost.h"

namespace bench {

constexpr ULONG BufferSize = 131072;  // the capture allocator's buffers
constexpr double MB = 1e6;

// CPU time and context switches of every thread of this process so far.
struct Usage {
  double CpuSeconds;
  long ContextSwitches;
};

inline Usage UsageNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return {cpu, u.ru_nvcsw + u.ru_nivcsw};
}

// Checks each piece against the stream from where the last one ended.
class StreamChecker {
 public:
  explicit StreamChecker(const box::ProgramStreamFormat& format) : format_(format), expected_(BufferSize) {}
  bool Check(const UCHAR* data, ULONG length) {
    box::FillProgramStream(format_, offset_, expected_.data(), length);
    offset_ += length;
    return std::memcmp(data, expected_.data(), length) == 0;
  }
  ULONGLONG Offset() const { return offset_; }

 private:
  box::ProgramStreamFormat format_;
  std::vector<UCHAR> expected_;
  ULONGLONG offset_ = 0;
};

// vorskacap in a host of its own over a box's device object, the MPEG-2 capture stream open and
// running at the mode's highest constant rate. Stop() (or the destructor) stops and closes the
// stream and removes the device; an owner whose bus goes before its members calls it first.
class CaptureStream {
 public:
  ~CaptureStream() { Stop(); }

  // Empty on success, else what failed.
  std::string Start(PDEVICE_OBJECT pdo, box::WorkingBox& box) {
    if (host_.LoadDriver(DriverEntry) != STATUS_SUCCESS) return "driver load";
    if (host_.StartDevice(pdo) != STATUS_SUCCESS) return "device start";
    auto* device = static_cast<DeviceContext*>(host_.DeviceExtension());
    device->CaptureMode = CaptureModeMpeg2;
    device->BitRate = device->MaxBitRate;
    device->VariableBitRateSupport = 0;
    const HW_STREAM_INFORMATION* info = host_.StreamInformation(StreamNumberCapture);
    if (info == nullptr) return "stream information";
    const KSDATARANGE* range = info->StreamFormatsArray[CaptureRangeDeviceMpeg2];
    std::vector<UCHAR> rangeCopy(range->FormatSize);
    std::memcpy(rangeCopy.data(), range, rangeCopy.size());
    format_.assign(1024, 0);
    if (host_.DataIntersection(StreamNumberCapture, reinterpret_cast<KSDATARANGE*>(rangeCopy.data()),
                               format_.data(), static_cast<ULONG>(format_.size()))
            .Status != STATUS_SUCCESS)
      return "intersection";
    if (host_.OpenStream(StreamNumberCapture, reinterpret_cast<KSDATAFORMAT*>(format_.data()), &stream_) !=
        STATUS_SUCCESS)
      return "open";
    if (SetState(KSSTATE_PAUSE) != STATUS_SUCCESS) return "pause";
    streamFormat_ = box.Codec().StreamFormat();
    if (SetState(KSSTATE_RUN) != STATUS_SUCCESS) return "run";
    return {};
  }

  void Stop() {
    if (stream_ != nullptr) {
      SetState(KSSTATE_STOP);
      host_.CloseStream(stream_);
      stream_ = nullptr;
    }
    if (host_.IsLoaded()) host_.RemoveDevice();
  }

  StreamClassHost& Host() { return host_; }
  HostStream* Stream() { return stream_; }
  const box::ProgramStreamFormat& Format() const { return streamFormat_; }
  DeviceContext* Device() { return static_cast<DeviceContext*>(host_.DeviceExtension()); }

 private:
  NTSTATUS SetState(KSSTATE state) {
    return host_
        .StreamRequest(stream_, SRB_SET_STREAM_STATE,
                       [state](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.StreamState = state; })
        .Status;
  }

  StreamClassHost host_;
  HostStream* stream_ = nullptr;
  std::vector<UCHAR> format_;
  box::ProgramStreamFormat streamFormat_{};
};

// `outstanding` reads kept out through the host until `buffers` have come back, in order and
// whole, each checked. On a failure the reads still out are waited for before the slots go:
// the minidriver holds them. Empty on success, else what failed; *bytes: the bytes checked.
inline std::string CaptureThroughHost(CaptureStream& capture, StreamChecker& checker, ULONG outstanding,
                                      ULONG buffers, ULONGLONG* bytes) {
  struct Slot {
    KSSTREAM_HEADER Header{};
    std::vector<UCHAR> Buffer = std::vector<UCHAR>(BufferSize);
    std::shared_ptr<HostRequest> Request;
  };
  std::vector<Slot> slots(outstanding);
  auto send = [&](Slot& s) {
    s.Header = KSSTREAM_HEADER{};
    s.Header.Size = sizeof(KSSTREAM_HEADER);
    s.Header.FrameExtent = BufferSize;
    s.Header.Data = s.Buffer.data();
    if (!s.Request) s.Request = capture.Host().NewDataRequest(capture.Stream(), SRB_READ_DATA, &s.Header, 1);
    capture.Host().Send(*s.Request);
  };
  ULONG sent = 0;
  for (; sent < outstanding && sent < buffers; ++sent) send(slots[sent]);
  std::string error;
  for (ULONG done = 0; done < sent; ++done) {
    Slot& s = slots[done % outstanding];
    const NTSTATUS status = s.Request->Wait();
    if (!error.empty()) continue;  // draining
    if (status != STATUS_SUCCESS) {
      error = "read status " + std::to_string(status);
    } else if (s.Header.DataUsed != BufferSize) {
      error = "short read " + std::to_string(s.Header.DataUsed);
    } else if (!checker.Check(s.Buffer.data(), BufferSize)) {
      error = "wrong bytes at stream offset " + std::to_string(checker.Offset() - BufferSize);
    } else {
      *bytes += BufferSize;
      if (sent < buffers) {
        send(s);
        ++sent;
      }
    }
  }
  return error;
}

// Empty when the box's encoder dropped nothing, else how much it dropped.
inline std::string DroppedError(const box::CodecStreamStatus& status) {
  if (status.EncoderDropped == 0) return {};
  return "the box dropped " + std::to_string(status.EncoderDropped) + " bytes";
}

// For --help: this program's own options (`usage`, one per line), before Google Benchmark's.
inline void PrintOwnOptions(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) std::fputs(usage, stdout);
}

// Takes `--buffers=N` (N above 0) into *buffers. 0: not that option; 1: taken; -1: a bad count,
// said on stderr.
inline int TakeBuffersOption(const char* program, const char* arg, ULONG* buffers) {
  if (std::strncmp(arg, "--buffers=", 10) != 0) return 0;
  char* end = nullptr;
  const long n = std::strtol(arg + 10, &end, 10);
  if (n < 1 || *end != '\0' || n > 0x7fffffffL) {
    std::fprintf(stderr, "%s: --buffers needs a whole count above 0\n", program);
    return -1;
  }
  *buffers = static_cast<ULONG>(n);
  return 1;
}

}  // namespace bench
