// The adapter's life as the stream class drives it: bring-up at SRB_INITIALIZE_DEVICE, filter
// registration and input detection at SRB_INITIALIZATION_COMPLETE, and the teardown of
// SRB_UNINITIALIZE_DEVICE and SRB_SURPRISE_REMOVAL. Every handler runs under the device
// request queue, at passive level, and blocks on the bus and on the worker.
#pragma once

#include "platform/ntstatus.h"
#include "platform/streamclass.h"

struct DeviceContext;

// The status a failed SRB_INITIALIZE_DEVICE completes with.
inline constexpr NTSTATUS BringUpFailedStatus = static_cast<NTSTATUS>(0xFFFFFFFF);

// Each video input is given this long to lock before its status is read: one second as a
// relative wait in 100 ns units.
inline constexpr LONGLONG InputSettleTime = -10000000;

// SRB_INITIALIZE_DEVICE: records LowerDevice and the stream descriptor size, runs the
// bring-up and starts the transfer worker. A failed bring-up, or a worker that cannot be
// started, completes with BringUpFailedStatus and Flags exactly DeviceFailed; success leaves
// Flags 0 with the worker running.
void InitializeDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_INITIALIZATION_COMPLETE: registers the crossbar and capture-side filters, then detects
// the video input that carries a signal (up to two one-second waits). Always succeeds.
void InitializationCompleteRequest(PHW_STREAM_REQUEST_BLOCK srb);

// SRB_UNINITIALIZE_DEVICE and SRB_SURPRISE_REMOVAL: the teardown, once; a later request finds
// DeviceReleased set and does nothing. Always succeeds; sends nothing to the box.
void UninitializeDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb);

// The bring-up sequence from configuration to the picture controls (no worker start). Returns
// the configuration's status, or STATUS_INSUFFICIENT_RESOURCES when a transfer object cannot
// be allocated; what it allocated stays for TearDownDevice.
NTSTATUS BringUpDevice(DeviceContext* device);

// Reads the board code and, on the board that carries the peripherals (0x1003), programs the
// video input decoder (with the remembered input), the output encoder and the audio codec. No
// result: the bring-up goes on whatever happens here.
void InitializePeripherals(DeviceContext* device);

// Start-up of the video input decoder, then the remembered input through SetVideoInput (which
// persists "VideoInputConnected"); returns the input selection's status.
NTSTATUS InitializeVideoInputDecoder(DeviceContext* device);

// Tries the remembered video input, then the other one; applies the video standard again on
// the first that is locked, or returns to the remembered input when neither is.
void DetectVideoInput(DeviceContext* device);

// Marks the device failed and released, stops the worker (if one runs) after it has completed
// every queued request, and frees the transfer objects and the configuration copies.
void TearDownDevice(DeviceContext* device);
