// The capture modes: for MPEG-2 and MPEG-1 the bit rates per bus speed, the picture widths
// and heights, the resolution a mode starts from, and the encoder microcode per line class.
// One table that the bring-up, the settings store, the encoder, the format code and the
// property descriptions all read.
#pragma once

#include "functional/devicecontext.h"
#include "functional/formats.h"

// Bit rates are offered to applications in steps of this many bit/s.
inline constexpr ULONG BitRateStep = 1000;

// Bit rates in bit/s, bounds inclusive. Default is what a mode starts with; the encoder also
// puts it in place of a rate outside the bounds.
struct BitRateRange {
  ULONG Min;
  ULONG Max;
  ULONG Default;
};

// A picture width and the code the encoder's picture-width block carries for it.
struct CaptureWidth {
  ULONG Width;
  ULONG Code;
};

struct CaptureModeEntry {
  ULONG CaptureMode;
  BitRateRange FullSpeed;
  BitRateRange HighSpeed;
  bool VariableBitRate;         // the mode takes a variable rate with a peak, else a constant one
  bool StartPeakIsMax;          // PeakBitRate starts at MaxBitRate, else at 0
  ULONG StartVariableBitRate;   // VariableBitRateSupport to start with
  CaptureResolutionList Resolutions525;  // the capture resolutions, in table order
  CaptureResolutionList Resolutions625;
  const CaptureWidth* Widths;   // the encoder's widths and their codes
  ULONG WidthCount;
  CaptureWidth EncoderFallbackWidth;  // what the encoder sends for a width it does not list
  ULONG StartWidth;             // the width a mode starts with
  ULONG RepairWidth;            // the width a standard change falls back to
  ULONG Height525;              // the height of every resolution of a line class
  ULONG Height625;
  ULONG Microcode525;           // LoadedMicrocode image of the encoder per line class
  ULONG Microcode625;
};

namespace capture_mode_data {
inline constexpr CaptureResolution Mpeg2Line525[] = {{720, 480}, {704, 480}, {544, 480}, {480, 480}, {352, 480}};
inline constexpr CaptureResolution Mpeg2Line625[] = {{720, 576}, {704, 576}, {544, 576}, {480, 576}, {352, 576}};
inline constexpr CaptureResolution Mpeg1Line525[] = {{480, 240}, {352, 240}, {320, 240}};
inline constexpr CaptureResolution Mpeg1Line625[] = {{480, 288}, {352, 288}, {320, 288}};
inline constexpr CaptureWidth Mpeg2Widths[] = {{720, 0}, {704, 1}, {544, 3}, {480, 4}, {352, 7}};
inline constexpr CaptureWidth Mpeg1Widths[] = {{480, 0}, {352, 1}, {320, 2}};
}  // namespace capture_mode_data

// clang-format off
inline constexpr CaptureModeEntry CaptureModes[] = {
    {.CaptureMode = CaptureModeMpeg2,
     .FullSpeed = {1000000, 6000000, 4200000},
     .HighSpeed = {1000000, 8000000, 7000000},
     .VariableBitRate = true,
     .StartPeakIsMax = true,
     .StartVariableBitRate = 1,
     .Resolutions525 = {capture_mode_data::Mpeg2Line525, 5},
     .Resolutions625 = {capture_mode_data::Mpeg2Line625, 5},
     .Widths = capture_mode_data::Mpeg2Widths,
     .WidthCount = 5,
     .EncoderFallbackWidth = {720, 0},
     .StartWidth = 720,
     .RepairWidth = 720,
     .Height525 = 480,
     .Height625 = 576,
     .Microcode525 = LoadedMicrocodeMpeg2_525,
     .Microcode625 = LoadedMicrocodeMpeg2_625},
    {.CaptureMode = CaptureModeMpeg1,
     .FullSpeed = {1000000, 5000000, 1150000},
     .HighSpeed = {1000000, 5000000, 1150000},
     .VariableBitRate = false,
     .StartPeakIsMax = false,
     .StartVariableBitRate = 0,
     .Resolutions525 = {capture_mode_data::Mpeg1Line525, 3},
     .Resolutions625 = {capture_mode_data::Mpeg1Line625, 3},
     .Widths = capture_mode_data::Mpeg1Widths,
     .WidthCount = 3,
     .EncoderFallbackWidth = {352, 1},
     .StartWidth = 320,
     .RepairWidth = 480,
     .Height525 = 240,
     .Height625 = 288,
     .Microcode525 = LoadedMicrocodeMpeg1_525,
     .Microcode625 = LoadedMicrocodeMpeg1_625},
};
// clang-format on

// The entry of `captureMode`, or nullptr for a mode that is neither.
constexpr const CaptureModeEntry* FindCaptureMode(ULONG captureMode) {
  for (const CaptureModeEntry& entry : CaptureModes)
    if (entry.CaptureMode == captureMode) return &entry;
  return nullptr;
}

// The entry of `captureMode`; any mode but MPEG-1 reads as MPEG-2.
constexpr const CaptureModeEntry& CaptureModeOf(ULONG captureMode) {
  return captureMode == CaptureModeMpeg1 ? CaptureModes[1] : CaptureModes[0];
}

constexpr const BitRateRange& BitRatesOf(const CaptureModeEntry& mode, bool highSpeed) {
  return highSpeed ? mode.HighSpeed : mode.FullSpeed;
}

// The fields that follow from CaptureMode, VideoStandard and HighSpeedBus: the bit-rate
// bounds and start values and the start resolution (the 525-line height only for exactly
// NTSC-M). Touches nothing else.
void ApplyCaptureModeDefaults(DeviceContext* device);
