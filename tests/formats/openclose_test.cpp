// Stream open and close: instance rules, the capture stream's copy of its video header, the
// entries installed into the stream object, and what a close undoes.
#include <gtest/gtest.h>

#include "functional/adapter/dispatch.h"
#include "functional/adapter/streams.h"
#include "tests/formats/streamfixture.h"

namespace {

using formats_test::CaptureFormat;
using formats_test::PlaybackFormat;
using formats_test::StreamFixture;
using formats_test::StreamSlot;

// The tag under which the driver allocates its copy of the video header, so the live count for it
// tells whether a copy is held.
const ULONG kTag = MakePoolTag("VSKC");

// Each test gets a fresh fixture object, so a test may edit capture_ before opening without
// affecting the others.
class OpenClose : public StreamFixture {
 protected:
  // The new slot is recorded before the open is tried, so after a refusal slots_ holds a stream
  // that is not open. A caller that still needs the earlier one must put it back. The number must
  // be below StreamCount, as it indexes the array.
  NTSTATUS OpenNumber(ULONG streamNumber) {
    StreamSlot* slot = NewStream(streamNumber);
    slots_[streamNumber] = slot;
    return Open(slot, FormatFor(streamNumber));
  }
  // Returns pointers to the fixture's own formats, so edits made to them before the open are seen
  // by it. Numbers other than capture and playback get the analog video range.
  const void* FormatFor(ULONG streamNumber) {
    if (streamNumber == StreamNumberCapture) return &capture_;
    if (streamNumber == StreamNumberPlayback) return &playback_;
    return &AnalogVideoRange;
  }
  StreamSlot* slots_[StreamCount] = {};
  KS_DATAFORMAT_VIDEOINFOHEADER capture_ = CaptureFormat(CaptureRangeDeviceMpeg2);
  PlaybackDataFormat playback_ = PlaybackFormat();
};

// Capture and playback exclude each other and share MpegStreamsOpen, which therefore stays at 0 or
// 1. Analog video can be open beside either of them and does not count there, but like the others
// it allows one instance at a time.
TEST_F(OpenClose, InstanceRulesOverASequenceOfOpensAndCloses) {
  struct Step {
    bool OpenIt;  // false: close the last stream opened with that number
    ULONG Stream;
    NTSTATUS Status;
    ULONG MpegOpen;  // MpegStreamsOpen afterwards
  };
  // Steps count from 0. Step 2 refuses playback because capture is open, step 5 closes capture,
  // and step 6 then admits playback. Step 8 closes analog video while playback stays open, so the
  // MPEG count remains 1.
  static constexpr Step kSteps[] = {
      {true, StreamNumberCapture, STATUS_SUCCESS, 1},
      {true, StreamNumberAnalogVideo, STATUS_SUCCESS, 1},  // beside capture
      {true, StreamNumberPlayback, STATUS_INSTANCE_NOT_AVAILABLE, 1},
      {true, StreamNumberCapture, STATUS_INSTANCE_NOT_AVAILABLE, 1},
      {true, StreamNumberAnalogVideo, STATUS_INSTANCE_NOT_AVAILABLE, 1},
      {false, StreamNumberCapture, STATUS_SUCCESS, 0},
      {true, StreamNumberPlayback, STATUS_SUCCESS, 1},
      {true, StreamNumberCapture, STATUS_INSTANCE_NOT_AVAILABLE, 1},
      {false, StreamNumberAnalogVideo, STATUS_SUCCESS, 1},
      {false, StreamNumberPlayback, STATUS_SUCCESS, 0},
      {true, StreamNumberCapture, STATUS_SUCCESS, 1},
  };
  ULONG expectedCount[StreamCount] = {};
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    // Saved first, because OpenNumber replaces the entry even when the open is refused.
    StreamSlot* const previous = slots_[step.Stream];
    const NTSTATUS status = step.OpenIt ? OpenNumber(step.Stream) : Close(slots_[step.Stream]);
    EXPECT_EQ(status, step.Status);
    if (step.OpenIt && status == STATUS_SUCCESS) ++expectedCount[step.Stream];
    // Step 3 is a refused second capture open. Without this line step 5 would close that unopened
    // slot, which changes nothing, and the capture from step 0 would stay open.
    if (step.OpenIt && status != STATUS_SUCCESS) slots_[step.Stream] = previous;  // still open
    // The counter is unsigned, so the table may close a stream only after a successful open of it.
    if (!step.OpenIt) --expectedCount[step.Stream];
    EXPECT_EQ(Device()->MpegStreamsOpen, step.MpegOpen);
    for (ULONG n = 0; n < StreamCount; ++n) {
      EXPECT_EQ(Device()->StreamOpenCount[n], expectedCount[n]) << "stream " << n;
      // The pointer and the count must change together: a stream has a context in OpenStream
      // exactly while its count is 1.
      EXPECT_EQ(Device()->OpenStream[n] != nullptr, expectedCount[n] == 1) << "stream " << n;
    }
  }
}

// All the refusals run against the same device, and the state is checked after the last one, so
// anything left behind by any of them is caught.
TEST_F(OpenClose, RefusedOpensLeaveEverythingClosed) {
  KS_DATAFORMAT_VIDEOINFOHEADER wrongSubtype = capture_;
  wrongSubtype.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_NONE;
  // Copies only the 64-byte header, whose FormatSize then claims 63 bytes, one less than the
  // header needs.
  KSDATAFORMAT shortHeader = AnalogVideoRange.DataRange;
  shortHeader.FormatSize = sizeof(KSDATAFORMAT) - 1;
  // A capture format whose bitmap header would run past its end, or is cut short.
  KS_DATAFORMAT_VIDEOINFOHEADER longBitmap = capture_;
  // 41 bytes, one more than the format has left for the bitmap header.
  longBitmap.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER) + 1;
  KS_DATAFORMAT_VIDEOINFOHEADER hugeBitmap = capture_;
  // In 32-bit arithmetic, adding the 48 bytes in front of the bitmap header gives 0x20, a small
  // sum that a plain length comparison would accept.
  hugeBitmap.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFF0;
  KS_DATAFORMAT_VIDEOINFOHEADER shortBitmap = capture_;
  // 39 bytes, too short for the fixed part of a bitmap header.
  shortBitmap.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER) - 1;
  KS_DATAFORMAT_VIDEOINFOHEADER truncated = capture_;
  // Here biSize is still a correct 40, but the format ends one byte before the bitmap header does.
  truncated.DataFormat.FormatSize = sizeof truncated - 1;

  struct Case {
    const char* Name;
    ULONG Stream;
    const void* Format;
    NTSTATUS Status;
  };
  // Stream number 3 comes with a valid capture format, so only the number can be the reason for
  // that refusal.
  const Case kCases[] = {
      {"stream number 3", 3, &capture_, STATUS_INVALID_PARAMETER},
      {"capture format on the playback stream", StreamNumberPlayback, &capture_,
       STATUS_INVALID_PARAMETER},
      {"playback format on the capture stream", StreamNumberCapture, &playback_,
       STATUS_INVALID_PARAMETER},
      {"unknown subtype", StreamNumberCapture, &wrongSubtype, STATUS_INVALID_PARAMETER},
      {"format shorter than its header", StreamNumberAnalogVideo, &shortHeader,
       STATUS_INVALID_PARAMETER},
      {"bitmap header past the format", StreamNumberCapture, &longBitmap, STATUS_INVALID_PARAMETER},
      {"bitmap size that wraps", StreamNumberCapture, &hugeBitmap, STATUS_INVALID_PARAMETER},
      {"bitmap header cut short", StreamNumberCapture, &shortBitmap, STATUS_INVALID_PARAMETER},
      {"format cut inside the bitmap header", StreamNumberCapture, &truncated,
       STATUS_INVALID_PARAMETER},
  };
  const ULONG liveBefore = PoolLiveCount(kTag);
  for (const Case& c : kCases) {
    StreamSlot* slot = NewStream(c.Stream);
    EXPECT_EQ(Open(slot, c.Format), c.Status) << c.Name;
    // The entries are installed only by a successful open; a refused stream object keeps its null
    // handler.
    EXPECT_EQ(slot->Object.ReceiveControlPacket, nullptr) << c.Name;
  }
  EXPECT_EQ(PoolLiveCount(kTag), liveBefore);
  EXPECT_EQ(Device()->MpegStreamsOpen, 0u);
  for (ULONG n = 0; n < StreamCount; ++n) {
    EXPECT_EQ(Device()->StreamOpenCount[n], 0u);
    EXPECT_EQ(Device()->OpenStream[n], nullptr);
  }
}

// The copy's life is bounded by the open and the close: the live count for the tag rises by one at
// the open and is back at its old value after the close.
TEST_F(OpenClose, CaptureOpenKeepsAPoolCopyOfItsVideoHeaderUntilClose) {
  capture_.VideoInfoHeader.AvgTimePerFrame = 400000;
  StreamSlot* slot = NewStream(StreamNumberCapture);
  slot->Context.State = KSSTATE_RUN;  // whatever the extension held is cleared at open
  const ULONG liveBefore = PoolLiveCount(kTag);
  ASSERT_EQ(Open(slot, &capture_), STATUS_SUCCESS);

  StreamContext& stream = slot->Context;
  EXPECT_EQ(stream.Device, Device());
  EXPECT_EQ(stream.StreamObject, &slot->Object);
  EXPECT_EQ(stream.State, KSSTATE_STOP);
  EXPECT_EQ(stream.AvgTimePerFrame, 400000);
  ASSERT_NE(stream.VideoInfoHeader, nullptr);
  // A separate block, so the stream does not depend on the caller's format after the open.
  EXPECT_NE(stream.VideoInfoHeader, &capture_.VideoInfoHeader);
  EXPECT_EQ(std::memcmp(stream.VideoInfoHeader, &capture_.VideoInfoHeader, sizeof(KS_VIDEOINFOHEADER)), 0);
  EXPECT_EQ(PoolLiveCount(kTag), liveBefore + 1);
  EXPECT_EQ(Device()->OpenStream[StreamNumberCapture], &stream);

  // The template's entries and transfer fields are installed.
  const HW_STREAM_OBJECT& tmpl = StreamTable[StreamNumberCapture].Object;
  EXPECT_EQ(slot->Object.ReceiveDataPacket, tmpl.ReceiveDataPacket);
  EXPECT_EQ(slot->Object.ReceiveControlPacket, ReceiveStreamControlPacket);
  EXPECT_EQ(slot->Object.Pio, TRUE);
  EXPECT_EQ(slot->Object.Dma, FALSE);

  // Both fields get values that differ from a closed stream's, so that the close has something to
  // reset. MasterClock only needs to be non-null here.
  stream.State = KSSTATE_PAUSE;
  stream.MasterClock = &stream;
  EXPECT_EQ(Close(slot), STATUS_SUCCESS);
  EXPECT_EQ(stream.VideoInfoHeader, nullptr);
  EXPECT_EQ(stream.MasterClock, nullptr);
  EXPECT_EQ(stream.State, KSSTATE_STOP);
  EXPECT_EQ(PoolLiveCount(kTag), liveBefore);
  // Requests can no longer find the closed stream's context through the device.
  EXPECT_EQ(Device()->OpenStream[StreamNumberCapture], nullptr);
}

// The playback and analog opens must succeed without any allocation under the header's tag.
TEST_F(OpenClose, OnlyTheCaptureStreamKeepsAHeaderAndAZeroFrameTimeIsNotTaken) {
  capture_.VideoInfoHeader.AvgTimePerFrame = 0;
  StreamSlot* capture = NewStream(StreamNumberCapture);
  ASSERT_EQ(Open(capture, &capture_), STATUS_SUCCESS);
  EXPECT_EQ(capture->Context.AvgTimePerFrame, 0);
  // Needed before the loop: with capture still open, the playback open would be refused.
  ASSERT_EQ(Close(capture), STATUS_SUCCESS);

  for (ULONG n : {StreamNumberPlayback, StreamNumberAnalogVideo}) {
    StreamSlot* slot = NewStream(n);
    const ULONG liveBefore = PoolLiveCount(kTag);
    ASSERT_EQ(Open(slot, FormatFor(n)), STATUS_SUCCESS) << n;
    EXPECT_EQ(slot->Context.VideoInfoHeader, nullptr) << n;
    EXPECT_EQ(PoolLiveCount(kTag), liveBefore) << n;
    EXPECT_EQ(Close(slot), STATUS_SUCCESS);
  }
}

TEST_F(OpenClose, NoMemoryForTheVideoHeaderLeavesTheStreamClosed) {
  StreamSlot* slot = NewStream(StreamNumberCapture);
  // Armed before the open, so that the allocation of the header copy is the one that fails.
  PoolFailAllocation(1, kTag);
  EXPECT_EQ(Open(slot, &capture_), STATUS_INSUFFICIENT_RESOURCES);
  // The failed open must leave no count behind. A leftover in MpegStreamsOpen would make the retry
  // below fail with STATUS_INSTANCE_NOT_AVAILABLE although nothing is open.
  EXPECT_EQ(Device()->StreamOpenCount[StreamNumberCapture], 0u);
  EXPECT_EQ(Device()->MpegStreamsOpen, 0u);
  EXPECT_EQ(Device()->OpenStream[StreamNumberCapture], nullptr);
  // The next attempt, with memory, opens.
  EXPECT_EQ(Open(NewStream(StreamNumberCapture), &capture_), STATUS_SUCCESS);
}

// A close goes by the stream's own context, not by its number: both slots are capture streams, but
// only the one registered in OpenStream may lower the counts. The stranger's close still reports
// success.
TEST_F(OpenClose, CloseOfAStreamThatIsNotOpenChangesNothing) {
  ASSERT_EQ(OpenNumber(StreamNumberCapture), STATUS_SUCCESS);
  StreamSlot* stranger = NewStream(StreamNumberCapture);  // never opened
  EXPECT_EQ(Close(stranger), STATUS_SUCCESS);
  EXPECT_EQ(Device()->StreamOpenCount[StreamNumberCapture], 1u);
  EXPECT_EQ(Device()->MpegStreamsOpen, 1u);
  EXPECT_EQ(Device()->OpenStream[StreamNumberCapture], &slots_[StreamNumberCapture]->Context);
  // The genuine stream can still be closed after the stranger's attempt.
  EXPECT_EQ(Close(slots_[StreamNumberCapture]), STATUS_SUCCESS);
}

struct VerifyCase {
  const char* Name;
  ULONG Stream;
  // May be null; one row tests that.
  const void* Format;
  bool Valid;
};

// Verification is looser than negotiation: it accepts the payload capture format, which
// negotiation refuses, and does not compare FormatSize with the size of the range.
TEST_F(OpenClose, VerifyFormatMatchesTheGuidsOfTheStreamsRangesNotTheirSizes) {
  const KS_DATAFORMAT_VIDEOINFOHEADER payload = CaptureFormat(CaptureRangeMpeg1Payload);
  // Holds just the header part, so this row and the 80-byte one show that both lengths of a
  // playback format pass.
  KSDATAFORMAT playbackHeaderOnly = PlaybackRange.DataFormat;  // 64 bytes, as the range
  KS_DATARANGE_ANALOGVIDEO analogWrongSpecifier = AnalogVideoRange;
  // Major format and subtype still match, so the specifier must be compared as well.
  analogWrongSpecifier.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  KS_DATARANGE_ANALOGVIDEO analogOddSize = AnalogVideoRange;
  // The range itself is 112 bytes; only the size it states is changed.
  analogOddSize.DataRange.FormatSize = 64;
  const VerifyCase kCases[] = {
      {"capture format", StreamNumberCapture, &capture_, true},
      {"payload capture format", StreamNumberCapture, &payload, true},
      {"playback, 80 bytes", StreamNumberPlayback, &playback_, true},
      {"playback, 64 bytes", StreamNumberPlayback, &playbackHeaderOnly, true},
      {"analog video", StreamNumberAnalogVideo, &AnalogVideoRange, true},
      {"analog video, other size", StreamNumberAnalogVideo, &analogOddSize, true},
      {"analog video on capture", StreamNumberCapture, &AnalogVideoRange, false},
      {"analog video, wrong specifier", StreamNumberAnalogVideo, &analogWrongSpecifier, false},
      {"stream 3", 3, &AnalogVideoRange, false},
      {"no format", StreamNumberAnalogVideo, nullptr, false},
  };
  // The null row must come back false without the format being read.
  for (const VerifyCase& c : kCases)
    EXPECT_EQ(VerifyFormat(static_cast<const KSDATAFORMAT*>(c.Format), c.Stream), c.Valid) << c.Name;
}

}  // namespace
