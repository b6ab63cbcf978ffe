// Streams and data formats of the capture filter: the stream table with its data ranges, the
// crossbar's pin table, the capture resolution tables, the line-standard class of a video
// standard, and the device requests that describe, open, close and negotiate streams.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

// Line-standard classes as VideoStandardClass returns them: the bit of KS_AnalogVideo_NTSC_M
// stands for the 525-line family, the bit of KS_AnalogVideo_PAL_B for the 625-line family.
inline constexpr ULONG VideoStandardClass525 = 0x00000001;
inline constexpr ULONG VideoStandardClass625 = 0x00000010;

// Capture modes (DeviceContext CaptureMode).
inline constexpr ULONG CaptureModeMpeg2 = 0;
inline constexpr ULONG CaptureModeMpeg1 = 1;

// Line class of a KS_AnalogVideoStandard value: VideoStandardClass625 for exactly one of the
// single PAL (B, D, G, H, I, N) or SECAM bits, VideoStandardClass525 for anything else
// (0, PAL_M, PAL_60, PAL_N_COMBO, combinations of bits). Pure; never fails.
ULONG VideoStandardClass(ULONG videoStandard);

struct CaptureResolution {
  ULONG Width;
  ULONG Height;
};

// The capture resolutions allowed for a capture mode and the line class of a standard, in
// table order. A capture mode other than MPEG-2 or MPEG-1 gives an empty list.
struct CaptureResolutionList {
  const CaptureResolution* Entries;
  ULONG Count;
};
CaptureResolutionList CaptureResolutions(ULONG videoStandard, ULONG captureMode);

// True when width x height is a row of the resolution table for the capture mode and the
// standard's line class. Pure; never fails.
bool IsValidResolution(ULONG videoStandard, ULONG captureMode, ULONG width, ULONG height);
