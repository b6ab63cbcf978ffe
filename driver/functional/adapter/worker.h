// The transfer worker: the one system thread that moves all MPEG stream data. Data requests of
// the capture and playback streams are queued to it and worked off one at a time, oldest
// first, with staged bulk transfers; it lives from a successful bring-up to the teardown.
//
// A queued request waits in WorkList linked through the QueueEntry of its own request
// extension (data requests never use a request queue, so the entry is free for this).
#pragma once

#include "platform/ntstatus.h"
#include "platform/streamclass.h"

struct DeviceContext;

// Starts the worker: sets up WorkList, WorkListLock, WorkCount, WorkerCommand, the events
// WorkerIdle and WorkerExited (clear) and WorkSemaphore, then creates the thread and records
// its handle in WorkerThread. Passive level; does not wait for the thread to run and never
// touches the bus. Returns the thread creation's status; on failure no worker exists.
NTSTATUS StartTransferWorker(DeviceContext* device);

// Gives a data request (SRB_READ_DATA or SRB_WRITE_DATA, status already STATUS_PENDING) to the
// worker, which completes it later. Never blocks. When no worker is running (never started, or
// told to exit) the request is completed at once with STATUS_SUCCESS and DataUsed as it came,
// so that no request is left without an owner.
void QueueTransferRequest(DeviceContext* device, PHW_STREAM_REQUEST_BLOCK srb);

// Orders the worker to exit and waits, without a time limit, until it has completed every
// request still queued (STATUS_SUCCESS, no data) and ended; then closes its handle. Returns at
// once when no worker was started or it was stopped before. Must not overlap the bring-up.
void StopTransferWorker(DeviceContext* device);

// Waits, without a time limit, until WorkerIdle is set: every request given to the worker so
// far has been completed. Returns at once when no worker is running. For the stream stops.
void WaitForTransferWorkerIdle(DeviceContext* device);
