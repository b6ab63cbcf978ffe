// The MPEG encoder: turns the codec chip into an MPEG-1 or MPEG-2 encoder (erase, microcode
// for the capture mode and line class, fixed programming), starts it with the stored width
// and bit rate, and stops it with an optional flush. CaptureMode picks the set; the stream
// state handling is the only caller. Every routine runs in serialized request context and,
// except the checks, blocks on the bus.
#pragma once

#include "functional/capturemodes.h"
#include "functional/codec/microcode.h"
#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// ---- Widths, rates and images of the capture-mode table ---------------------------------------
// The width entry of a capture mode for `width`, or the mode's fallback width. Pure.
CaptureWidth RepairMpeg1Width(ULONG width);
CaptureWidth RepairMpeg2Width(ULONG width);
// `bitRate` when the range holds it, else the range's default. Pure.
ULONG RepairBitRate(const BitRateRange& range, ULONG bitRate);

// The microcode file of a capture mode (CaptureModeMpeg1 or other: MPEG-2) for the line class
// of `videoStandard`. Pure.
const MicrocodeFile& EncoderImageFor(ULONG captureMode, ULONG videoStandard);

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
