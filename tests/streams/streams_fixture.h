// Fixture of the stream suites: vorskacap started in the stream class host over a simulated
// box (the adapter fixture, both bus completion modes, virtual time) with the build's shipped
// microcode, streams opened as an application opens them (the format from the data-range
// intersection), and helpers for the state, data and wire steps. Timed waits under the
// virtual clock get a short real-time grace, so a bound passes only for a transfer that
// really stalled.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "functional/formats.h"
#include "platform/files.h"
#include "tests/bringup/adapter_fixture.h"
#include "tests/codec/codec_fixture.h"

namespace streams_test {

using adapter_test::DataRequest;
using adapter_test::Eventually;
using codec_test::Script;

inline constexpr ULONG CaptureBufferSize = 131072;  // the capture allocator's buffers
inline constexpr ULONG PlaybackBufferSize = 614400;
inline constexpr LONGLONG Second = 10000000;
inline constexpr ULONG WaitGraceMicroseconds = 250000;

class StreamTest : public adapter_test::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    SetDriversDirectory(VORSKA_DRIVERS_DIR);
    SetVirtualWaitGrace(WaitGraceMicroseconds);
    std::memcpy(savedRanges_, CaptureRanges, sizeof CaptureRanges);
  }
  void TearDown() override {
    for (HostStream* s : open_)
      if (s->IsOpen()) Host().CloseStream(s);
    open_.clear();
    AdapterTest::TearDown();
    SetVirtualWaitGrace(0);
    SetDriversDirectory("");
    std::memcpy(CaptureRanges, savedRanges_, sizeof CaptureRanges);
  }

  // Bring-up, stream information and initialization complete; empty trace afterwards.
  void Start(box::WorkingBoxConfig config = {}) {
    BringUp(std::move(config));
    // The stream suites follow the bytes, not the pictures: the counter pattern proves order
    // and count and costs no coding time.
    Box().SetStreamSource(box::StreamSourceKind::Pattern);
    ASSERT_EQ(Host().QueryStreamInfo(), STATUS_SUCCESS);
    ASSERT_EQ(Host().CompleteInitialization(), STATUS_SUCCESS);
    Box().ClearTrace();
    Mark();
  }

  // Opens `number` with the format the intersection gives for its first range (for the
  // capture stream: the range of the current capture mode).
  HostStream* Open(ULONG number) {
    const HW_STREAM_INFORMATION* info = Host().StreamInformation(number);
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return nullptr;
    ULONG index = 0;
    if (number == StreamNumberCapture)
      index = Device()->CaptureMode == CaptureModeMpeg1 ? CaptureRangeDeviceMpeg1 : CaptureRangeDeviceMpeg2;
    std::vector<UCHAR> range(info->StreamFormatsArray[index]->FormatSize);
    std::memcpy(range.data(), info->StreamFormatsArray[index], range.size());
    format_.assign(1024, 0);
    const RequestOutcome answer = Host().DataIntersection(
        number, reinterpret_cast<KSDATARANGE*>(range.data()), format_.data(), static_cast<ULONG>(format_.size()));
    EXPECT_EQ(answer.Status, STATUS_SUCCESS);
    HostStream* stream = nullptr;
    EXPECT_EQ(Host().OpenStream(number, reinterpret_cast<KSDATAFORMAT*>(format_.data()), &stream),
              STATUS_SUCCESS);
    if (stream != nullptr) open_.push_back(stream);
    return stream;
  }
  NTSTATUS Close(HostStream* stream) { return Host().CloseStream(stream); }

  RequestOutcome SetState(HostStream* stream, ULONG state) {
    return Host().StreamRequest(stream, SRB_SET_STREAM_STATE, [state](HW_STREAM_REQUEST_BLOCK& srb) {
      srb.CommandData.StreamState = static_cast<KSSTATE>(state);
    });
  }
  RequestOutcome GetState(HostStream* stream) {
    return Host().StreamRequest(stream, SRB_GET_STREAM_STATE);
  }
  RequestOutcome Control(HostStream* stream, SRB_COMMAND command) {
    return Host().StreamRequest(stream, command);
  }

  Script TracedSteps() { return codec_test::Steps(Box().Trace(markAt())); }
  // The steps since Mark() as one line, runs of a step written once with their count:
  // "ctl:02 chip:23 cmd:72*4 ...".
  std::string Steps() {
    std::string line;
    const Script steps = TracedSteps();
    for (size_t i = 0; i < steps.size();) {
      size_t n = 1;
      while (i + n < steps.size() && steps[i + n] == steps[i]) ++n;
      if (!line.empty()) line += ' ';
      line += steps[i];
      if (n > 1) line += "*" + std::to_string(n);
      i += n;
    }
    return line;
  }

  // Every data request so far completed exactly once.
  void ExpectAllComplete(const std::vector<DataRequest*>& requests) {
    for (DataRequest* r : requests) EXPECT_TRUE(r->Request->IsComplete());
  }

 private:
  size_t markAt() { return Box().TraceSize() - TracedCount(); }

  std::vector<HostStream*> open_;
  std::vector<UCHAR> format_;
  KS_DATARANGE_VIDEO savedRanges_[CaptureRangeCount];
};

}  // namespace streams_test
