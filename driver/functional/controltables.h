// The user's controls as tables: the picture controls (range, step, default, the registry value
// that keeps them and the DeviceContext field that holds them) and the audio settings' values.
// The settings store, the controls, the video input decoder and the property descriptions
// read them.
#pragma once

#include "functional/devicecontext.h"

// Registry values of the picture controls.
inline constexpr WCHAR RegBrightness[] = u"Brightness";
inline constexpr WCHAR RegContrast[] = u"Contrast";
inline constexpr WCHAR RegSaturation[] = u"Saturation";
inline constexpr WCHAR RegHue[] = u"Hue";
inline constexpr WCHAR RegSharpness[] = u"Sharpness";

enum class PictureControlId : ULONG { Brightness, Contrast, Saturation, Hue, Sharpness };

struct PictureControlEntry {
  PictureControlId Id;
  const WCHAR* ValueName;  // registry value
  ULONG DeviceContext::*Field;
  ULONG Minimum;  // range, inclusive
  ULONG Maximum;
  ULONG Step;
  ULONG Default;  // what the property description offers
  ULONG Start;    // the bring-up's value; sharpness has none until it is set
};

// clang-format off
inline constexpr PictureControlEntry PictureControls[] = {
    {PictureControlId::Brightness, RegBrightness, &DeviceContext::Brightness, 0, 255, 1, 128, 128},
    {PictureControlId::Contrast,   RegContrast,   &DeviceContext::Contrast,   0, 127, 1, 68,  68},
    {PictureControlId::Saturation, RegSaturation, &DeviceContext::Saturation, 0, 127, 1, 64,  64},
    {PictureControlId::Hue,        RegHue,        &DeviceContext::Hue,        0, 127, 1, 0,   0},
    {PictureControlId::Sharpness,  RegSharpness,  &DeviceContext::Sharpness,  1, 15,  1, 7,   0},
};
// clang-format on

constexpr const PictureControlEntry& PictureControlOf(PictureControlId id) {
  return PictureControls[static_cast<ULONG>(id)];
}

constexpr bool InPictureControlRange(const PictureControlEntry& control, ULONG value) {
  return value >= control.Minimum && value <= control.Maximum;
}

// Audio volume in dB, signed, inclusive, and the sampling frequencies in Hz.
inline constexpr LONG AudioVolumeMinimum = -50;
inline constexpr LONG AudioVolumeMaximum = 0;
inline constexpr LONG AudioVolumeStart = 0;
inline constexpr ULONG AudioVolumeStep = 1;
inline constexpr ULONG AudioSamplingFrequencies[] = {32000, 44100, 48000};
inline constexpr ULONG AudioSamplingFrequencyStart = 48000;
