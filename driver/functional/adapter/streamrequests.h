// The stream requests of the three streams besides their state changes: get state, the
// master clock, and the data entries that either complete a request at once or hand it to the
// transfer worker. A playback buffer that carries a new format (KSSTREAM_HEADER_OPTIONSF_
// TYPECHANGED) switches the line standard and starts decoding instead of moving data.
#pragma once

#include "platform/streamclass.h"

// SRB_GET_STREAM_STATE: the stream's State into CommandData (4 bytes);
// STATUS_NO_DATA_DETECTED while paused, else STATUS_SUCCESS. Never touches the bus.
void GetStreamStateRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_INDICATE_MASTER_CLOCK: records the handle in MasterClock (never used: captured buffers
// carry no time stamps). Always succeeds.
void IndicateMasterClockRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_PROPOSE_DATA_FORMAT on the analog video stream: STATUS_NO_MATCH for a format
// (OpenFormat) none of its ranges knows. The MPEG streams accept every proposal unchecked.
void ProposeAnalogVideoFormatRequest(PHW_STREAM_REQUEST_BLOCK srb);

// Data entries, on the caller's thread, outside any queue; they never block. The capture
// stream takes SRB_READ_DATA and the playback stream SRB_WRITE_DATA; both hand every request,
// a buffer with a format change too, to the worker, which completes it in the order given (a
// request of a stopped stream cancelled and empty). The analog video stream completes
// SRB_WRITE_DATA at once with STATUS_SUCCESS without looking at it. Any other command:
// STATUS_NOT_IMPLEMENTED at once.
void CaptureDataPacket(PHW_STREAM_REQUEST_BLOCK srb);
void PlaybackDataPacket(PHW_STREAM_REQUEST_BLOCK srb);
void AnalogVideoDataPacket(PHW_STREAM_REQUEST_BLOCK srb);

// A buffer with a format change, run by the worker in its turn, so it applies from its place
// in the stream on. Under the control lock, and only while the stream is not stopped: a
// programmed, stopped decoder and a format with the playback block switch the line standard
// and start decoding; completes with STATUS_SUCCESS whatever the chips answer, DataUsed as it
// came. A stopped stream, or a stop or microcode download waiting for the worker meanwhile,
// cancels it (STATUS_CANCELLED, DataUsed 0) and nothing reaches the box.
void FormatChangeInTurn(PHW_STREAM_REQUEST_BLOCK srb);
