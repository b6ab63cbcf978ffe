// vorskacap's own state: the adapter's DeviceContext (the device extension every room of the
// driver reads and writes), the per-stream StreamContext, the queue entry that lives in each
// request's extension, the shared state constants, and the atomic access to Flags.
#pragma once

#include "functional/formats.h"
#include "functional/vorskacap.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/streamclass.h"
#include "platform/usb.h"

// DeviceContext::Flags.
inline constexpr ULONG DeviceFailed = 0x00000001;    // the box failed, was torn down or is gone
inline constexpr ULONG DeviceReleased = 0x00000010;  // teardown has run
inline constexpr ULONG TransferHalted = 0x00000100;  // no data moves until the next run

// DeviceContext::WorkerCommand.
inline constexpr ULONG WorkerCommandNone = 0;
inline constexpr ULONG WorkerCommandProcess = 1;
inline constexpr ULONG WorkerCommandExit = 2;

// DeviceContext::CodecMode.
inline constexpr ULONG CodecModeUnprepared = 1;
inline constexpr ULONG CodecModeReady = 3;  // programmed, stopped
inline constexpr ULONG CodecModeRunning = 4;

// DeviceContext::MicrocodeFamily.
inline constexpr ULONG MicrocodeFamilyNone = 0;
inline constexpr ULONG MicrocodeFamilyEncoder = 1;
inline constexpr ULONG MicrocodeFamilyDecoder = 2;

// DeviceContext::LoadedMicrocode.
inline constexpr ULONG LoadedMicrocodeNone = 0;
inline constexpr ULONG LoadedMicrocodeMpeg2_625 = 1;
inline constexpr ULONG LoadedMicrocodeMpeg2_525 = 2;
inline constexpr ULONG LoadedMicrocodeMpeg1_625 = 3;
inline constexpr ULONG LoadedMicrocodeMpeg1_525 = 4;
inline constexpr ULONG LoadedMicrocodeDecoder = 5;

// DeviceContext::PlaybackPhase.
inline constexpr ULONG PlaybackPhaseNone = 0;
inline constexpr ULONG PlaybackPhasePrepared = 1;
inline constexpr ULONG PlaybackPhaseRunning = 2;
inline constexpr ULONG PlaybackPhasePaused = 3;

inline constexpr ULONG AudioCodecShadowCount = 4;
inline constexpr ULONG OutputEncoderShadowSize = 257;

struct DeviceContext;

// The per-stream extension. The stream class owns its memory; stream open clears and fills it.
struct StreamContext {
  DeviceContext* Device;
  PHW_STREAM_OBJECT StreamObject;       // its StreamNumber tells the stream
  KS_VIDEOINFOHEADER* VideoInfoHeader;  // owned pool buffer (capture stream), freed at close
  KSSTATE State;                        // as last set by SRB_SET_STREAM_STATE
  HANDLE MasterClock;                   // as last given by SRB_INDICATE_MASTER_CLOCK
  LONGLONG AvgTimePerFrame;             // 100 ns units, from the open format when it has one
};

// The per-request extension of every request block: how a waiting request is linked into a
// request queue.
struct QueueEntry {
  LIST_ENTRY Link;
  PHW_STREAM_REQUEST_BLOCK Request;
};

struct DeviceContext;
struct StagedTransfer;

// Called where a staged transfer that moved every byte clean ends (the bus's completion, or the
// starter's thread when the bus completes at once), at up to dispatch level: `ended` is free
// again and is not touched by the transport afterwards; `next` (or nullptr) is the one lined up
// behind it, which goes out only when this returns TRUE (FALSE leaves it lined up, for a
// withdraw).
using StagedCleanEnd = BOOLEAN (*)(StagedTransfer* ended, ULONG moved, StagedTransfer* next, PVOID context);

// Who is told of a staged transfer's end: `CleanEnd` (with `Context`) when every byte moved
// clean, if given; otherwise, and for every other end, `EndedSignal` (or nullptr) is released
// and the transfer waits for FinishStagedTransfer.
struct StagedOwner {
  PKSEMAPHORE EndedSignal;
  StagedCleanEnd CleanEnd;
  PVOID Context;
};

// One staged bulk transfer on the bus (StartStagedTransfer in the transport): its own request
// packet and URB, so that the next can be lined up behind it while it runs. Stages that end
// clean are followed by the next from the bus's completion; a transfer that moved every byte
// clean goes to its owner's CleanEnd there, and the worker judges the others. Written by whoever
// moves the transfer on (the Handoff decides who), read by the worker once Ended is set; State
// and Next under StagedChainLock.
struct StagedTransfer {
  DeviceContext* Device;
  PIRP Request;                          // owned request packet
  _URB_BULK_OR_INTERRUPT_TRANSFER* Urb;  // owned pool buffer
  KEVENT Ended;  // set when a stage ended short or failed, it never started, or every byte moved
                 // with no CleanEnd to go to
  USBD_PIPE_HANDLE Pipe;
  ULONG TransferFlags;
  UCHAR* Buffer;
  ULONG Length;
  ULONG Moved;        // bytes before the stage in flight
  ULONG Stage;        // length of the stage in flight
  ULONG StageMoved;   // what the last stage moved
  NTSTATUS StageStatus;  // the last stage's request status, or why it never started
  ULONG CleanStages;  // stages that moved all they asked for with success, counted
  LONG Handoff;       // interlocked: the sender and the completion, the second of them goes on
  ULONG State;        // StagedTransfer* states (transport)
  BOOLEAN Entered;    // holds an entry to the transfer objects
  StagedTransfer* Next;  // lined up behind this one
  StagedOwner Owner;
  LARGE_INTEGER Started;  // performance counter at the start
};
// Capture reads in flight at most: the one running and those lined up behind it. One more than
// the capture allocator's 15 buffers, so a client that keeps all of them out never waits for a
// free transfer.
inline constexpr ULONG StagedTransferCount = 16;

// The adapter's state: the device extension, zero-filled by the stream class before the first
// request. Fields are in the order the driver's design lists them.
struct DeviceContext {
  ULONG Flags;  // DeviceFailed, DeviceReleased, TransferHalted
  PDEVICE_OBJECT LowerDevice;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptorBuffer;  // owned pool buffer
  PUSBD_INTERFACE_INFORMATION InterfaceInfo;                    // owned pool buffer
  _URB_PIPE_REQUEST* PipeUrb;                                   // owned pool buffer
  _URB_BULK_OR_INTERRUPT_TRANSFER* BulkUrb;                     // owned pool buffer
  PIRP TransferRequest;                                         // owned request packet
  USBD_PIPE_HANDLE BulkInPipe;
  USBD_PIPE_HANDLE BulkOutPipe;
  USBD_PIPE_HANDLE RecoveryPipe;
  BOOLEAN HighSpeedBus;
  // Who uses TransferRequest, BulkUrb and PipeUrb now, so that the teardown frees them only
  // once nobody does (EnterTransferObjects in the transport).
  KSPIN_LOCK TransferObjectLock;
  ULONG TransferObjectUsers;
  BOOLEAN TransferObjectsClosed;
  KEVENT TransferObjectsIdle;  // set when the last user leaves after the close
  // The staged transfers of stream data (allocated and freed with the transfer objects).
  StagedTransfer StagedTransfers[StagedTransferCount];
  KSPIN_LOCK StagedChainLock;
  BOOLEAN StagedChainClosed;  // nothing lined up starts by itself any more (the worker exits)

  // Transfer worker.
  ULONG WorkerCommand;
  LIST_ENTRY WorkList;
  KSPIN_LOCK WorkListLock;
  KEVENT WorkerExited;
  KEVENT WorkerIdle;
  KSEMAPHORE WorkSemaphore;
  // The data requests in flight, oldest first: the request of StagedTransfers[i] in InFlight[i],
  // from InFlightHead on, InFlightCount of them (a ring: transfers end in the order they start).
  // Under WorkListLock, as are the flags below.
  PHW_STREAM_REQUEST_BLOCK InFlight[StagedTransferCount];
  ULONG InFlightHead;
  ULONG InFlightCount;
  BOOLEAN ChainOpen;   // a capture read may be lined up behind the newest in flight by its queuer
  BOOLEAN HeadHeld;    // the oldest in flight is lined up but will not start: its request moves no data now
  BOOLEAN WorkerBusy;  // the worker is awake and sets WorkerIdle itself before it waits
  HANDLE WorkerThread;
  volatile LONG WorkCount;  // interlocked only

  // Request queues.
  KEVENT ControlLock;    // the requests that program the box beside the streams (dispatch.h)
  KEVENT ControlLockChanged;  // notification: the lock was released or the worker is awaited
  volatile LONG WorkerAwaited;  // interlocked: threads waiting for the worker (dispatch.h)
  KSPIN_LOCK QueueLock;  // all four queues
  LIST_ENTRY DeviceQueue;
  ULONG DeviceQueueBusy;
  ULONG DeviceQueueReady;
  LIST_ENTRY PendingList[StreamCount];
  KSPIN_LOCK PendingLock[StreamCount];
  ULONG PendingCount[StreamCount];
  LIST_ENTRY StreamQueue[StreamCount];
  ULONG StreamQueueBusy[StreamCount];

  // Box and codec chip.
  ULONG BoardCode;
  ULONG MicrocodeFamily;  // MicrocodeFamily*
  ULONG CodecMode;        // CodecMode*
  ULONG CaptureMode;      // CaptureModeMpeg2, CaptureModeMpeg1
  ULONG LoadedMicrocode;  // LoadedMicrocode*
  BOOLEAN EncoderStarted;

  // Encoder settings.
  ULONG HorzResolution;
  ULONG VertResolution;
  ULONG BitRate;  // bit/s
  ULONG PeakBitRate;
  ULONG MinBitRate;
  ULONG MaxBitRate;
  ULONG DefaultBitRate;
  ULONG VariableBitRateSupport;
  // The stored rates when this bus could not carry them and the run uses its bound instead
  // (0: the run uses what is stored); kept in the registry until the user changes the rate.
  ULONG StoredBitRate;
  ULONG StoredPeakBitRate;

  StreamContext* OpenStream[StreamCount];

  // Picture controls and video front end.
  ULONG Brightness;
  ULONG Contrast;
  ULONG Hue;
  ULONG Saturation;
  ULONG Sharpness;
  ULONG VideoStandard;  // one KS_AnalogVideoStandard bit
  ULONG OutputEnable;
  ULONG VcrTiming;

  ULONG StreamOpenCount[StreamCount];
  ULONG MpegStreamsOpen;
  LONG VideoInputIndex;
  LONG AudioInputIndex;  // -1: none

  // Audio.
  ULONG AudioSamplingFrequency;  // Hz
  LONG AudioVolumeLevel;         // dB, -50..0
  UCHAR AudioFlagB;
  UCHAR AudioFlagA;
  UCHAR AudioCodecShadow[AudioCodecShadowCount];

  UCHAR DecoderStatusByte;
  UCHAR OutputEncoderShadow[OutputEncoderShadowSize];
  ULONG RegisterReadValue;
  ULONG DecoderPrimed;
  ULONG PlaybackPhase;  // PlaybackPhase*
  ULONG EraseStatus;
};

// Flags is read by the worker and the request threads while the transport and the teardown
// change it, so it is only read and changed as atomic steps. Neither call blocks.
ULONG ReadDeviceFlags(DeviceContext* device);
void SetDeviceFlags(DeviceContext* device, ULONG bits);
void ClearDeviceFlags(DeviceContext* device, ULONG bits);

// A stream's State changes on its control thread while the worker and the data entry read it.
// Neither call blocks.
KSSTATE ReadStreamState(StreamContext* stream);
void WriteStreamState(StreamContext* stream, KSSTATE state);
