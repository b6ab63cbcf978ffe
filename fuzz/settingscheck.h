// The bounds every setting the adapter holds must keep, whatever its driver key held and
// whatever property requests set: the fuzz targets' oracle, spelled out here from the
// settings' own checks rather than taken from the driver's tables.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>

#include "functional/devicecontext.h"
#include "fuzz/fuzzsupport.h"

namespace fuzzsupport {

inline bool OneOf(ULONG value, std::initializer_list<ULONG> allowed) {
  for (ULONG a : allowed)
    if (value == a) return true;
  return false;
}

inline bool Is625LineStandard(ULONG standard) {
  return OneOf(standard, {0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x1000, 0x2000, 0x4000, 0x8000,
                          0x10000, 0x20000, 0x40000, 0x80000});
}

inline bool ValidResolution(ULONG mode, bool lines625, ULONG width, ULONG height) {
  if (mode == 0) return height == (lines625 ? 576u : 480u) && OneOf(width, {720, 704, 544, 480, 352});
  return height == (lines625 ? 288u : 240u) && OneOf(width, {480, 352, 320});
}

// `loaded`: straight after the bring-up, when the bit rate lies within the derived bounds of
// the capture mode loaded. After property requests it lies within the ceiling of the capture
// mode set or the derived bounds of the one loaded (a quality set spans the latter, which
// follow the last load; the encoder start puts its default in place of a rate its mode does
// not take).
inline void CheckSettings(const DeviceContext& s, bool loaded) {
  Check(s.CaptureMode <= 1, "capture mode out of range");
  Check((s.VideoStandard & 0xFFFF7) == s.VideoStandard && s.VideoStandard != 0 &&
            (s.VideoStandard & (s.VideoStandard - 1)) == 0,
        "a video standard that is not one known standard: " + std::to_string(s.VideoStandard));
  if (loaded)
    Check(ValidResolution(s.CaptureMode, Is625LineStandard(s.VideoStandard), s.HorzResolution,
                          s.VertResolution),
          "a resolution the capture mode and standard do not have: " +
              std::to_string(s.HorzResolution) + "x" + std::to_string(s.VertResolution));
  Check(s.VideoInputIndex == 0 || s.VideoInputIndex == 1, "video input out of range");
  Check(s.Brightness <= 255 && s.Contrast <= 127 && s.Saturation <= 127 && s.Hue <= 127,
        "a picture control out of range");
  Check(s.Sharpness <= 15, "sharpness out of range");
  Check(s.AudioVolumeLevel >= -50 && s.AudioVolumeLevel <= 0, "volume out of range");
  Check(OneOf(s.AudioSamplingFrequency, {32000, 44100, 48000}), "sampling frequency out of range");
  const ULONG ceiling = s.CaptureMode == 1 ? 5000000 : s.HighSpeedBus ? 8000000 : 6000000;
  if (loaded)
    Check(s.BitRate >= s.MinBitRate && s.BitRate <= s.MaxBitRate, "bit rate out of range");
  else
    Check(s.BitRate >= 1000000 && s.BitRate <= std::max(ceiling, s.MaxBitRate),
          "bit rate out of range: " + std::to_string(s.BitRate));
  if (s.CaptureMode == 0)
    Check(s.PeakBitRate >= s.BitRate && s.PeakBitRate <= ceiling, "peak bit rate out of range");
  else
    Check(s.VariableBitRateSupport == 0, "variable bit rate in MPEG-1");
}

}  // namespace fuzzsupport
