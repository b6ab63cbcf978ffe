// The transfer worker: the one system thread that serves the data requests of the capture and
// playback streams, oldest first, each completed after the one before it, with staged bulk
// transfers. Capture reads queued while one runs are lined up behind it on the bus by whoever
// queues them, and a transfer that moves every byte clean completes its request where the bus
// completes its last stage and goes on to the next: while reads are queued, nobody sleeps between
// buffers. The worker takes the rest: writes, format changes, requests that move no data, stages
// to judge (with the reads lined up behind them taken again in their turn) and the exit. It
// lives from a successful bring-up to the teardown.
//
// A queued request waits in WorkList linked through the QueueEntry of its own request
// extension (data requests never use a request queue, so the entry is free for this).
#pragma once

#include "platform/ntstatus.h"
#include "platform/streamclass.h"

struct DeviceContext;
struct StreamContext;

// Starts the worker: sets up WorkList, WorkListLock, WorkCount, WorkerCommand, the events
// WorkerIdle and WorkerExited (clear) and WorkSemaphore, then creates the thread and records
// its handle in WorkerThread. Passive level; does not wait for the thread to run and never
// touches the bus. Returns the thread creation's status; on failure no worker exists.
NTSTATUS StartTransferWorker(DeviceContext* device);

// Gives a data request (SRB_READ_DATA or SRB_WRITE_DATA, status already STATUS_PENDING) to the
// worker, which completes it later, in the order given; a capture read that can go behind the
// read in flight is lined up on the bus here, without a wake of the worker. Never blocks and
// never sends anything to the bus itself. When no worker is
// running (never started, or told to exit) the request is completed at once with
// STATUS_DEVICE_NOT_CONNECTED and DataUsed 0, so that no request is left without an owner.
//
// A request completes with the bytes it carries in DataUsed: those moved, or 0 when it moved
// none, and then its status says why (NoTransferStatus; STATUS_CANCELLED for one still
// queued when the worker exits). A transfer that fails reports its status with the bytes it
// moved.
void QueueTransferRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb);

// Orders the worker to exit and waits until it has completed every request still queued and
// ended; then closes its handle. A transfer that stalls the exit is aborted after each
// TransferStallBound (WaitEndingStalledTransfers). Returns at once when no worker was started
// or it was stopped before. Must not overlap the bring-up.
void StopTransferWorker(DeviceContext* device);

// Waits until WorkerIdle is set: every request given to the worker so far has been completed.
// When `bound` (TransferStallBound, or PlaybackStopBound for a playback stop) passes first,
// the transfer in progress is aborted (it completes with a cancelled status and the bytes it
// moved) and the wait goes on, so a box that stops answering cannot hang a stop. Returns the
// aborts sent; at once when no worker is running. For the stream stops.
ULONG WaitForTransferWorkerIdle(DeviceContext* device, LONGLONG bound);

// What a data request moves now: STATUS_PENDING when the worker would transfer it; otherwise
// the status it completes with, without data: STATUS_CANCELLED while its stream is stopped;
// while it pauses STATUS_SUCCESS for a read (no data flows yet, none is lost) and
// STATUS_INVALID_DEVICE_STATE for a write (its bytes are not sent); STATUS_DEVICE_NOT_CONNECTED
// once the device failed or was torn down, STATUS_IO_DEVICE_ERROR while the transport is
// halted after an error (until the next run). Reads only.
NTSTATUS NoTransferStatus(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb);
