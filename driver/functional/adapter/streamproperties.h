// Property requests of the MPEG capture and MPEG playback streams (the analog video stream
// publishes none).
#pragma once

#include "platform/streamclass.h"

// SRB_GET_STREAM_PROPERTY of stream 0 or 1, called from the stream's control queue: the
// allocator framing of the stream (24 bytes) and, on the capture stream, the dropped-frame
// counts (48 bytes; the playback stream answers STATUS_NOT_IMPLEMENTED). Any other set or id,
// or another stream: STATUS_NOT_IMPLEMENTED. A data buffer shorter than the answer:
// STATUS_INVALID_PARAMETER, nothing written. Writes Status and ActualBytesTransferred; the
// caller completes the request. Never touches the box.
void GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb);
