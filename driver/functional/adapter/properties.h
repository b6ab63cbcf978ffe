// Device property requests: the get and set dispatch over the five published device sets and
// the handlers of the video proc amp, video decoder, video compression and crossbar sets and of
// the device-specific set. Each handler reads the request's STREAM_PROPERTY_DESCRIPTOR, writes
// the data buffer, Status (preset to STATUS_SUCCESS) and, for a get, ActualBytesTransferred;
// completion is the dispatcher's. They run under the device request queue, one at a time, and
// may block on the bus.
//
// The stream class has checked set, id, direction and the published sizes before delivery.
// The handlers still never read or write past the caller's buffers: a request whose buffers
// are shorter than the item's layout is refused with STATUS_INVALID_PARAMETER (unless the
// item has its own short-buffer answer), and so is a crossbar pin index beyond its direction's
// pins.
#pragma once

#include "platform/streamclass.h"

// SRB_GET_DEVICE_PROPERTY: video proc amp, video decoder, video compression, crossbar, then the
// device-specific set; any other set STATUS_NOT_IMPLEMENTED.
void GetDevicePropertyRequest(PHW_STREAM_REQUEST_BLOCK srb);
// SRB_SET_DEVICE_PROPERTY: video proc amp, video decoder, crossbar, video compression, then the
// device-specific set; any other set STATUS_NOT_IMPLEMENTED.
void SetDevicePropertyRequest(PHW_STREAM_REQUEST_BLOCK srb);

// The device-specific set (PROPSETID_DEVICE_PRIVATE). A data buffer shorter than the item:
// STATUS_BUFFER_OVERFLOW for the register write and read, the decoder preload and the bus
// speed, success with no data for the others; nothing is done. Ids without a handler:
// STATUS_NOT_IMPLEMENTED.
void GetPrivateProperty(PHW_STREAM_REQUEST_BLOCK srb);
void SetPrivateProperty(PHW_STREAM_REQUEST_BLOCK srb);
