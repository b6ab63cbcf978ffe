// The MPEG streams' state transitions and the five sequences they run.
//
// The new State is stored before a sequence runs, so data requests the worker takes during a
// stop already see the stream stopped and complete without a transfer; the stop's wait for
// the worker then ends once the transfer in progress (if any) is over. Nothing is rolled back
// when a sequence fails: the stream is in the state it was asked for, and the request says
// what went wrong.
#include "functional/adapter/streamstate.h"

#include "functional/adapter/controls.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/worker.h"
#include "functional/capturemodes.h"
#include "functional/chips/outputencoder.h"
#include "functional/codec/decoder.h"
#include "functional/codec/encoder.h"
#include "functional/debuglog.h"
#include "functional/devicecontext.h"
#include "functional/transport/usbdi.h"
#include "functional/transport/vendorcmd.h"

namespace {

bool FromStopOrAcquire(KSSTATE previous) {
  return previous == KSSTATE_STOP || previous == KSSTATE_ACQUIRE;
}

// Stores the request's new state and returns the one it replaces.
KSSTATE TakeNewState(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamContext* stream = StreamOf(srb);
  const KSSTATE previous = ReadStreamState(stream);
  WriteStreamState(stream, srb->CommandData.StreamState);
  return previous;
}

const char* StateName(KSSTATE state) {
  switch (state) {
    case KSSTATE_STOP:
      return "stop";
    case KSSTATE_ACQUIRE:
      return "acquire";
    case KSSTATE_PAUSE:
      return "pause";
    case KSSTATE_RUN:
      return "run";
  }
  return "unknown";
}

// One line per state change: its result, an error when the sequence failed.
void ReportStateChange(PHW_STREAM_REQUEST_BLOCK srb, const char* stream, KSSTATE previous) {
  const KSSTATE state = srb->CommandData.StreamState;
  if (NT_SUCCESS(srb->Status))
    VSK_TRACE("%s stream: %s -> %s", stream, StateName(previous), StateName(state));
  else
    VSK_ERROR("%s stream: %s -> %s failed %08X", stream, StateName(previous), StateName(state),
              srb->Status);
}

}  // namespace

NTSTATUS PrepareCapture(DeviceContext* device) {
  // The download below drives the shared bulk objects, which a transfer still in progress
  // (the stream left run through acquire) holds until it ends.
  (void)WaitForTransferWorkerIdle(device, TransferStallBound);
  device->DecoderPrimed = 0;
  device->PlaybackPhase = PlaybackPhaseNone;
  (void)SendControlCommand(device, ControlCmdCodecPrepare);
  device->DecoderStatusByte = 0;
  device->CodecMode = CodecModeUnprepared;
  (void)SendChipCommand(device, ChipCmdReset);

  const bool mpeg1 = device->CaptureMode != CaptureModeMpeg2;
  // Always yes after the reset above: every capture start loads the encoder afresh.
  if (mpeg1 ? NeedsMpeg1Preparation(device) : NeedsMpeg2Preparation(device)) {
    (void)BlankVideoOutput(device, TRUE);
    SetPlaybackRouting(device, TRUE);
    const NTSTATUS status = mpeg1 ? PrepareMpeg1Encoder(device) : PrepareMpeg2Encoder(device);
    if (!NT_SUCCESS(status)) return status;  // routing and blanking stay as they are
    SetPlaybackRouting(device, FALSE);
    (void)BlankVideoOutput(device, FALSE);
  }

  (void)SendControlCommand(device, ControlCmdEncodeBegin);
  return mpeg1 ? StartMpeg1Encoder(device) : StartMpeg2Encoder(device);
}

NTSTATUS StopCapture(DeviceContext* device, StreamContext* stream) {
  (void)WaitForTransferWorkerIdle(device, TransferStallBound);
  NTSTATUS status = STATUS_SUCCESS;
  if ((ReadDeviceFlags(device) & DeviceReleased) == 0) {
    (void)SendControlCommand(device, ControlCmdCodecIdle);
    device->DecoderStatusByte = 0;
    status = device->CaptureMode != CaptureModeMpeg2 ? StopMpeg1Encoder(device)
                                                     : StopMpeg2Encoder(device);
  }
  FlushStream(stream);
  return status;
}

NTSTATUS PreparePlayback(DeviceContext* device) {
  (void)WaitForTransferWorkerIdle(device, TransferStallBound);  // as in PrepareCapture
  (void)SendControlCommand(device, ControlCmdCodecPrepare);
  (void)SendChipCommand(device, ChipCmdReset);
  device->CodecMode = CodecModeUnprepared;
  // Always yes after the line above, so the decoder microcode is loaded afresh every time;
  // PrepareDecoder itself erases and loads.
  (void)DecoderNeedsPreparation(device);
  (void)BlankVideoOutput(device, TRUE);
  SetPlaybackRouting(device, TRUE);
  const NTSTATUS status = PrepareDecoder(device);
  if (NT_SUCCESS(status)) {
    (void)BlankVideoOutput(device, FALSE);
    device->DecoderPrimed = 1;
  }
  return status;
}

NTSTATUS StartPlayback(DeviceContext* device, bool firstStart) {
  NTSTATUS status;
  if (firstStart) {
    status = SendChipCommand(device, ChipCmdRunMicrocode);
    if (!NT_SUCCESS(status)) return status;
  }
  status = SendChipCommand(device, ChipCmdStartPlayback);
  if (!NT_SUCCESS(status)) return status;
  status = InitializeDecoderUnits(device);
  if (NT_SUCCESS(status)) {
    device->MicrocodeFamily = MicrocodeFamilyDecoder;
    device->CodecMode = CodecModeReady;
  }
  return status;
}

NTSTATUS StopPlayback(DeviceContext* device, StreamContext* stream) {
  (void)WaitForTransferWorkerIdle(device, PlaybackStopBound);
  device->DecoderStatusByte = 0;
  (void)SendControlCommand(device, ControlCmdCodecIdle);
  const NTSTATUS status = StopDecoder(device);
  FlushStream(stream);
  return status;
}

void CaptureSetStateRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  const KSSTATE state = srb->CommandData.StreamState;
  const KSSTATE previous = TakeNewState(srb);
  switch (state) {
    case KSSTATE_STOP:
      (void)StopCapture(device, StreamOf(srb));
      srb->Status = STATUS_SUCCESS;
      break;
    case KSSTATE_ACQUIRE:
      break;
    case KSSTATE_PAUSE:
      // From run (or pause) the encoder simply keeps running.
      if (FromStopOrAcquire(previous)) srb->Status = PrepareCapture(device);
      break;
    case KSSTATE_RUN:
      ClearDeviceFlags(device, TransferHalted);
      break;
    default:
      srb->Status = STATUS_UNSUCCESSFUL;
      break;
  }
  ReportStateChange(srb, "capture", previous);
}

void PlaybackSetStateRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  const KSSTATE state = srb->CommandData.StreamState;
  const KSSTATE previous = TakeNewState(srb);
  switch (state) {
    case KSSTATE_STOP:
      device->DecoderPrimed = 0;
      (void)StopPlayback(device, StreamOf(srb));
      srb->Status = STATUS_SUCCESS;
      break;
    case KSSTATE_ACQUIRE:
      break;
    case KSSTATE_PAUSE:
      if (FromStopOrAcquire(previous)) {
        // A decoder the preload property prepared is used as it is.
        if (device->DecoderPrimed == 0) srb->Status = PreparePlayback(device);
        device->PlaybackPhase = PlaybackPhasePrepared;
      } else if (previous == KSSTATE_RUN && device->PlaybackPhase == PlaybackPhaseRunning) {
        srb->Status = StopPlayback(device, StreamOf(srb));
        device->PlaybackPhase = PlaybackPhasePaused;
      }
      break;
    case KSSTATE_RUN:
      if (device->PlaybackPhase == PlaybackPhasePrepared)
        srb->Status = StartPlayback(device, true);
      else if (device->PlaybackPhase == PlaybackPhasePaused)
        srb->Status = StartPlayback(device, false);
      ClearDeviceFlags(device, TransferHalted);
      device->PlaybackPhase = PlaybackPhaseRunning;
      break;
    default:
      srb->Status = STATUS_UNSUCCESSFUL;
      break;
  }
  ReportStateChange(srb, "playback", previous);
}
