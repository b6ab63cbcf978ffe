// The stream properties of the capture and playback streams (SRB_GET_STREAM_PROPERTY): the
// control entry hands those requests here.
#pragma once

#include "platform/streamclass.h"

// SRB_GET_STREAM_PROPERTY of stream 0 or 1, the property in CommandData.PropertyInfo; writes
// Status and ActualBytesTransferred. Until the stream property sets exist:
// STATUS_NOT_IMPLEMENTED.
void GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb);
