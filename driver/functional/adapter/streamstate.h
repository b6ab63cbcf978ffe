// The stream state machine of the two MPEG streams: which microcode the codec chip runs and
// when the box starts and stops encoding or decoding, driven by SRB_SET_STREAM_STATE. The
// encoder starts at the capture stream's pause; the playback stream's pause loads the decoder,
// its run starts playback, and the first playback buffer carrying a format starts decoding
// (streamrequests.h).
//
// Every routine runs in serialized request context (the stream's control queue, or for
// PreparePlayback also the device queue), at passive level, and blocks on the bus, on
// microcode downloads and on the worker.
#pragma once

#include "platform/ntstatus.h"
#include "platform/streamclass.h"

struct DeviceContext;
struct StreamContext;

// SRB_SET_STREAM_STATE of the capture and the playback stream, the new KSSTATE in
// CommandData. State takes the new value first, whatever follows; a value outside
// stop..run fails with STATUS_UNSUCCESSFUL. Stops always succeed; a pause or run that runs a
// sequence reports the sequence's status.
void CaptureSetStateRequest(PHW_STREAM_REQUEST_BLOCK srb);
void PlaybackSetStateRequest(PHW_STREAM_REQUEST_BLOCK srb);

// Capture start: waits for the worker to finish the transfer it may still be in (bounded as
// the stops are: WaitForTransferWorkerIdle); then chip reset, erase, encoder microcode for the
// capture mode and line class, programming (with the video output blanked and routed for
// playback meanwhile), then the encoder's start. Clears DecoderPrimed and PlaybackPhase. Returns the preparation's status
// when it fails, else the start's.
NTSTATUS PrepareCapture(DeviceContext* device);

// Capture stop: waits for the worker (bounded: WaitForTransferWorkerIdle), then, unless the
// device was torn down, idles the codec and stops the encoder; flushes the stream. Returns
// the encoder stop's status (STATUS_SUCCESS when the box was skipped).
NTSTATUS StopCapture(DeviceContext* device, StreamContext* stream);

// Decoder preparation: waits for the worker as PrepareCapture does; chip reset, erase and the
// decoder microcode, with the video output blanked and routed for playback; on success the output is shown again (routing stays) and
// DecoderPrimed is set. Returns PrepareDecoder's status. Also the decoder-preload property's
// operation; callable whenever the codec does not run and no stream runs.
NTSTATUS PreparePlayback(DeviceContext* device);

// Playback start: chip command 0x25 (first start only), 0x26, the decoder's units; on success
// the chip is the ready decoder (MicrocodeFamily decoder, CodecMode ready). Returns the first
// failing step's status.
NTSTATUS StartPlayback(DeviceContext* device, bool firstStart);

// Playback stop: waits for the worker (bounded), idles the codec, stops the decoder, flushes
// the stream. Returns StopDecoder's status.
NTSTATUS StopPlayback(DeviceContext* device, StreamContext* stream);
