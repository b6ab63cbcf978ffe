// One-time programming of the box's analog peripherals at device start: the video input
// decoder, the video output encoder (write-only, mirrored in OutputEncoderShadow) and the
// audio codec. Runs in the serialized device-initialization request; blocks on the bus.
#pragma once

#include "platform/ntstatus.h"

struct DeviceContext;

// Reads the board code and, on the board that carries the peripherals (0x1003), programs all
// three. No result: the bring-up goes on whatever happens here.
void InitializePeripherals(DeviceContext* device);

// Start-up of the video input decoder; returns the status of its last step, the input
// selection (which persists "VideoInputConnected").
NTSTATUS InitializeVideoInputDecoder(DeviceContext* device);

// Start-up of the video output encoder; returns the first failing write's status or that of
// the last write.
NTSTATUS InitializeVideoOutputEncoder(DeviceContext* device);

// Writes `length` bytes to the output encoder: bytes[0] is the first register, the rest its
// values. On success the values are copied into OutputEncoderShadow; on failure the shadow is
// unchanged. A write that would reach past the shadow, an empty one, or one longer than a bus
// write can carry is refused with STATUS_INVALID_PARAMETER before any bus traffic.
NTSTATUS WriteOutputEncoder(DeviceContext* device, ULONG length, const UCHAR* bytes);

// Copies `count` shadow entries from `firstRegister` on into `values`. Never touches the bus;
// a range past the shadow is refused with STATUS_INVALID_PARAMETER, otherwise STATUS_SUCCESS.
NTSTATUS ReadOutputEncoderShadow(const DeviceContext* device, ULONG firstRegister, ULONG count,
                                 UCHAR* values);
