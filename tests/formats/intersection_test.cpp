// Format negotiation: which range a caller's range matches, the format built from it, the
// size-only answers and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/formats/bytes.h"
#include "tests/formats/streamfixture.h"

namespace {

using formats_test::BytesOf;
using formats_test::StreamFixture;

// A caller's range in a heap block of exactly its size, so a read past it is caught.
template <typename T>
std::vector<UCHAR> CallerRange(const T& range) {
  // Copying the object's bytes rather than its fields keeps the padding, which the driver's
  // comparison of ConfigCaps also covers.
  return BytesOf(&range, sizeof range);
}

// A test copies a range with CallerRange, passes it to Ask, then reads the answer through
// VideoFormat, SizeAnswer or BufferUntouched. All three look at buffer_, so they describe the
// latest Ask only.
class Intersection : public StreamFixture {
 protected:
  // Asks with a buffer of `size` bytes filled with 0xEE.
  IntersectResult Ask(ULONG streamNumber, std::vector<UCHAR>& range, ULONG size) {
    // The refill wipes the previous answer, so a byte that is no longer 0xEE was written by this
    // call.
    buffer_.assign(size, 0xEE);
    return Intersect(streamNumber, range.data(), buffer_.data(), size);
  }
  // Valid only after a successful Ask with at least kVideoFormatSize bytes. The reference points
  // into buffer_, so the next Ask overwrites or invalidates it.
  const KS_DATAFORMAT_VIDEOINFOHEADER& VideoFormat() const {
    return *reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(buffer_.data());
  }
  // Reads the first four bytes, so the last Ask must have passed a size of 4 or more.
  ULONG SizeAnswer() const {
    ULONG size = 0;
    std::memcpy(&size, buffer_.data(), sizeof size);
    return size;
  }
  // An empty buffer also counts as untouched, so after an Ask with size 0 only the status says
  // anything.
  bool BufferUntouched() const {
    for (UCHAR b : buffer_)
      if (b != 0xEE) return false;
    return true;
  }

  std::vector<UCHAR> buffer_;  // heap memory: aligned for any format
};

// 64 bytes of data format, 48 of video info ahead of the bitmap header and 40 of bitmap header
// make 152.
constexpr ULONG kVideoFormatSize = 64 + 48 + 40;

// Each stream with a caller's range it matches (as the ranges stand now) and the size of the
// format it answers.
struct StreamCase {
  ULONG Stream;
  // An owned copy, which stays as it was when a later answer rewrites the driver's range.
  std::vector<UCHAR> Range;
  ULONG Size;
};
// The capture row matches only while the device is in MPEG-2 capture mode. The playback row sends
// just the 64-byte header of its range but is answered with 80 bytes, so the size of the answer
// does not follow from the size of the question.
std::vector<StreamCase> EveryStream() {
  return {
      {StreamNumberCapture, CallerRange(CaptureRanges[CaptureRangeDeviceMpeg2]), kVideoFormatSize},
      {StreamNumberPlayback, CallerRange(PlaybackRange.DataFormat), 80},
      {StreamNumberAnalogVideo, CallerRange(AnalogVideoRange), 112},
  };
}

// One successful negotiation writes in two places: the caller's buffer receives the format, and
// the driver's own capture range receives the current resolution. The test checks both, and that
// neither write spills over into its neighbours.
TEST_F(Intersection, Pal625LineMpeg2GivesTheFrameTimeSampleSizeAndUpdatesTheRange) {
  Device()->VideoStandard = KS_AnalogVideo_PAL_B;
  Device()->HorzResolution = 544;
  Device()->VertResolution = 576;
  // Taken before Ask, because a successful answer changes the range in place and the expected
  // header below is built from the values before that.
  const KS_DATARANGE_VIDEO asShipped = CaptureRanges[CaptureRangeDeviceMpeg2];
  std::vector<UCHAR> range = CallerRange(asShipped);

  // 512 bytes leave room behind the 152-byte format, so that a write past its end would show in
  // the fill.
  const IntersectResult result = Ask(StreamNumberCapture, range, 512);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.Actual, kVideoFormatSize);

  const KS_DATAFORMAT_VIDEOINFOHEADER& format = VideoFormat();
  EXPECT_EQ(format.DataFormat.FormatSize, kVideoFormatSize);
  // 4200000 bit/s / 8 = 525000 bytes/s, and 525000 / 30 = 17500.
  EXPECT_EQ(format.DataFormat.SampleSize, 17500u);
  EXPECT_EQ(format.DataFormat.Flags, 0u);
  EXPECT_EQ(format.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_STREAM);
  EXPECT_EQ(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2);
  EXPECT_EQ(format.DataFormat.Specifier, KSDATAFORMAT_TYPE_VIDEO);
  // In units of 100 ns: 400000 is 40 ms, or 25 frames a second.
  EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, 400000);
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 17500u);
  // The rest of the header is the caller's, as sent.
  KS_VIDEOINFOHEADER expected = asShipped.VideoInfoHeader;
  // Only these two fields are computed. The rectangles and the bitmap's width and height come back
  // as the caller sent them, so the 544x576 set on the device does not appear in the returned
  // format.
  expected.AvgTimePerFrame = 400000;
  expected.bmiHeader.biSizeImage = 17500;
  EXPECT_EQ(std::memcmp(&format.VideoInfoHeader, &expected, sizeof expected), 0);
  // Nothing is written past the format.
  EXPECT_EQ(buffer_[kVideoFormatSize], 0xEE);

  // The matched range shows the current resolution; the other ranges are unchanged.
  const KS_VIDEOINFOHEADER& updated = CaptureRanges[CaptureRangeDeviceMpeg2].VideoInfoHeader;
  EXPECT_EQ(updated.rcSource.right, 544);
  EXPECT_EQ(updated.rcSource.bottom, 576);
  EXPECT_EQ(updated.rcTarget.right, 544);
  EXPECT_EQ(updated.rcTarget.bottom, 576);
  EXPECT_EQ(updated.bmiHeader.biWidth, 544);
  EXPECT_EQ(updated.bmiHeader.biHeight, 576);
  // The origin stays at 0; the update moves only the right and bottom edges.
  EXPECT_EQ(updated.rcSource.left, 0);
  EXPECT_EQ(CaptureRanges[CaptureRangeMpeg2Program].VideoInfoHeader.rcSource.right, 720);
}

// The two results are independent: the standard chooses the frame time, while the sample size is
// the bit rate / 8 / 30 for both frame times. At 1000000 bit/s and 25 frames a second it is still
// 125000 / 30 = 4166, not 125000 / 25 = 5000.
TEST_F(Intersection, FrameTimeFollowsTheLineClassAndSampleSizeTheBitRate) {
  struct Case {
    ULONG Standard;
    ULONG BitRate;
    LONGLONG FrameTime;
    ULONG SampleSize;
  };
  // 333667 is 33.3667 ms, about 29.97 frames a second. The last row sets two standard bits at
  // once: PAL_B alone gives 400000, but the combination gives 333667, so a mask of several
  // standards is not treated as the 25-frame class.
  static constexpr Case kCases[] = {
      {KS_AnalogVideo_NTSC_M, 4200000, 333667, 17500},
      {KS_AnalogVideo_PAL_M, 7000000, 333667, 29166},  // 875000 / 30, truncated
      {KS_AnalogVideo_SECAM_L1, 1000000, 400000, 4166},
      {KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_D, 8000000, 333667, 33333},
  };
  for (const Case& c : kCases) {
    Device()->VideoStandard = c.Standard;
    Device()->BitRate = c.BitRate;
    std::vector<UCHAR> range = CallerRange(CaptureRanges[CaptureRangeDeviceMpeg2]);
    // A failure must end the test here, because the checks below would read the 0xEE fill as a
    // format.
    ASSERT_EQ(Ask(StreamNumberCapture, range, kVideoFormatSize).Status, STATUS_SUCCESS);
    EXPECT_EQ(VideoFormat().VideoInfoHeader.AvgTimePerFrame, c.FrameTime) << c.Standard;
    EXPECT_EQ(VideoFormat().DataFormat.SampleSize, c.SampleSize) << c.BitRate;
    EXPECT_EQ(VideoFormat().VideoInfoHeader.bmiHeader.biSizeImage, c.SampleSize) << c.BitRate;
  }
}

// A range can be listed by the driver and still be refused: the device subtype has to agree with
// CaptureMode, and the payload and program ranges are refused in the modes tried here.
TEST_F(Intersection, OnlyThePrivateSubtypeOfTheCurrentCaptureModeIsNegotiated) {
  struct Case {
    ULONG Mode;
    ULONG Range;
    NTSTATUS Status;
  };
  static constexpr Case kCases[] = {
      {CaptureModeMpeg2, CaptureRangeDeviceMpeg1, STATUS_NO_MATCH},
      {CaptureModeMpeg2, CaptureRangeDeviceMpeg2, STATUS_SUCCESS},
      {CaptureModeMpeg2, CaptureRangeMpeg1Payload, STATUS_NO_MATCH},
      {CaptureModeMpeg2, CaptureRangeMpeg2Program, STATUS_NO_MATCH},
      {CaptureModeMpeg1, CaptureRangeDeviceMpeg1, STATUS_SUCCESS},
      {CaptureModeMpeg1, CaptureRangeDeviceMpeg2, STATUS_NO_MATCH},
      {CaptureModeMpeg1, CaptureRangeMpeg1Payload, STATUS_NO_MATCH},
  };
  for (const Case& c : kCases) {
    Device()->CaptureMode = c.Mode;
    std::vector<UCHAR> range = CallerRange(CaptureRanges[c.Range]);
    const IntersectResult result = Ask(StreamNumberCapture, range, 512);
    EXPECT_EQ(result.Status, c.Status) << "mode " << c.Mode << " range " << c.Range;
    // The buffer is 512 bytes, large enough for the format, so an untouched buffer shows that the
    // refusal came before any copying.
    if (result.Status != STATUS_SUCCESS) {
      EXPECT_TRUE(BufferUntouched());
    }
  }
}

// Each row alters a single field of a range that otherwise matches, so a row that is wrongly
// accepted points to the one comparison that was lost.
TEST_F(Intersection, RangesThatDifferInSizeOrCapsAreNoCandidates) {
  struct Case {
    const char* Name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*Change)(KS_DATARANGE_VIDEO&);
  };
  // Each change must really differ from the listed range. Flipping a bit does so for any value,
  // but the rows that assign a constant depend on the range holding something else:
  // bTemporalCompression has to be TRUE there for FALSE to be a change. On this little-endian
  // layout, 1 << 24 flips the highest and therefore last byte of MaxBitsPerSecond, which shows
  // that the comparison runs to the end of ConfigCaps.
  static constexpr Case kCases[] = {
      {"FormatSize one less", [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize -= 1; }},
      {"FormatSize one more", [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize += 1; }},
      {"major format", [](KS_DATARANGE_VIDEO& r) { r.DataRange.MajorFormat.Data1 ^= 1; }},
      {"specifier", [](KS_DATARANGE_VIDEO& r) { r.DataRange.Specifier.Data4[7] ^= 1; }},
      {"fixed-size samples", [](KS_DATARANGE_VIDEO& r) { r.bFixedSizeSamples = TRUE; }},
      {"temporal compression", [](KS_DATARANGE_VIDEO& r) { r.bTemporalCompression = FALSE; }},
      {"stream description flags", [](KS_DATARANGE_VIDEO& r) { r.StreamDescriptionFlags = 1; }},
      {"memory allocation flags", [](KS_DATARANGE_VIDEO& r) { r.MemoryAllocationFlags = 1; }},
      {"last byte of ConfigCaps", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MaxBitsPerSecond ^= 1 << 24; }},
      {"ConfigCaps standards", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.VideoStandard = 1; }},
      // A bitmap header the caller's range cannot hold: not read, not copied.
      {"bitmap header past the range", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 41; }},
      {"bitmap size that wraps", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFF00; }},
      {"bitmap header cut short", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0; }},
  };
  for (const Case& c : kCases) {
    KS_DATARANGE_VIDEO changed;
    // Assigning the struct need not carry its padding over. A row could then be refused for its
    // padding instead of for the field it changes, and the test would prove nothing.
    std::memcpy(&changed, &CaptureRanges[CaptureRangeDeviceMpeg2], sizeof changed);  // padding too
    c.Change(changed);
    std::vector<UCHAR> range = CallerRange(changed);
    // The buffer is big enough for the format, so its size cannot be the cause of a refusal.
    const IntersectResult result = Ask(StreamNumberCapture, range, 512);
    EXPECT_EQ(result.Status, STATUS_NO_MATCH) << c.Name;
    EXPECT_TRUE(BufferUntouched()) << c.Name;
  }
  // The fields outside the comparison do not matter.
  KS_DATARANGE_VIDEO other;
  std::memcpy(&other, &CaptureRanges[CaptureRangeDeviceMpeg2], sizeof other);
  // The sample size and the bit rate are not part of the match, so a caller may send any value in
  // them.
  other.DataRange.SampleSize = 99;
  other.VideoInfoHeader.dwBitRate = 1;
  std::vector<UCHAR> range = CallerRange(other);
  EXPECT_EQ(Ask(StreamNumberCapture, range, 512).Status, STATUS_SUCCESS);
}

// A buffer of exactly four bytes is a question about size: the answer is the format's length as a
// ULONG, and Actual is 4, not that length.
TEST_F(Intersection, SizeOnlyAnswersForEveryStream) {
  const std::vector<StreamCase> kCases = EveryStream();
  const KS_DATARANGE_VIDEO before = CaptureRanges[CaptureRangeDeviceMpeg2];
  // A width other than the listed 720 makes an unwanted update of the range visible in the
  // comparison at the end.
  Device()->HorzResolution = 352;
  // Copied by value because Ask takes the range by non-const reference and the table is const.
  for (StreamCase c : kCases) {
    const IntersectResult result = Ask(c.Stream, c.Range, sizeof(ULONG));
    EXPECT_EQ(result.Status, STATUS_SUCCESS) << c.Stream;
    EXPECT_EQ(result.Actual, 4u) << c.Stream;
    EXPECT_EQ(SizeAnswer(), c.Size) << c.Stream;
  }
  // Asking the size does not touch the ranges.
  EXPECT_EQ(std::memcmp(&CaptureRanges[CaptureRangeDeviceMpeg2], &before, sizeof before), 0);
}

// Four bytes is a valid question, so 3 and 5 test both of its neighbours, 0 the empty buffer and
// Size - 1 the last length that is too short. For capture these are 151, 0, 3 and 5.
TEST_F(Intersection, BufferTooSmallForEveryStream) {
  const std::vector<StreamCase> kCases = EveryStream();
  const KS_DATARANGE_VIDEO before = CaptureRanges[CaptureRangeDeviceMpeg2];
  Device()->HorzResolution = 352;
  for (StreamCase c : kCases) {
    for (ULONG size : {c.Size - 1, 0u, 3u, 5u}) {
      const IntersectResult result = Ask(c.Stream, c.Range, size);
      EXPECT_EQ(result.Status, STATUS_BUFFER_TOO_SMALL) << c.Stream << " size " << size;
      EXPECT_TRUE(BufferUntouched()) << c.Stream << " size " << size;
    }
    // The exact size is accepted, which puts the limit at Size itself.
    EXPECT_EQ(Ask(c.Stream, c.Range, c.Size).Status, STATUS_SUCCESS) << c.Stream;
    // Only a full capture answer writes the 352 width into the driver's range, so the bytes must
    // differ after the capture row and be equal after the other two.
    EXPECT_EQ(std::memcmp(&CaptureRanges[CaptureRangeDeviceMpeg2], &before, sizeof before) == 0,
              c.Stream != StreamNumberCapture);
    // Capture comes first in the table. Without this restore its update would still be there for
    // the playback and analog rows, and their comparison would fail.
    std::memcpy(&CaptureRanges[CaptureRangeDeviceMpeg2], &before, sizeof before);
  }
}

TEST_F(Intersection, PlaybackAndAnalogVideoAnswerTheDriversOwnRange) {
  std::vector<UCHAR> playback = CallerRange(PlaybackRange.DataFormat);
  // FormatSize and Flags take four bytes each, which puts SampleSize at offset 8.
  playback[8] = 0x55;  // the caller's SampleSize is not what comes back
  IntersectResult result = Ask(StreamNumberPlayback, playback, 100);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.Actual, 80u);
  PlaybackDataFormat expectedPlayback = PlaybackRange;
  // The answer is the driver's range with one field replaced: FormatSize gives the whole 80 bytes.
  expectedPlayback.DataFormat.FormatSize = 80;
  EXPECT_EQ(std::memcmp(buffer_.data(), &expectedPlayback, 80), 0);
  EXPECT_EQ(buffer_[80], 0xEE);

  std::vector<UCHAR> analog = CallerRange(AnalogVideoRange);
  result = Ask(StreamNumberAnalogVideo, analog, 112);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.Actual, 112u);
  // Unlike playback, the analog answer is the range byte for byte, with no field adjusted.
  EXPECT_EQ(std::memcmp(buffer_.data(), &AnalogVideoRange, 112), 0);
}

// The stream number is judged before the range: a number without a stream gives
// STATUS_NOT_IMPLEMENTED, while a known stream with a range that is not its own gives
// STATUS_NO_MATCH.
TEST_F(Intersection, UnknownStreamsAndRangesAreRefused) {
  std::vector<UCHAR> analog = CallerRange(AnalogVideoRange);
  EXPECT_EQ(Ask(3, analog, 112).Status, STATUS_NOT_IMPLEMENTED);
  // Read as a signed number this would be -1 and pass a simple upper limit check.
  EXPECT_EQ(Ask(0xFFFFFFFF, analog, 112).Status, STATUS_NOT_IMPLEMENTED);
  // A range of another stream, or one of nobody's.
  EXPECT_EQ(Ask(StreamNumberCapture, analog, 112).Status, STATUS_NO_MATCH);
  std::vector<UCHAR> capture = CallerRange(CaptureRanges[CaptureRangeDeviceMpeg2]);
  EXPECT_EQ(Ask(StreamNumberPlayback, capture, 512).Status, STATUS_NO_MATCH);
  KS_DATARANGE_ANALOGVIDEO foreign = AnalogVideoRange;
  // Everything else still equals the analog range, so the subtype alone causes the refusal.
  foreign.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM;
  std::vector<UCHAR> foreignRange = CallerRange(foreign);
  EXPECT_EQ(Ask(StreamNumberAnalogVideo, foreignRange, 112).Status, STATUS_NO_MATCH);
  // Covers the last request only, since each Ask fills the buffer again.
  EXPECT_TRUE(BufferUntouched());
}

}  // namespace
