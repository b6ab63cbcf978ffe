// The controls: the setters that property requests call. Each is the one place that checks a
// value, programs the chip and persists it; a refused value or a chip failure changes nothing.
// The encoder settings, the resolution and the bit rate have no chip behind them: their
// setters are the settings store's. All run in serialized request context and block on the
// bus.
#pragma once

#include "functional/settings.h"
#include "platform/ntstatus.h"

struct DeviceContext;

// Routes crossbar input `index` (composite or S-Video) to the input decoder and persists
// "VideoInputConnected"; other inputs are STATUS_NOT_IMPLEMENTED with no bus traffic;
// otherwise the input selection's status.
NTSTATUS SetVideoInput(DeviceContext* device, LONG index);

// Programs both video chips for `standard`, stores VideoStandard and persists
// "VideoCaptureStandard"; when the capture resolution does not fit the new line class,
// replaces and persists it. A standard outside the decoder's families: STATUS_UNSUCCESSFUL, no
// bus traffic. A chip failure returns its status and leaves VideoStandard and the resolution
// unchanged.
NTSTATUS SetVideoStandard(DeviceContext* device, ULONG standard);

// Switches both video chips between playback (on) and capture routing (off). Stops silently
// at the first step that does not succeed.
void SetPlaybackRouting(DeviceContext* device, BOOLEAN on);

// Proc amp: STATUS_INVALID_PARAMETER out of range, STATUS_IO_DEVICE_ERROR when the chip write
// fails, else STATUS_SUCCESS whatever the registry write returned.
NTSTATUS SetPictureControl(DeviceContext* device, PictureControlId id, ULONG value);
NTSTATUS SetBrightness(DeviceContext* device, ULONG value);
NTSTATUS SetContrast(DeviceContext* device, ULONG value);
NTSTATUS SetSaturation(DeviceContext* device, ULONG value);
NTSTATUS SetHue(DeviceContext* device, ULONG value);
NTSTATUS SetSharpness(DeviceContext* device, ULONG value);

// Proc-amp getters: the DeviceContext's value, no hardware access.
ULONG GetBrightness(const DeviceContext* device);
ULONG GetContrast(const DeviceContext* device);
ULONG GetSaturation(const DeviceContext* device);
ULONG GetHue(const DeviceContext* device);
ULONG GetSharpness(const DeviceContext* device);

// Sets the codec volume; the low byte of `level` is taken as a signed dB value, -50..0.
// STATUS_INVALID_PARAMETER outside that range (nothing sent); otherwise the status of the
// L3 commands. On success stores AudioVolumeLevel and persists "AudioVolumeLevel".
NTSTATUS SetAudioVolume(DeviceContext* device, LONG level);

// Programs the audio master clock for `samplingFrequency` (32000, 44100 or 48000 Hz; any other
// is STATUS_UNSUCCESSFUL with nothing sent) and returns the clock write's status. On success
// stores AudioSamplingFrequency and the two audio option flags and persists
// "AudioSamplingFrequency" (the flags are not kept across a restart).
NTSTATUS SetAudioFormat(DeviceContext* device, ULONG samplingFrequency, UCHAR flagA, UCHAR flagB);
