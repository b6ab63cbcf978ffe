// Line-standard classes and the capture resolution tables.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "functional/formats.h"

namespace {

// Checks how a video standard and a capture mode select the allowed picture sizes. The standard is
// first reduced to a 525-line or 625-line class, and that class together with the mode picks one
// table of rows. The tests follow the same path: the class alone, then yes-or-no answers for
// single sizes, then the complete lists. A wrong class therefore shows up in all three, while a
// wrong row leaves the first test passing.
struct StandardCase {
  ULONG Standard;
  ULONG Class;
};

// The standard must equal one of the listed bits; containing one is not enough. 0x11 includes
// PAL_B (0x10) and still gives 525 lines, as do PAL_B with SECAM_B and the value with all bits
// set, so a plain mask test in VideoStandardClass would break these cases. No bit at all also
// gives 525.
TEST(VideoStandardClass, SinglePalAndSecamBitsAre625LinesEverythingElse525) {
  static constexpr StandardCase kCases[] = {
      {KS_AnalogVideo_PAL_B, VideoStandardClass625},   {KS_AnalogVideo_PAL_D, VideoStandardClass625},
      {KS_AnalogVideo_PAL_G, VideoStandardClass625},   {KS_AnalogVideo_PAL_H, VideoStandardClass625},
      {KS_AnalogVideo_PAL_I, VideoStandardClass625},   {KS_AnalogVideo_PAL_N, VideoStandardClass625},
      {KS_AnalogVideo_SECAM_B, VideoStandardClass625}, {KS_AnalogVideo_SECAM_D, VideoStandardClass625},
      {KS_AnalogVideo_SECAM_G, VideoStandardClass625}, {KS_AnalogVideo_SECAM_H, VideoStandardClass625},
      {KS_AnalogVideo_SECAM_K, VideoStandardClass625}, {KS_AnalogVideo_SECAM_K1, VideoStandardClass625},
      {KS_AnalogVideo_SECAM_L, VideoStandardClass625}, {KS_AnalogVideo_SECAM_L1, VideoStandardClass625},
      {KS_AnalogVideo_None, VideoStandardClass525},    {KS_AnalogVideo_NTSC_M, VideoStandardClass525},
      {KS_AnalogVideo_NTSC_M_J, VideoStandardClass525}, {KS_AnalogVideo_NTSC_433, VideoStandardClass525},
      {0x00000008, VideoStandardClass525},             {KS_AnalogVideo_PAL_M, VideoStandardClass525},
      {KS_AnalogVideo_PAL_60, VideoStandardClass525},  {KS_AnalogVideo_PAL_N_COMBO, VideoStandardClass525},
      {0x00000011, VideoStandardClass525},  // two bits, one of them PAL_B
      {KS_AnalogVideo_PAL_B | KS_AnalogVideo_SECAM_B, VideoStandardClass525},
      {0x00100010, VideoStandardClass525},  {0xFFFFFFFF, VideoStandardClass525},
  };
  for (const StandardCase& c : kCases)
    EXPECT_EQ(VideoStandardClass(c.Standard), c.Class) << std::hex << "standard 0x" << c.Standard;
  // The numeric values are pinned too, so renumbering the classes fails even if every mapping
  // above still holds.
  EXPECT_EQ(VideoStandardClass525, 1u);
  EXPECT_EQ(VideoStandardClass625, 16u);
}

struct ResolutionCase {
  ULONG Standard;
  ULONG Mode;
  ULONG Width;
  ULONG Height;
  bool Valid;
};

// Most rejected sizes are valid under another class or mode, which shows that both are taken into
// account: 720x480 is refused for PAL_B in MPEG-2 mode but accepted for 0x11, and 720x576 is
// refused for PAL_B once the mode is MPEG-1. 640x576 fails on its width alone, since the 625-line
// MPEG-2 list goes from 704 to 544.
TEST(IsValidResolution, AcceptsExactlyTheRowsOfTheModeAndLineClass) {
  static constexpr ResolutionCase kCases[] = {
      // MPEG-2, 625 lines
      {KS_AnalogVideo_PAL_B, CaptureModeMpeg2, 544, 576, true},
      {KS_AnalogVideo_SECAM_L1, CaptureModeMpeg2, 352, 576, true},
      {KS_AnalogVideo_PAL_B, CaptureModeMpeg2, 720, 480, false},
      {KS_AnalogVideo_PAL_B, CaptureModeMpeg2, 640, 576, false},
      // MPEG-2, 525 lines (PAL_M and combinations count as 525 lines)
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg2, 704, 480, true},
      {KS_AnalogVideo_PAL_M, CaptureModeMpeg2, 480, 480, true},
      {0x00000011, CaptureModeMpeg2, 720, 480, true},
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg2, 704, 576, false},
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg2, 320, 240, false},
      // MPEG-1
      {KS_AnalogVideo_PAL_B, CaptureModeMpeg1, 720, 576, false},
      {KS_AnalogVideo_PAL_B, CaptureModeMpeg1, 352, 288, true},
      {KS_AnalogVideo_PAL_B, CaptureModeMpeg1, 352, 240, false},
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg1, 320, 240, true},
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg1, 480, 480, false},
      // no other capture mode accepts anything
      {KS_AnalogVideo_NTSC_M, 2, 720, 480, false},
      {KS_AnalogVideo_PAL_B, 0xFFFFFFFF, 352, 288, false},
  };
  for (const ResolutionCase& c : kCases)
    EXPECT_EQ(IsValidResolution(c.Standard, c.Mode, c.Width, c.Height), c.Valid)
        << std::hex << "standard 0x" << c.Standard << std::dec << " mode " << c.Mode << " "
        << c.Width << "x" << c.Height;
}

// Order counts because the rows are compared as vectors. The widths depend on the mode only, and
// the line class sets the height: 480 or 576 in MPEG-2 mode, half of that, 240 or 288, in MPEG-1
// mode.
TEST(CaptureResolutions, ListsAreInTableOrder) {
  struct ListCase {
    ULONG Standard;
    ULONG Mode;
    std::vector<std::pair<ULONG, ULONG>> Rows;
  };
  const ListCase kCases[] = {
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg1, {{480, 240}, {352, 240}, {320, 240}}},
      {KS_AnalogVideo_PAL_I, CaptureModeMpeg1, {{480, 288}, {352, 288}, {320, 288}}},
      {KS_AnalogVideo_NTSC_M, CaptureModeMpeg2,
       {{720, 480}, {704, 480}, {544, 480}, {480, 480}, {352, 480}}},
      {KS_AnalogVideo_SECAM_B, CaptureModeMpeg2,
       {{720, 576}, {704, 576}, {544, 576}, {480, 576}, {352, 576}}},
      {KS_AnalogVideo_NTSC_M, 2, {}},
  };
  for (const ListCase& c : kCases) {
    const CaptureResolutionList list = CaptureResolutions(c.Standard, c.Mode);
    std::vector<std::pair<ULONG, ULONG>> rows;
    // Count bounds the read of Entries. For the unknown mode 2 it must be 0, so Entries is never
    // touched and the empty vector matches.
    for (ULONG i = 0; i < list.Count; ++i) rows.emplace_back(list.Entries[i].Width, list.Entries[i].Height);
    EXPECT_EQ(rows, c.Rows) << "standard " << c.Standard << " mode " << c.Mode;
  }
}

}  // namespace
