// Data formats of the capture filter: the data ranges of its three streams, the playback block
// that travels with every playback format, the crossbar's pin table and mediums, the capture
// resolution lists, the line-standard class of a video standard, and the format check of a
// stream open.
#pragma once

#include "platform/ks.h"
#include "platform/ntstatus.h"
#include "platform/streamclass.h"
#include "platform/types.h"

// ---- stream numbers --------------------------------------------------------------------------
inline constexpr ULONG StreamNumberCapture = 0;      // MPEG capture, out of the box's encoder
inline constexpr ULONG StreamNumberPlayback = 1;     // MPEG playback, into the box's decoder
inline constexpr ULONG StreamNumberAnalogVideo = 2;  // analog video in, joins the crossbar
inline constexpr ULONG StreamCount = 3;

// ---- line standards and capture modes ------------------------------------------------------
// Line-standard classes as VideoStandardClass returns them: the bit of KS_AnalogVideo_NTSC_M
// stands for the 525-line family, the bit of KS_AnalogVideo_PAL_B for the 625-line family.
inline constexpr ULONG VideoStandardClass525 = KS_AnalogVideo_NTSC_M;
inline constexpr ULONG VideoStandardClass625 = KS_AnalogVideo_PAL_B;

// Capture modes (DeviceContext CaptureMode).
inline constexpr ULONG CaptureModeMpeg2 = 0;
inline constexpr ULONG CaptureModeMpeg1 = 1;

// Line class of a KS_AnalogVideoStandard value: VideoStandardClass625 for exactly one of the
// single PAL (B, D, G, H, I, N) or SECAM bits, VideoStandardClass525 for anything else
// (0, PAL_M, PAL_60, PAL_N_COMBO, combinations of bits). Pure; never fails.
ULONG VideoStandardClass(ULONG videoStandard);
inline bool IsLine625(ULONG videoStandard) { return VideoStandardClass(videoStandard) == VideoStandardClass625; }

// Every line standard the box captures and its decoder takes: NTSC_M to SECAM_L1 but bit 0x8
// (no standard) and PAL_60. The capture ranges and the decoder's capabilities publish it.
inline constexpr ULONG SupportedVideoStandards =
    KS_AnalogVideo_NTSC_M | KS_AnalogVideo_NTSC_M_J | KS_AnalogVideo_NTSC_433 |
    KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_D | KS_AnalogVideo_PAL_G | KS_AnalogVideo_PAL_H |
    KS_AnalogVideo_PAL_I | KS_AnalogVideo_PAL_M | KS_AnalogVideo_PAL_N | KS_AnalogVideo_SECAM_B |
    KS_AnalogVideo_SECAM_D | KS_AnalogVideo_SECAM_G | KS_AnalogVideo_SECAM_H |
    KS_AnalogVideo_SECAM_K | KS_AnalogVideo_SECAM_K1 | KS_AnalogVideo_SECAM_L |
    KS_AnalogVideo_SECAM_L1;
static_assert(SupportedVideoStandards == 0x000FF7F7);
// One of them: a single bit of SupportedVideoStandards.
constexpr bool IsSupportedVideoStandard(ULONG standard) {
  return standard != 0 && (standard & (standard - 1)) == 0 && (standard & SupportedVideoStandards) != 0;
}

// Standard families by KS_AnalogVideoStandard bits.
inline constexpr ULONG PalFamilyStandards = 0x00000FF0;
inline constexpr ULONG SecamFamilyStandards = 0x000FF000;

// ---- capture resolutions -------------------------------------------------------------------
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

// ---- capture stream (stream 0) ---------------------------------------------------------------
inline constexpr ULONG CaptureRangeCount = 4;
inline constexpr ULONG CaptureRangeDeviceMpeg1 = 0;   // KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1
inline constexpr ULONG CaptureRangeDeviceMpeg2 = 1;   // KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2
inline constexpr ULONG CaptureRangeMpeg1Payload = 2;  // KSDATAFORMAT_SUBTYPE_MPEG1Payload
inline constexpr ULONG CaptureRangeMpeg2Program = 3;  // KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM

// Frame times of the two line families, in 100 ns units.
inline constexpr REFERENCE_TIME FrameTime525 = 333667;
inline constexpr REFERENCE_TIME FrameTime625 = 400000;

// The four capture ranges in table order. Writable: a successful intersection stores the
// current resolution into the range it matched, so later enumerations show it. Written only
// under the device request queue.
extern KS_DATARANGE_VIDEO CaptureRanges[CaptureRangeCount];

// ---- playback stream (stream 1) --------------------------------------------------------------
// The 16 bytes behind the 64-byte format header of every playback format.
struct PlaybackFormatBlock {
  UCHAR LineStandard;  // PlaybackLineStandard525, or anything else for the 625-line family
  UCHAR Reserved[3];
  ULONG Carried0;  // carried with the format, never read by the driver
  ULONG Carried1;
  ULONG Carried2;
};
static_assert(sizeof(PlaybackFormatBlock) == 16);
static_assert(offsetof(PlaybackFormatBlock, Carried0) == 4);

inline constexpr UCHAR PlaybackLineStandard525 = 1;

// A playback format: header and playback block, 80 bytes. The playback range is laid out the
// same way, although its own FormatSize says 64.
struct PlaybackDataFormat {
  KSDATAFORMAT DataFormat;
  PlaybackFormatBlock Block;
};
static_assert(offsetof(PlaybackDataFormat, Block) == 64);
static_assert(sizeof(PlaybackDataFormat) == 80);

extern const PlaybackDataFormat PlaybackRange;

// ---- analog video stream (stream 2) ----------------------------------------------------------
extern const KS_DATARANGE_ANALOGVIDEO AnalogVideoRange;

// ---- the ranges of each stream ----------------------------------------------------------------
// Every range a stream offers, in the order its stream information lists them.
inline constexpr const KSDATAFORMAT* CaptureFormats[CaptureRangeCount] = {
    &CaptureRanges[CaptureRangeDeviceMpeg1].DataRange,
    &CaptureRanges[CaptureRangeDeviceMpeg2].DataRange,
    &CaptureRanges[CaptureRangeMpeg1Payload].DataRange,
    &CaptureRanges[CaptureRangeMpeg2Program].DataRange,
};
inline constexpr const KSDATAFORMAT* PlaybackFormats[] = {&PlaybackRange.DataFormat};
inline constexpr const KSDATAFORMAT* AnalogVideoFormats[] = {&AnalogVideoRange.DataRange};

struct StreamRangeList {
  const KSDATAFORMAT* const* Ranges;
  ULONG Count;
};
inline constexpr StreamRangeList StreamRanges[StreamCount] = {
    {CaptureFormats, CaptureRangeCount},
    {PlaybackFormats, 1},
    {AnalogVideoFormats, 1},
};

// ---- crossbar ----------------------------------------------------------------------------------
inline constexpr ULONG CrossbarInputCount = 3;
inline constexpr ULONG CrossbarOutputCount = 2;
inline constexpr ULONG CrossbarInputComposite = 0;
inline constexpr ULONG CrossbarInputSVideo = 1;
inline constexpr ULONG CrossbarInputAudioLine = 2;
inline constexpr ULONG CrossbarOutputVideoDecoder = 0;
inline constexpr ULONG CrossbarOutputAudioDecoder = 1;

// The crossbar filter's five private mediums in its pin order: composite in, S-Video in,
// video decoder out (also the analog video stream's medium), line audio in, audio decoder out.
inline constexpr ULONG CrossbarPinCount = CrossbarInputCount + CrossbarOutputCount;
// clang-format off
inline constexpr KSPIN_MEDIUM CrossbarMediums[CrossbarPinCount] = {
    {{0x6B1F27E0, 0x122B, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}}, 0, 0},
    {{0x6B1F27E1, 0x122B, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}}, 0, 0},
    {{0x6B1F27E2, 0x122B, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}}, 0, 0},
    {{0x6B1F27E3, 0x122B, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}}, 0, 0},
    {{0x6B1F27E4, 0x122B, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}}, 0, 0},
};
// clang-format on
inline constexpr ULONG CrossbarMediumVideoDecoderOut = 2;  // index into CrossbarMediums

struct CrossbarPin {
  ULONG PinType;  // KS_PhysConn_* connector type
  ULONG RelatedPinIndex;
  const KSPIN_MEDIUM* Medium;
};

struct CrossbarPins {
  CrossbarPin Inputs[CrossbarInputCount];
  CrossbarPin Outputs[CrossbarOutputCount];
};

inline constexpr CrossbarPins CrossbarPinTable = {
    .Inputs = {{KS_PhysConn_Video_Composite, 2, &CrossbarMediums[0]},
               {KS_PhysConn_Video_SVideo, 2, &CrossbarMediums[1]},
               {KS_PhysConn_Audio_Line, 2, &CrossbarMediums[3]}},
    .Outputs = {{KS_PhysConn_Video_VideoDecoder, 1, &CrossbarMediums[2]},
                {KS_PhysConn_Audio_AudioDecoder, 0, &CrossbarMediums[4]}},
};

// The routes the crossbar can make: video decoder out from composite or S-Video, audio
// decoder out from line audio or from no input at all (CrossbarNoInput).
inline constexpr ULONG CrossbarNoInput = 0xFFFFFFFF;
struct CrossbarRoute {
  ULONG Output;
  ULONG Input;
};
inline constexpr CrossbarRoute CrossbarRoutes[] = {
    {CrossbarOutputVideoDecoder, CrossbarInputComposite},
    {CrossbarOutputVideoDecoder, CrossbarInputSVideo},
    {CrossbarOutputAudioDecoder, CrossbarInputAudioLine},
    {CrossbarOutputAudioDecoder, CrossbarNoInput},
};

// ---- format check ------------------------------------------------------------------------------
// True when streamNumber is below StreamCount and a range of that stream has the format's
// MajorFormat, SubFormat and Specifier, that specifier being one the driver knows (the video
// type value, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO, KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK).
// Sizes are not compared, but a format shorter than its 64-byte header is refused. Pure.
bool VerifyFormat(const KSDATAFORMAT* format, ULONG streamNumber);
