// The box's audio codec (start-up, volume, mute) over the L3 commands of the firmware. All
// routines block on the USB requests they send and run in serialized request context.
#pragma once

#include "platform/ntstatus.h"

struct DeviceContext;

// Start-up programming of the codec: status, volume 0, unmuted, powered. Stops at the first
// command whose status is of error severity. Touches the bus.
void InitializeAudioCodec(DeviceContext* device);

// Sends the volume `decibels` (the caller keeps it within the volume range, -50..0): the
// address phase, whose negative status is returned without more, then the data command's.
NTSTATUS WriteAudioVolume(DeviceContext* device, LONG decibels);

// Mutes (low byte of `mute` non-zero) or unmutes the codec. A failed address phase gives
// STATUS_INVALID_PARAMETER; otherwise the status of the data command.
NTSTATUS SetAudioMute(DeviceContext* device, ULONG mute);

// 1 when the codec was last sent a non-zero mute value, else 0. Never touches the bus.
ULONG GetAudioMute(const DeviceContext* device);
