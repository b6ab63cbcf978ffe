// The video input decoder: start-up, the line standard's family setups, the analog input mode,
// the sync and output routing bits, the picture controls and the audio master clock it
// generates. Every routine runs in serialized request context and blocks on the serial-bus
// requests it sends.
#pragma once

#include "functional/controltables.h"
#include "platform/ntstatus.h"

struct DeviceContext;

// Analog input modes of the video input decoder. The numbers are those the input-selection
// setter uses (S-Video 1, composite 2); playback has its own.
enum VideoInputMode : ULONG {
  VideoInputModeSVideo = 1,
  VideoInputModeComposite = 2,
  VideoInputModePlayback = 3,
};

// Input decoder part of a standard change: family setup, then the audio clock for
// AudioSamplingFrequency. STATUS_UNSUCCESSFUL for a standard outside the families.
NTSTATUS ApplyInputDecoderStandard(DeviceContext* device, ULONG standard);

// Start-up blocks, clock, family setup of the line class of VideoStandard and scaler, ending at
// the first failing write (the clock's outcome does not count); returns the last status.
NTSTATUS StartVideoInputDecoder(DeviceContext* device);

// Line-class family setup of the input decoder used at start-up (the class of `standard`
// picks the 525-line, PAL or SECAM setup; never refuses). Returns the setup's status.
NTSTATUS RunInputDecoderFamilySetup(DeviceContext* device, ULONG standard);

// Reads the decoder's status register (0x1F) with one register-byte command; on success the
// byte becomes DecoderStatusByte, on failure DecoderStatusByte keeps the previous read's byte.
// Returns the read's status.
NTSTATUS ReadInputDecoderStatus(DeviceContext* device);

// Selects the decoder's analog input mode; returns the status of the second register write.
// An unknown mode is STATUS_INVALID_PARAMETER with no bus traffic.
NTSTATUS SelectInputMode(DeviceContext* device, ULONG mode);

// Routing bits: the input decoder's sync mode (on = playback sync) and output port (on =
// enabled), read-modify-write from the chip.
NTSTATUS SetInputDecoderSyncMode(DeviceContext* device, BOOLEAN on);
NTSTATUS SetInputDecoderOutputBit(DeviceContext* device, BOOLEAN on);

// Picture-control writer and reader of any control of the table (see the named ones below).
NTSTATUS WritePictureControl(DeviceContext* device, PictureControlId id, ULONG value);
NTSTATUS ReadPictureControl(DeviceContext* device, PictureControlId id, UCHAR* value);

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

// Programs the audio master clock for 32000, 44100 or 48000 Hz on the line class of
// VideoStandard: one 8-byte register write to the video input decoder, whose status it
// returns. Any other rate: STATUS_UNSUCCESSFUL, nothing sent. Stores nothing.
NTSTATUS SetAudioClock(DeviceContext* device, ULONG samplingFrequency);

// The same for the line class of `standard`: a standard change programs the clock for the
// standard it applies, before VideoStandard takes the new value.
NTSTATUS SetAudioClockForStandard(DeviceContext* device, ULONG samplingFrequency, ULONG standard);
