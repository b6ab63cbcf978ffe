// The capture filter's stream table and the device requests on its streams: stream
// information, open, close and format negotiation.
#pragma once

#include "functional/formats.h"
#include "platform/streamclass.h"

// ---- stream table ------------------------------------------------------------------------------
// One record per stream number: what SRB_GET_STREAM_INFO reports, and the stream object
// template whose entries and transfer fields an open installs.
struct StreamTableEntry {
  HW_STREAM_INFORMATION Information;
  HW_STREAM_OBJECT Object;
};
extern const StreamTableEntry StreamTable[StreamCount];

// The header of the SRB_GET_STREAM_INFO answer: three streams, the device property sets and a
// topology of the video, capture and crossbar categories.
extern const HW_STREAM_HEADER StreamHeader;

// Bytes of the SRB_GET_STREAM_INFO answer (the header and one record per stream); the bring-up
// reports it as the configuration's StreamDescriptorSize.
inline constexpr ULONG StreamDescriptorSize =
    sizeof(HW_STREAM_HEADER) + StreamCount * sizeof(HW_STREAM_INFORMATION);

// ---- device requests on streams ------------------------------------------------------------
// Handlers of the device command table: each reads its request, writes Status (preset to
// STATUS_SUCCESS) and its answer, and leaves completion to the dispatcher. They run under the
// device request queue, so they never overlap one another.

// SRB_GET_STREAM_INFO: the stream header and the three information records into the
// descriptor buffer. Never touches the bus; always succeeds.
void StreamInfoRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_OPEN_STREAM with the open format in CommandData: clears and fills the StreamContext,
// copies a capture format's KS_VIDEOINFOHEADER into a pool buffer and installs the stream's
// entries. STATUS_INVALID_PARAMETER (no such stream, or a format none of its ranges knows),
// STATUS_INSTANCE_NOT_AVAILABLE (already open, or the other MPEG stream is open),
// STATUS_INSUFFICIENT_RESOURCES (no memory; the stream stays closed). Never touches the bus.
void OpenStreamRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_CLOSE_STREAM: flushes the stream, sends control command 0x03 unless DeviceFailed is set
// (blocks on the bus; its result is not examined), frees the stream's buffer and counts it
// closed. Always succeeds.
void CloseStreamRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_GET_DATA_INTERSECTION: picks the stream's range that matches the caller's and writes the
// resulting format (or, for a 4-byte buffer, only its size). STATUS_NOT_IMPLEMENTED (no such
// stream), STATUS_NO_MATCH (no range fits, or the capture subtype of the other capture mode),
// STATUS_BUFFER_TOO_SMALL. Never touches the bus.
void DataIntersectionRequest(PHW_STREAM_REQUEST_BLOCK srb);
