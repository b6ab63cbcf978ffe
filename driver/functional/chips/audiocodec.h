// The box's audio path: the UDA1345 audio codec (start-up, volume, mute) over the L3 commands
// of the firmware, and the audio master clock that the video input decoder generates.
// All routines block on the USB requests they send and run in serialized request context.
#pragma once

#include "platform/ntstatus.h"

struct DeviceContext;

// Start-up programming of the codec: status, volume 0, unmuted, powered. Stops at the first
// command whose status is of error severity. Touches the bus.
void InitializeAudioCodec(DeviceContext* device);

// Sets the codec volume; the low byte of `level` is taken as a signed dB value, -50..0.
// STATUS_INVALID_PARAMETER outside that range (nothing sent); otherwise the status of the
// L3 commands. On success stores AudioVolumeLevel and persists "AudioVolumeLevel".
NTSTATUS SetAudioVolume(DeviceContext* device, LONG level);

// Mutes (low byte of `mute` non-zero) or unmutes the codec. A failed address phase gives
// STATUS_INVALID_PARAMETER; otherwise the status of the data command.
NTSTATUS SetAudioMute(DeviceContext* device, ULONG mute);

// 1 when the codec was last sent a non-zero mute value, else 0. Never touches the bus.
ULONG GetAudioMute(const DeviceContext* device);

// Programs the audio master clock for 32000, 44100 or 48000 Hz on the line class of
// VideoStandard: one 8-byte register write to the video input decoder, whose status it
// returns. Any other rate: STATUS_UNSUCCESSFUL, nothing sent. Stores nothing.
NTSTATUS SetAudioClock(DeviceContext* device, ULONG samplingFrequency);

// The same for the line class of `standard`: a standard change programs the clock for the
// standard it applies, before VideoStandard takes the new value.
NTSTATUS SetAudioClockForStandard(DeviceContext* device, ULONG samplingFrequency, ULONG standard);
