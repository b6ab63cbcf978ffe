// Registration and request dispatch of vorskacap: the three registered entries, the control
// entry of every stream, the request queues that serialize them, and the completion reports.
#pragma once

#include "functional/devicecontext.h"
#include "platform/streamclass.h"

inline DeviceContext* DeviceOf(PHW_STREAM_REQUEST_BLOCK srb) {
  return static_cast<DeviceContext*>(srb->HwDeviceExtension);
}
inline StreamContext* StreamOf(PHW_STREAM_REQUEST_BLOCK srb) {
  return static_cast<StreamContext*>(srb->StreamObject->HwStreamExtension);
}
inline QueueEntry* QueueEntryOf(PHW_STREAM_REQUEST_BLOCK srb) {
  return static_cast<QueueEntry*>(srb->SRBExtension);
}

// A handler of one command: reads the request, writes its Status (preset to STATUS_SUCCESS)
// and whatever the command answers. Completion is the dispatcher's job.
using RequestHandler = void (*)(PHW_STREAM_REQUEST_BLOCK srb);

struct CommandEntry {
  ULONG Command;  // SRB_COMMAND
  RequestHandler Handler;
};

// The three registered entries. Passive level; they may block in the handlers they run.
void ReceiveDevicePacket(PHW_STREAM_REQUEST_BLOCK srb);
void CancelPacket(PHW_STREAM_REQUEST_BLOCK srb);
void RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb);

// The control entry of every stream: serialized per stream by the stream's queue; each request
// is reported complete whatever its status.
void ReceiveStreamControlPacket(PHW_STREAM_REQUEST_BLOCK srb);

// Queue discipline. EnterQueue returns true when it queued the request (the owner will run
// it), false when the caller owns the queue now and must run it. LeaveQueue returns true with
// the next waiting request, or false after marking the queue idle. Only the list and flag
// operations run under the lock; neither blocks.
bool EnterQueue(PHW_STREAM_REQUEST_BLOCK srb, PKSPIN_LOCK lock, ULONG* busy, PLIST_ENTRY list);
bool LeaveQueue(PKSPIN_LOCK lock, ULONG* busy, PLIST_ENTRY list, PHW_STREAM_REQUEST_BLOCK* next);

// The control lock. Device property requests and stream closes (the device queue), stream
// state changes (each stream's queue) and a playback format change (the worker, in its turn)
// program the chips and change the settings and the codec state; without it they would do so
// at once from different threads, and two of them could drive the shared bulk objects. They
// take it one at a time. A synchronization event, so it may be held across calls to the box
// and waits for the worker; the teardown never takes it, the worker only as below. Blocks
// without a time limit; passive level. Initialized first thing at SRB_INITIALIZE_DEVICE (a
// failed bring-up still gets property requests) and again with the stream queues.
void InitializeControlLock(DeviceContext* device);
void AcquireControlLock(DeviceContext* device);
void ReleaseControlLock(DeviceContext* device);

// The control lock for the transfer worker, which must never wait for a holder that waits for
// the worker (a stop, a microcode download): takes the lock and returns true, or returns false
// without it once a thread waits for the worker (between BeginWorkerWait and EndWorkerWait).
// Otherwise blocks without a time limit. Passive level.
bool AcquireControlLockForWorker(DeviceContext* device);
// Bracket a wait for the worker (its going idle or its exit). Neither call blocks.
void BeginWorkerWait(DeviceContext* device);
void EndWorkerWait(DeviceContext* device);

// Sets up the three streams' control queues and pending lists (empty lists, locks, zero
// counts and busy flags) and the control lock. Called by the bring-up before any stream can
// be opened.
void InitializeStreamQueues(DeviceContext* device);

// Completes every request in the stream's pending list with STATUS_CANCELLED and DataUsed 0.
void FlushStream(StreamContext* stream);

// Completion reports: the request is finished and must not be touched afterwards.
void CompleteDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb);
void CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK srb);

// Handler for commands the driver does not serve (and for those whose handler is not there).
void NotImplementedRequest(PHW_STREAM_REQUEST_BLOCK srb);
// Handler for commands that succeed without doing anything.
void SucceedRequest(PHW_STREAM_REQUEST_BLOCK srb);
