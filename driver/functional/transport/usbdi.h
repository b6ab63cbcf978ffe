// USB transport of vorskacap: configuration of the box and its two bulk pipes, synchronous URB
// submission, pipe reset and port query, the recovered block transfer of microcode data and the
// staged bulk transfer of stream data.
//
// Every call here blocks the calling thread (passive level) until the bus driver completes
// its request; none has a time limit. TransferRequest and BulkUrb serve one bulk transfer or
// port query at a time and PipeUrb one pipe reset at a time, so callers must not overlap
// those; what the transport does guard is their lifetime: every user holds an entry
// (EnterTransferObjects) while it touches them, and FreeTransferObjects waits for the holders.
// SubmitUrb and AbortPipe are reentrant and use none of the shared objects.
#pragma once

#include "platform/ntstatus.h"
#include "platform/usb.h"

struct DeviceContext;
struct StagedTransfer;
struct StagedOwner;

// ---- configuration -------------------------------------------------------------------------
// Size of the first configuration descriptor read (a larger wTotalLength is read again).
inline constexpr ULONG ConfigurationReadSize = 521;
// Per-pipe transfer size asked for at selection.
inline constexpr ULONG PipeMaximumTransferSize = 0x100000;
// A pipe whose maximum packet size is above this marks the box as on a high-speed bus.
inline constexpr USHORT FullSpeedMaxPacketSize = 64;

// ---- recovery --------------------------------------------------------------------------------
// Attempts of one BlockTransfer, and retried stage failures of a StagedBulkTransfer between good
// stages.
inline constexpr ULONG TransferRetryLimit = 50;
// Pause before a retry: 10 ms as a relative wait in 100 ns units.
inline constexpr LONGLONG TransferRetryPause = -100000;
// Largest stage of a StagedBulkTransfer, and the run of empty stages that ends one.
inline constexpr ULONG StageSize = 0x10000;
inline constexpr ULONG EmptyStageLimit = 10;

// Transfer flags of the stream directions.
inline constexpr ULONG CaptureTransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
inline constexpr ULONG PlaybackTransferFlags = USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK;

// Reads the configuration descriptor (521 bytes, then wTotalLength if larger), selects it with
// its first interface and records ConfigurationDescriptorBuffer, ConfigurationHandle,
// InterfaceInfo, BulkInPipe, BulkOutPipe and HighSpeedBus. Runs once at bring-up, before the
// transfer objects exist. STATUS_INSUFFICIENT_RESOURCES: no memory or no interface descriptor;
// STATUS_DEVICE_DATA_ERROR: the box returned no (or no usable) configuration descriptor, and
// nothing was selected; otherwise the select request's status.
NTSTATUS ConfigureDevice(DeviceContext* device);
// Frees InterfaceInfo and ConfigurationDescriptorBuffer if present and forgets them.
void FreeConfiguration(DeviceContext* device);

// Allocates TransferRequest (stack size of LowerDevice), then BulkUrb, then PipeUrb.
// STATUS_INSUFFICIENT_RESOURCES at the first failure; what exists stays for
// FreeTransferObjects. Never touches the bus.
NTSTATUS AllocateTransferObjects(DeviceContext* device);
// Closes the transfer objects to new users, waits for the threads that hold an entry (see
// WaitEndingStalledTransfers for the bound), then frees BulkUrb, PipeUrb and TransferRequest
// if present and forgets them.
void FreeTransferObjects(DeviceContext* device);

// An entry to the shared transfer objects, held from before a thread first touches
// TransferRequest, BulkUrb or PipeUrb to after its last touch. False (nothing held) once
// FreeTransferObjects has closed them. Entries nest. Neither call blocks.
bool EnterTransferObjects(DeviceContext* device);
void LeaveTransferObjects(DeviceContext* device);

// ---- stalled transfers -----------------------------------------------------------------------
// How long a wait for the transfer path (the worker going idle or ending, the transfer
// objects' users leaving) lasts before it counts the box as no longer answering: 8 seconds as
// a relative wait in 100 ns units. The longest healthy transfer it can meet is one playback
// buffer of the allocator's 614,400 bytes drained at about 1 Mbit/s (under 5 s); a capture
// buffer of 131,072 bytes at the lowest rate of 1 Mbit/s takes about 1 s. It stays under the
// stream class's 15-second request time-out.
inline constexpr LONGLONG TransferStallBound = -80000000;
// The same for a playback stop: what is still on its way to the box is dropped by the stop
// anyway, so a box that takes it slowly (a stream whose headers claim a tiny mux rate) is not
// waited for: a quarter of a second, then the transfer is aborted.
inline constexpr LONGLONG PlaybackStopBound = -2500000;

// Waits until `event` is set. Each `bound` (a relative wait, TransferStallBound for every wait
// but a playback stop) that passes without it aborts both bulk pipes, which ends a transfer
// the box has stopped answering with a cancelled status, and waits again: the wait never
// passes a transfer that still holds the shared objects. Returns the aborts it sent. Passive
// level.
ULONG WaitEndingStalledTransfers(DeviceContext* device, PKEVENT event, LONGLONG bound);

// An abort-pipe request for `pipe` on its own request packet and URB: the bus ends the
// transfers in progress on the pipe with a cancelled status. Returns the submission's status;
// STATUS_INVALID_PARAMETER for a pipe the configuration did not give, nothing sent.
NTSTATUS AbortPipe(DeviceContext* device, USBD_PIPE_HANDLE pipe);

// Sends a fully prepared URB on its own request packet and returns the packet's final status;
// the URB's output fields are final on return. STATUS_INSUFFICIENT_RESOURCES when no packet
// could be allocated (the URB then only has its Status preset). Never changes Flags.
NTSTATUS SubmitUrb(DeviceContext* device, PURB urb);

// Resets a pipe through PipeUrb and SubmitUrb; returns the submission's status.
NTSTATUS ResetPipe(DeviceContext* device, USBD_PIPE_HANDLE pipe);

// Clears *portStatus, then asks the bus for the port status bits on TransferRequest.
// BlockTransfer, StagedBulkTransfer and GetPortStatus return STATUS_INVALID_DEVICE_STATE, without
// touching the bus, while the transfer objects are not allocated.
NTSTATUS GetPortStatus(DeviceContext* device, PULONG portStatus);

// Moves the transfer the caller prepared in BulkUrb, resetting RecoveryPipe after every failed
// attempt. Device-not-responding with the port attached is resumed from where it stopped after
// 10 ms, up to 50 attempts; a lost port sets DeviceFailed; any other failure ends at once. A
// final failure leaves TransferHalted set. Returns the last attempt's status.
NTSTATUS BlockTransfer(DeviceContext* device);

// Moves `length` bytes between `buffer` and `pipe` in stages of at most StageSize and reports
// the bytes moved in *moved. Transaction errors are passed over (pipe reset),
// device-not-responding and buffer-overrun retried after 10 ms up to 50 times between good
// stages, ten empty stages in a row end the call with TransferHalted set, a lost port sets
// DeviceFailed, any other bus error ends it with TransferHalted set. A length of 0 succeeds
// without touching the bus; a missing buffer gives STATUS_INSUFFICIENT_RESOURCES. The
// one-at-a-time form, for a caller that owns the transfer path alone (the worker uses the steps
// below): StartStagedTransfer on the first of StagedTransfers with no owner, then
// FinishStagedTransfer.
NTSTATUS StagedBulkTransfer(DeviceContext* device, USBD_PIPE_HANDLE pipe, ULONG length,
                            PULONG moved, ULONG transferFlags, PVOID buffer);

// The staged transfer in steps, so that the next can be lined up while one runs and the bus goes
// from one to the next without waiting for anyone. `transfer` is one of
// DeviceContext::StagedTransfers, free (not started, or finished). StartStagedTransfer sends its
// first stage now (the bus may complete it, and all that follows, before the call returns); what
// went wrong before the bus (see StagedBulkTransfer) is kept for the finish. A transfer that moves
// every byte clean goes to owner->CleanEnd when there is one; otherwise, and at every other end,
// owner->EndedSignal (or nullptr) is released once each time the transfer becomes the caller's to
// look at (StagedTransferEnded), so one wait can serve it and other work. Never blocks.
void StartStagedTransfer(DeviceContext* device, StagedTransfer* transfer, USBD_PIPE_HANDLE pipe,
                         ULONG length, ULONG transferFlags, PVOID buffer, const StagedOwner* owner);
// Lines `transfer` up behind `after` (started, running or lined up itself), whose last stage,
// when it ends with all its bytes and its CleanEnd lets it, sends this one's first: the bus sees
// the stages in the order and with the lengths a one-at-a-time transfer gives. False, with
// nothing sent and `transfer` still free, when `after` no longer runs or waits, the chain is
// closed, or the transfer could not go out (no bytes, no buffer, no transfer objects): the
// caller starts it in its turn instead. Never blocks and never sends anything itself, so it may
// be called under a spin lock (StagedChainLock and TransferObjectLock are taken inside).
bool LineUpStagedTransfer(DeviceContext* device, StagedTransfer* transfer, USBD_PIPE_HANDLE pipe,
                          ULONG length, ULONG transferFlags, PVOID buffer, StagedTransfer* after,
                          const StagedOwner* owner);
// True once a started transfer waits for FinishStagedTransfer (which then judges what is left
// without waiting for the bus, unless a judged stage sends more). Never blocks.
bool StagedTransferEnded(StagedTransfer* transfer);
// Waits for a started transfer, judging each stage that did not move all it asked for by the
// rules of StagedBulkTransfer and sending the stages that follow from the worker, and returns
// what StagedBulkTransfer returns; a transfer judged here no longer goes to a CleanEnd. The
// transfer is free again afterwards. Passive level.
NTSTATUS FinishStagedTransfer(DeviceContext* device, StagedTransfer* transfer, PULONG moved);
// From now on a lined-up transfer never starts by itself (each is withdrawn or finished by the
// worker), until the transfer objects are allocated again. For the worker's exit. Never blocks.
void CloseStagedChain(DeviceContext* device);
// A transfer lined up behind one that ended on a failed or short stage, or whose CleanEnd held it,
// never starts by itself: this takes it back (true; it is free again and sent nothing). False
// when it has started (it must be finished). Never blocks.
bool WithdrawStagedTransfer(DeviceContext* device, StagedTransfer* transfer);

// Diagnostic hook: a label and an elapsed tick count with the counter's frequency. Changes no
// state; does nothing in this build.
void TimingTrace(const char* label, LONGLONG elapsedTicks, LONGLONG frequency);
