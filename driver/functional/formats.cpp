// Stream table, data ranges, crossbar pins and capture resolutions of the capture filter, and
// the device requests that describe, open, close and negotiate its streams.
#include "functional/formats.h"

namespace {

// The single standard bits of the 625-line family: PAL B, D, G, H, I, N and SECAM B, D, G, H,
// K, K1, L, L1. PAL_M, PAL_60 and PAL_N_COMBO are 525-line or 60 Hz variants and stay out.
constexpr ULONG kLine625Standards[] = {
    0x00000010, 0x00000020, 0x00000040, 0x00000080, 0x00000100, 0x00000400,
    0x00001000, 0x00002000, 0x00004000, 0x00008000, 0x00010000, 0x00020000,
    0x00040000, 0x00080000,
};

constexpr CaptureResolution kMpeg1Line525[] = {{480, 240}, {352, 240}, {320, 240}};
constexpr CaptureResolution kMpeg1Line625[] = {{480, 288}, {352, 288}, {320, 288}};
constexpr CaptureResolution kMpeg2Line525[] = {
    {720, 480}, {704, 480}, {544, 480}, {480, 480}, {352, 480}};
constexpr CaptureResolution kMpeg2Line625[] = {
    {720, 576}, {704, 576}, {544, 576}, {480, 576}, {352, 576}};

template <ULONG N>
constexpr CaptureResolutionList ListOf(const CaptureResolution (&table)[N]) {
  return {table, N};
}

}  // namespace

ULONG VideoStandardClass(ULONG videoStandard) {
  for (ULONG standard : kLine625Standards)
    if (videoStandard == standard) return VideoStandardClass625;
  return VideoStandardClass525;
}

CaptureResolutionList CaptureResolutions(ULONG videoStandard, ULONG captureMode) {
  const bool line625 = VideoStandardClass(videoStandard) == VideoStandardClass625;
  if (captureMode == CaptureModeMpeg2) return line625 ? ListOf(kMpeg2Line625) : ListOf(kMpeg2Line525);
  if (captureMode == CaptureModeMpeg1) return line625 ? ListOf(kMpeg1Line625) : ListOf(kMpeg1Line525);
  return {nullptr, 0};
}

bool IsValidResolution(ULONG videoStandard, ULONG captureMode, ULONG width, ULONG height) {
  const CaptureResolutionList list = CaptureResolutions(videoStandard, captureMode);
  for (ULONG i = 0; i < list.Count; ++i)
    if (list.Entries[i].Width == width && list.Entries[i].Height == height) return true;
  return false;
}
