// The video front end after start-up: line standard of both video chips (with the capture
// resolution repair), the input decoder's input mode, playback and capture routing, blanking of
// the output encoder, and the picture controls. Every routine runs in serialized request
// context and blocks on the serial-bus requests it sends.
#pragma once

#include "platform/ntstatus.h"

struct DeviceContext;

// Standard families by KS_AnalogVideoStandard bits.
inline constexpr ULONG PalFamilyStandards = 0x00000FF0;
inline constexpr ULONG SecamFamilyStandards = 0x000FF000;

// Analog input modes of the video input decoder. The numbers are those the input-selection
// setter uses (S-Video 1, composite 2); playback has its own.
enum VideoInputMode : ULONG {
  VideoInputModeSVideo = 1,
  VideoInputModeComposite = 2,
  VideoInputModePlayback = 3,
};

// Programs both chips for `standard`, stores VideoStandard and persists "VideoCaptureStandard";
// when the capture resolution does not fit the new line class, replaces and persists it.
// A standard outside the decoder's families: STATUS_UNSUCCESSFUL, no bus traffic. A chip
// failure returns its status and leaves VideoStandard and the resolution unchanged.
NTSTATUS SetVideoStandard(DeviceContext* device, ULONG standard);

// Input decoder part of a standard change: family setup, then the audio clock for
// AudioSamplingFrequency. STATUS_UNSUCCESSFUL for a standard outside the families.
NTSTATUS ApplyInputDecoderStandard(DeviceContext* device, ULONG standard);

// Output encoder part of a standard change: every write is sent; the last one's status is
// returned. Keeps the blanking bit from the shadow.
NTSTATUS ApplyOutputEncoderStandard(DeviceContext* device, ULONG standard);

// Line-class family setup of the input decoder used at start-up (the class of `standard`
// picks the 525-line, PAL or SECAM setup; never refuses). Returns the setup's status.
NTSTATUS RunInputDecoderFamilySetup(DeviceContext* device, ULONG standard);

// Selects the decoder's analog input mode; returns the status of the second register write.
// An unknown mode is STATUS_INVALID_PARAMETER with no bus traffic.
NTSTATUS SelectInputMode(DeviceContext* device, ULONG mode);

// Switches both video chips between playback (on) and capture routing (off). Stops silently
// at the first step that does not succeed.
void SetPlaybackRouting(DeviceContext* device, BOOLEAN on);

// Blanks (on) or releases the output encoder's picture; returns the write status.
NTSTATUS BlankVideoOutput(DeviceContext* device, BOOLEAN on);

// Routing bits: the input decoder's sync mode (on = playback sync) and output port (on =
// enabled), read-modify-write from the chip; the output encoder's capture routing bit, from
// the shadow.
NTSTATUS SetInputDecoderSyncMode(DeviceContext* device, BOOLEAN on);
NTSTATUS SetInputDecoderOutputBit(DeviceContext* device, BOOLEAN on);
void SetOutputEncoderRoutingBit(DeviceContext* device, BOOLEAN on);

// Picture-control writers: the low byte of `value` is used; out of range (brightness 0-255,
// contrast, saturation and hue 0-127, sharpness 1-15) is STATUS_INVALID_PARAMETER with no bus
// traffic, otherwise the status of the register write.
NTSTATUS WriteBrightness(DeviceContext* device, ULONG value);
NTSTATUS WriteContrast(DeviceContext* device, ULONG value);
NTSTATUS WriteSaturation(DeviceContext* device, ULONG value);
NTSTATUS WriteHue(DeviceContext* device, ULONG value);
NTSTATUS WriteSharpness(DeviceContext* device, ULONG value);

// Picture-control readers: read the chip register into *value on success; on failure *value
// is untouched and the read's status is returned.
NTSTATUS ReadBrightness(DeviceContext* device, UCHAR* value);
NTSTATUS ReadContrast(DeviceContext* device, UCHAR* value);
NTSTATUS ReadSaturation(DeviceContext* device, UCHAR* value);
NTSTATUS ReadHue(DeviceContext* device, UCHAR* value);
