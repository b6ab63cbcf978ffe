// The MPEG decoder: loads the decoder microcode after a memory erase, sets up the decoder's
// units, starts and stops decoding. Shares CodecMode, MicrocodeFamily and LoadedMicrocode
// with the encoder, since the chip holds one microcode at a time. Every routine runs in
// serialized request context and, except the check, blocks on the bus.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// No only when MicrocodeFamily is the decoder's, LoadedMicrocode the decoder image and
// CodecMode not unprepared. No bus traffic.
bool DecoderNeedsPreparation(const DeviceContext* device);

// CodecMode unprepared, memory erase, decoder microcode; LoadedMicrocode is the decoder
// image on success. Ends at the first status that is not STATUS_SUCCESS.
NTSTATUS PrepareDecoder(DeviceContext* device);

// Downloads the image named by "MpegDecoderMicrocode", or the default one.
NTSTATUS LoadDecoderMicrocode(DeviceContext* device);

// Blocks init 1, 2 and 3, ending at the first failure.
NTSTATUS InitializeDecoderUnits(DeviceContext* device);

// Starts decoding from ready: chip command 0x22, blocks 0x0090, audio, 0x0093, 0x0098;
// CodecMode running. Already running: STATUS_SUCCESS, nothing sent. Otherwise
// STATUS_UNSUCCESSFUL, nothing sent.
NTSTATUS StartDecoder(DeviceContext* device);

// Stops decoding with the audio muted and the picture blanked around the last blocks;
// CodecMode ready on success, still running when stop 1 or stop 3 fails. Not running:
// CodecMode ready, STATUS_SUCCESS, nothing sent.
NTSTATUS StopDecoder(DeviceContext* device);
