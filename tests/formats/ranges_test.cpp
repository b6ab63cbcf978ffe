// The data ranges of the three streams and the crossbar pin table, checked byte for byte
// against images written from the published values.
#include <gtest/gtest.h>

#include "functional/formats.h"
#include "tests/formats/bytes.h"

namespace {

using formats_test::ByteDiff;
using formats_test::ByteImage;
using formats_test::BytesOf;

// Writes the bytes expected for each range at literal offsets and compares them with the driver's
// tables as they lie in memory, so a shifted field, a changed value or non-zero padding fails. The
// capture ranges share one builder fed from a case table; the playback and analog video ranges are
// written out in their own tests. Crossbar pins are compared field by field and their mediums as
// bytes. The capture ranges must still hold their shipped values here, because an intersection
// writes the current resolution into them.
constexpr const char* kTypeStream = "{E436EB83-524F-11CE-9F53-0020AF0BA770}";
constexpr const char* kTypeVideo = "{73646976-0000-0010-8000-00AA00389B71}";
constexpr const char* kSpecifierVideoInfo = "{05589F80-C356-11CE-BF01-00AA0055595A}";

struct CaptureRangeCase {
  const char* SubFormat;
  long Width, Height, MinWidth, MinHeight, MaxBits, BitRate, XPels;
};

// The four capture ranges in table order.
constexpr CaptureRangeCase kCaptureCases[CaptureRangeCount] = {
    {"{A0ED4E6E-14F1-4CF8-BF7A-2AB83923473A}", 352, 288, 160, 112, 5000000, 1150000, 4791},
    {"{E5782BD0-D942-400D-A1EA-5CDFC0CC3EA2}", 720, 576, 320, 480, 8000000, 4200000, 17500},
    {"{E436EB81-524F-11CE-9F53-0020AF0BA770}", 352, 288, 160, 112, 5000000, 1150000, 4791},
    {"{E06D8022-DB46-11CF-B4D1-00805F6CBBEA}", 720, 576, 320, 480, 8000000, 4200000, 17500},
};

// Offsets that are not written are expected to be zero, among them the left and top edges of both
// rectangles and the four padding bytes at 180 that align the 64-bit intervals.
std::vector<UCHAR> ExpectedCaptureRange(const CaptureRangeCase& c) {
  ByteImage image(296);
  image.U32(0, 296).Guid(16, kTypeStream).Guid(32, c.SubFormat).Guid(48, kTypeVideo);
  image.U32(64, 0).U32(68, 1);  // bFixedSizeSamples, bTemporalCompression
  // ConfigCaps
  image.Guid(80, kSpecifierVideoInfo).U32(96, 0x000FF7F7);
  image.U32(100, c.Width).U32(104, c.Height);         // InputSize
  image.U32(108, c.MinWidth).U32(112, c.MinHeight);   // MinCroppingSize
  image.U32(116, c.Width).U32(120, c.Height);         // MaxCroppingSize
  image.U32(124, 1).U32(128, 1).U32(132, 1).U32(136, 1);  // crop granularity and alignment
  image.U32(140, c.MinWidth).U32(144, c.MinHeight);   // MinOutputSize
  image.U32(148, c.Width).U32(152, c.Height);         // MaxOutputSize
  image.U32(156, 1).U32(160, 1);                      // output granularity; taps stay 0
  // Intervals count 100 ns units: 333667 is 33.3667 ms, about 29.97 frames per second, and 400000
  // is 40 ms, or 25 frames per second.
  image.U64(184, 333667).U64(192, 400000);            // frame intervals
  image.U32(200, 1000000).U32(204, c.MaxBits);
  // VideoInfoHeader
  image.U32(216, c.Width).U32(220, c.Height);  // rcSource
  image.U32(232, c.Width).U32(236, c.Height);  // rcTarget
  image.U32(240, c.BitRate).U64(248, 333667);
  // The bitmap header starts at 256 and gives its own size as 40, so it ends at 296, the end of
  // the range.
  image.U32(256, 40).U32(260, c.Width).U32(264, c.Height).U16(268, 1).U16(270, 0);
  image.U32(272, 16).U32(276, 3).U32(280, c.XPels);
  return image.Bytes();
}

TEST(DataRanges, CaptureRangesAreByteExact) {
  for (ULONG i = 0; i < CaptureRangeCount; ++i) {
    const std::vector<UCHAR> expected = ExpectedCaptureRange(kCaptureCases[i]);
    const std::vector<UCHAR> actual = BytesOf(&CaptureRanges[i], sizeof CaptureRanges[i]);
    EXPECT_EQ(actual, expected) << "capture range " << i << "\n" << ByteDiff(expected, actual);
  }
}

// FormatSize stays 64 although the object has 80 bytes, so the block at 64 to 79 is not counted in
// it. A format used to open the stream carries the full 80 instead, as PlaybackFormat() in the
// fixture sets it.
TEST(DataRanges, PlaybackRangeCarriesItsBlockBehindA64ByteHeader) {
  ByteImage image(80);
  image.U32(0, 64)
      .Guid(16, kTypeStream)
      .Guid(32, "{BCF38D7A-0593-4528-99CD-978466C3D9E5}")
      .Guid(48, "{491534F7-7436-4711-9986-839CEBF7D500}")
      .U8(64, 0)
      .U32(68, 1);
  const std::vector<UCHAR> actual = BytesOf(&PlaybackRange, sizeof PlaybackRange);
  EXPECT_EQ(actual, image.Bytes()) << ByteDiff(image.Bytes(), actual);
}

// Unlike the playback range, FormatSize covers the whole object here. The last eight bytes, from
// 104, must be zero.
TEST(DataRanges, AnalogVideoRangeIsByteExact) {
  ByteImage image(112);
  image.U32(0, 112)
      .U32(8, 16)  // SampleSize: one KS_TVTUNER_CHANGE_INFO
      .Guid(16, "{0482DDE1-7817-11CF-8A03-00AA006ECB65}")
      .Guid(32, "{E436EB8E-524F-11CE-9F53-0020AF0BA770}")
      .Guid(48, "{0482DDE0-7817-11CF-8A03-00AA006ECB65}")
      .U32(72, 720).U32(76, 480)  // rcSource
      .U32(88, 720).U32(92, 480)  // rcTarget
      .U32(96, 720).U32(100, 480);
  const std::vector<UCHAR> actual = BytesOf(&AnalogVideoRange, sizeof AnalogVideoRange);
  EXPECT_EQ(actual, image.Bytes()) << ByteDiff(image.Bytes(), actual);
}

// Pins are grouped by direction, so their mediums do not follow the medium table's order: the
// inputs use E0, E1 and E3, the outputs E2 and E4.
TEST(CrossbarPinTable, PinsAndMediums) {
  struct PinCase {
    const CrossbarPin* Pin;
    ULONG PinType;
    ULONG Related;
    const char* Medium;
  };
  const PinCase kCases[] = {
      {&CrossbarPinTable.Inputs[0], 2, 2, "{6B1F27E0-122B-11D1-905F-0000C0CC16BA}"},
      {&CrossbarPinTable.Inputs[1], 3, 2, "{6B1F27E1-122B-11D1-905F-0000C0CC16BA}"},
      {&CrossbarPinTable.Inputs[2], 0x1001, 2, "{6B1F27E3-122B-11D1-905F-0000C0CC16BA}"},
      {&CrossbarPinTable.Outputs[0], 12, 1, "{6B1F27E2-122B-11D1-905F-0000C0CC16BA}"},
      {&CrossbarPinTable.Outputs[1], 0x1009, 0, "{6B1F27E4-122B-11D1-905F-0000C0CC16BA}"},
  };
  for (const PinCase& c : kCases) {
    EXPECT_EQ(c.Pin->PinType, c.PinType);
    EXPECT_EQ(c.Pin->RelatedPinIndex, c.Related);
    ByteImage medium(24);
    medium.Guid(0, c.Medium);  // Id and Flags 0
    EXPECT_EQ(BytesOf(c.Pin->Medium, sizeof *c.Pin->Medium), medium.Bytes()) << c.Medium;
  }
  // The registration order of the crossbar's mediums is E0..E4, the analog video stream's is E2.
  for (ULONG i = 0; i < CrossbarPinCount; ++i) EXPECT_EQ(CrossbarMediums[i].Set.Data1, 0x6B1F27E0u + i);
  // Addresses are compared here, not contents: the output has to point into CrossbarMediums
  // itself, and an equal copy elsewhere would fail.
  EXPECT_EQ(&CrossbarMediums[CrossbarMediumVideoDecoderOut], CrossbarPinTable.Outputs[0].Medium);
}

}  // namespace
