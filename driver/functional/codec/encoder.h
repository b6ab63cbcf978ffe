// The MPEG encoder: turns the codec chip into an MPEG-1 or MPEG-2 encoder (erase, microcode
// for the capture mode and line class, fixed programming), starts it with the stored width
// and bit rate, and stops it with an optional flush. CaptureMode picks the set; the stream
// state handling is the only caller. Every routine runs in serialized request context and,
// except the checks, blocks on the bus.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// ---- Widths: the code the picture-width block carries, and the width it stands for ---------
struct EncoderWidth {
  ULONG Width;
  ULONG Code;
};
inline constexpr EncoderWidth Mpeg1Widths[] = {{480, 0}, {352, 1}, {320, 2}};
inline constexpr EncoderWidth Mpeg1WidthFallback = {352, 1};
inline constexpr EncoderWidth Mpeg2Widths[] = {{720, 0}, {704, 1}, {544, 3}, {480, 4}, {352, 7}};
inline constexpr EncoderWidth Mpeg2WidthFallback = {720, 0};

// ---- Bit-rate bounds (inclusive, bit/s); a rate outside them becomes the replacement -----
struct BitRateBounds {
  ULONG Min;
  ULONG Max;
  ULONG Replacement;
};
inline constexpr BitRateBounds Mpeg1BitRateBounds = {1000000, 5000000, 1150000};
inline constexpr BitRateBounds Mpeg2BitRateBoundsFullSpeed = {1000000, 6000000, 4200000};
inline constexpr BitRateBounds Mpeg2BitRateBoundsHighSpeed = {1000000, 8000000, 7000000};

// Width code and repaired width for a capture mode's table; repaired bit rate. Pure.
EncoderWidth RepairMpeg1Width(ULONG width);
EncoderWidth RepairMpeg2Width(ULONG width);
ULONG RepairBitRate(const BitRateBounds& bounds, ULONG bitRate);

// ---- Microcode images --------------------------------------------------------------------------
// The image of a capture mode (CaptureModeMpeg1 or other: MPEG-2) for the line class of
// `videoStandard`: its LoadedMicrocode identifier, its registry value and its default path.
// Pure.
struct EncoderImage {
  ULONG Id;
  const WCHAR* RegistryValue;
  const WCHAR* DefaultPath;
};
EncoderImage EncoderImageFor(ULONG captureMode, ULONG videoStandard);

// ---- Operations ------------------------------------------------------------------------------
// No only when MicrocodeFamily is the encoder's, LoadedMicrocode is this mode's image for
// the current line class and CodecMode is not unprepared. No bus traffic.
bool NeedsMpeg1Preparation(const DeviceContext* device);
bool NeedsMpeg2Preparation(const DeviceContext* device);

// Erase, microcode download, chip command 0x25, programming; on success CodecMode is ready,
// MicrocodeFamily the encoder's and EncoderStarted clear. Stops at the first error status.
NTSTATUS PrepareMpeg1Encoder(DeviceContext* device);
NTSTATUS PrepareMpeg2Encoder(DeviceContext* device);

// The image choice and download of the preparation.
NTSTATUS LoadMpeg1Microcode(DeviceContext* device);
NTSTATUS LoadMpeg2Microcode(DeviceContext* device);

// The fixed settings of the preparation (chip command 0x27 and the programming blocks).
NTSTATUS ProgramMpeg1Encoder(DeviceContext* device);
NTSTATUS ProgramMpeg2Encoder(DeviceContext* device);

// Width, bit rate, start block; CodecMode running on success. An encoder that is not ready
// is only marked running (nothing sent, STATUS_SUCCESS).
NTSTATUS StartMpeg1Encoder(DeviceContext* device);
NTSTATUS StartMpeg2Encoder(DeviceContext* device);

// Stop block and, after a start and with "FlushEncoder" set, chip command 0x2B. CodecMode is
// ready afterwards whatever happened; STATUS_UNSUCCESSFUL when the encoder was unprepared.
NTSTATUS StopMpeg1Encoder(DeviceContext* device);
NTSTATUS StopMpeg2Encoder(DeviceContext* device);

// Rate control: STATUS_INVALID_DEVICE_STATE unless CodecMode is ready; repairs the rate,
// sends its block and stores BitRate, PeakBitRate and VariableBitRateSupport.
NTSTATUS SetMpeg1BitRate(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                         ULONG variableBitRate);
NTSTATUS SetMpeg2BitRate(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                         ULONG variableBitRate);

// Picture width: sends the width code and stores the repaired width in HorzResolution on
// success. No CodecMode check.
NTSTATUS SetMpeg1Width(DeviceContext* device, ULONG width);
NTSTATUS SetMpeg2Width(DeviceContext* device, ULONG width);
