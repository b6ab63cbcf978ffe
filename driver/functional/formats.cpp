// Data ranges of the capture filter's three streams, the capture resolution lists, the
// line-standard class of a video standard and the format check of a stream open.
#include "functional/formats.h"

#include "functional/capturemodes.h"

#include "platform/kernel.h"

namespace {

// The specifiers of the formats a stream open may carry.
constexpr const GUID* kKnownSpecifiers[] = {
    &KSDATAFORMAT_TYPE_VIDEO,
    &KSDATAFORMAT_SPECIFIER_ANALOGVIDEO,
    &KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK,
};

// ---- capture ranges ------------------------------------------------------------------------


// Fixed bitmap header fields of every capture range: the applications that negotiate with
// this filter match on them, they do not describe a real bitmap.
constexpr DWORD kCaptureBitmapCompression = 16;
constexpr DWORD kCaptureBitmapSizeImage = 3;
// A range's biXPelsPerMeter carries its bit rate divided by this.
constexpr DWORD kBitRatePerPel = 240;

// What differs between the four capture ranges. The bit rates are the capture mode's: the
// full-speed default, and the highest rate of any bus.
struct CaptureRangeRow {
  GUID SubFormat;
  ULONG CaptureMode;
  LONG Width;
  LONG Height;
  LONG MinWidth;  // MinCroppingSize and MinOutputSize
  LONG MinHeight;
};

constexpr CaptureRangeRow kCaptureRangeRows[CaptureRangeCount] = {
    {KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1, CaptureModeMpeg1, 352, 288, 160, 112},
    {KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2, CaptureModeMpeg2, 720, 576, 320, 480},
    {KSDATAFORMAT_SUBTYPE_MPEG1Payload, CaptureModeMpeg1, 352, 288, 160, 112},
    {KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM, CaptureModeMpeg2, 720, 576, 320, 480},
};

constexpr KS_DATARANGE_VIDEO MakeCaptureRange(const CaptureRangeRow& row) {
  const CaptureModeEntry& mode = CaptureModeOf(row.CaptureMode);
  const ULONG maxBitRate = mode.HighSpeed.Max > mode.FullSpeed.Max ? mode.HighSpeed.Max : mode.FullSpeed.Max;
  return KS_DATARANGE_VIDEO{
      .DataRange = {.FormatSize = sizeof(KS_DATARANGE_VIDEO),
                    .Flags = 0,
                    .SampleSize = 0,
                    .Reserved = 0,
                    .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                    .SubFormat = row.SubFormat,
                    // The video type value stands in the specifier of these ranges.
                    .Specifier = KSDATAFORMAT_TYPE_VIDEO},
      .bFixedSizeSamples = FALSE,
      .bTemporalCompression = TRUE,
      .StreamDescriptionFlags = 0,
      .MemoryAllocationFlags = 0,
      .ConfigCaps = {.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO,
                     .VideoStandard = SupportedVideoStandards,
                     .InputSize = {row.Width, row.Height},
                     .MinCroppingSize = {row.MinWidth, row.MinHeight},
                     .MaxCroppingSize = {row.Width, row.Height},
                     .CropGranularityX = 1,
                     .CropGranularityY = 1,
                     .CropAlignX = 1,
                     .CropAlignY = 1,
                     .MinOutputSize = {row.MinWidth, row.MinHeight},
                     .MaxOutputSize = {row.Width, row.Height},
                     .OutputGranularityX = 1,
                     .OutputGranularityY = 1,
                     .StretchTapsX = 0,
                     .StretchTapsY = 0,
                     .ShrinkTapsX = 0,
                     .ShrinkTapsY = 0,
                     .MinFrameInterval = FrameTime525,
                     .MaxFrameInterval = FrameTime625,
                     .MinBitsPerSecond = static_cast<LONG>(mode.FullSpeed.Min),
                     .MaxBitsPerSecond = static_cast<LONG>(maxBitRate)},
      .VideoInfoHeader = {.rcSource = {0, 0, row.Width, row.Height},
                          .rcTarget = {0, 0, row.Width, row.Height},
                          .dwBitRate = mode.FullSpeed.Default,
                          .dwBitErrorRate = 0,
                          .AvgTimePerFrame = FrameTime525,
                          .bmiHeader = {.biSize = sizeof(KS_BITMAPINFOHEADER),
                                        .biWidth = row.Width,
                                        .biHeight = row.Height,
                                        .biPlanes = 1,
                                        .biBitCount = 0,
                                        .biCompression = kCaptureBitmapCompression,
                                        .biSizeImage = kCaptureBitmapSizeImage,
                                        .biXPelsPerMeter = static_cast<LONG>(mode.FullSpeed.Default / kBitRatePerPel),
                                        .biYPelsPerMeter = 0,
                                        .biClrUsed = 0,
                                        .biClrImportant = 0}},
  };
}

// ---- the other streams' ranges ---------------------------------------------------------------

constexpr LONG kAnalogVideoWidth = 720;
constexpr LONG kAnalogVideoHeight = 480;

// The playback range carries 1 in the block word at offset 68 of the format.
constexpr ULONG kPlaybackRangeCarried0 = 1;

// ---- line standards and resolutions --------------------------------------------------------

// The single standard bits of the 625-line family. PAL_M, PAL_60 and PAL_N_COMBO are 525-line
// or 60 Hz variants and stay out.
constexpr ULONG kLine625Standards[] = {
    KS_AnalogVideo_PAL_B,   KS_AnalogVideo_PAL_D,    KS_AnalogVideo_PAL_G,
    KS_AnalogVideo_PAL_H,   KS_AnalogVideo_PAL_I,    KS_AnalogVideo_PAL_N,
    KS_AnalogVideo_SECAM_B, KS_AnalogVideo_SECAM_D,  KS_AnalogVideo_SECAM_G,
    KS_AnalogVideo_SECAM_H, KS_AnalogVideo_SECAM_K,  KS_AnalogVideo_SECAM_K1,
    KS_AnalogVideo_SECAM_L, KS_AnalogVideo_SECAM_L1,
};

}  // namespace

// clang-format off
constinit KS_DATARANGE_VIDEO CaptureRanges[CaptureRangeCount] = {
    MakeCaptureRange(kCaptureRangeRows[CaptureRangeDeviceMpeg1]),
    MakeCaptureRange(kCaptureRangeRows[CaptureRangeDeviceMpeg2]),
    MakeCaptureRange(kCaptureRangeRows[CaptureRangeMpeg1Payload]),
    MakeCaptureRange(kCaptureRangeRows[CaptureRangeMpeg2Program]),
};
// clang-format on

constexpr PlaybackDataFormat PlaybackRange = {
    .DataFormat = {.FormatSize = sizeof(KSDATARANGE),  // the block is not counted in the range
                   .Flags = 0,
                   .SampleSize = 0,
                   .Reserved = 0,
                   .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                   .SubFormat = KSDATAFORMAT_SUBTYPE_DEVICE_PLAYBACK,
                   .Specifier = KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK},
    .Block = {.LineStandard = 0,
              .Reserved = {0, 0, 0},
              .Carried0 = kPlaybackRangeCarried0,
              .Carried1 = 0,
              .Carried2 = 0},
};

constexpr KS_DATARANGE_ANALOGVIDEO AnalogVideoRange = {
    .DataRange = {.FormatSize = sizeof(KS_DATARANGE_ANALOGVIDEO),
                  .Flags = 0,
                  .SampleSize = sizeof(KS_TVTUNER_CHANGE_INFO),
                  .Reserved = 0,
                  .MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO,
                  .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                  .Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO},
    .AnalogVideoInfo = {.rcSource = {0, 0, kAnalogVideoWidth, kAnalogVideoHeight},
                        .rcTarget = {0, 0, kAnalogVideoWidth, kAnalogVideoHeight},
                        .dwActiveWidth = kAnalogVideoWidth,
                        .dwActiveHeight = kAnalogVideoHeight,
                        .AvgTimePerFrame = 0},
};

ULONG VideoStandardClass(ULONG videoStandard) {
  for (ULONG standard : kLine625Standards)
    if (videoStandard == standard) return VideoStandardClass625;
  return VideoStandardClass525;
}

CaptureResolutionList CaptureResolutions(ULONG videoStandard, ULONG captureMode) {
  const CaptureModeEntry* mode = FindCaptureMode(captureMode);
  if (mode == nullptr) return {nullptr, 0};
  return IsLine625(videoStandard) ? mode->Resolutions625 : mode->Resolutions525;
}

bool IsValidResolution(ULONG videoStandard, ULONG captureMode, ULONG width, ULONG height) {
  const CaptureResolutionList list = CaptureResolutions(videoStandard, captureMode);
  for (ULONG i = 0; i < list.Count; ++i)
    if (list.Entries[i].Width == width && list.Entries[i].Height == height) return true;
  return false;
}

bool VerifyFormat(const KSDATAFORMAT* format, ULONG streamNumber) {
  if (streamNumber >= StreamCount || format == nullptr) return false;
  // The GUIDs sit at the end of the header: a shorter format does not have them.
  if (format->FormatSize < sizeof(KSDATAFORMAT)) return false;

  bool known = false;
  for (const GUID* specifier : kKnownSpecifiers)
    if (format->Specifier == *specifier) known = true;
  if (!known) return false;

  const StreamRangeList& ranges = StreamRanges[streamNumber];
  for (ULONG i = 0; i < ranges.Count; ++i) {
    const KSDATAFORMAT* range = ranges.Ranges[i];
    if (range->MajorFormat == format->MajorFormat && range->SubFormat == format->SubFormat &&
        range->Specifier == format->Specifier)
      return true;
  }
  return false;
}
