// The video output encoder: start-up, the write path (the chip is write-only, so every value
// written is mirrored in OutputEncoderShadow), the line standard change, blanking and the
// capture routing bit. Runs in serialized request context; blocks on the bus.
#pragma once

#include "platform/ntstatus.h"

struct DeviceContext;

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

// Output encoder part of a standard change: every write is sent; the last one's status is
// returned. Keeps the blanking bit from the shadow.
NTSTATUS ApplyOutputEncoderStandard(DeviceContext* device, ULONG standard);

// Blanks (on) or releases the output encoder's picture; returns the write status.
NTSTATUS BlankVideoOutput(DeviceContext* device, BOOLEAN on);

// The output encoder's capture routing bit, from the shadow.
void SetOutputEncoderRoutingBit(DeviceContext* device, BOOLEAN on);
