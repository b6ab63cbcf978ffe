// Stream request handling besides the state changes: get state, master clock, data entries
// and the playback type change.
#include "functional/adapter/streamrequests.h"

#include "functional/adapter/controls.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/worker.h"
#include "functional/codec/decoder.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/transport/vendorcmd.h"

namespace {

// A format longer than its header carries the playback block; its line standard byte is
// the block's first.
constexpr ULONG PlaybackBlockOffset = offsetof(PlaybackDataFormat, Block);
constexpr ULONG LineStandardOffset = PlaybackBlockOffset + offsetof(PlaybackFormatBlock, LineStandard);

KSSTREAM_HEADER* FirstHeader(PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->NumberOfBuffers == 0) return nullptr;
  return srb->CommandData.DataBufferArray;
}

// The standard playback of material with this line byte asks for: the current one when it
// is of the material's line class (a SECAM standard then becomes SECAM-B), else the class's
// first standard.
ULONG PlaybackStandard(ULONG current, UCHAR lineStandard) {
  const ULONG currentClass = VideoStandardClass(current);
  if (lineStandard == PlaybackLineStandard525)
    return currentClass == VideoStandardClass525 ? current : KS_AnalogVideo_NTSC_M;
  if (currentClass != VideoStandardClass625) return KS_AnalogVideo_PAL_B;
  return (current & SecamFamilyStandards) != 0 ? KS_AnalogVideo_SECAM_B : current;
}

// A buffer holding a new format. Only a programmed, stopped decoder and a format with the
// playback block (whose line byte lies inside the buffer) lead to the chip; nothing that
// happens there changes the request's success.
void TypeChange(DeviceContext* device, KSSTREAM_HEADER* header) {
  const auto* format = static_cast<const KSDATAFORMAT*>(header->Data);
  if (format == nullptr || header->FrameExtent < sizeof(KSDATAFORMAT)) return;
  if (device->CodecMode != CodecModeReady || format->FormatSize <= PlaybackBlockOffset ||
      header->FrameExtent <= LineStandardOffset)
    return;
  const UCHAR lineStandard = static_cast<const UCHAR*>(header->Data)[LineStandardOffset];
  (void)SetVideoStandard(device, PlaybackStandard(device->VideoStandard, lineStandard));
  SetPlaybackRouting(device, TRUE);
  (void)SendControlCommand(device, ControlCmdFormatChange);
  (void)StartDecoder(device);
}

void ReceiveMpegData(PHW_STREAM_REQUEST_BLOCK srb, SRB_COMMAND accepted) {
  if (srb->Command != accepted) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    CompleteStreamRequest(srb);
    return;
  }
  // Every request, in every state, a format change too, goes through the worker: none can
  // overtake those queued before it, and nothing here waits (a client may send its next
  // buffer from the worker's completion of the last).
  srb->Status = STATUS_PENDING;
  QueueTransferRequest(DeviceOf(srb), srb);
}

void CancelFormatChange(PHW_STREAM_REQUEST_BLOCK srb) {
  if (KSSTREAM_HEADER* header = FirstHeader(srb)) header->DataUsed = 0;
  srb->Status = STATUS_CANCELLED;
  CompleteStreamRequest(srb);
}

}  // namespace

void FormatChangeInTurn(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  // Whoever waits for the worker now is stopping the stream or loading new microcode: the
  // format no longer applies, and waiting for its lock would hold both of us for good.
  if (!AcquireControlLockForWorker(device)) {
    CancelFormatChange(srb);
    return;
  }
  // Checked under the lock: a stop that came while the format waited its turn has the last word.
  if (ReadStreamState(StreamOf(srb)) == KSSTATE_STOP) {
    ReleaseControlLock(device);
    CancelFormatChange(srb);
    return;
  }
  srb->Status = STATUS_SUCCESS;
  if (KSSTREAM_HEADER* header = FirstHeader(srb)) TypeChange(device, header);  // the worker's have one
  ReleaseControlLock(device);
  // After the release: the completion may send the next request from this thread.
  CompleteStreamRequest(srb);
}

void GetStreamStateRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  const KSSTATE state = ReadStreamState(StreamOf(srb));
  srb->CommandData.StreamState = state;
  srb->ActualBytesTransferred = sizeof(KSSTATE);
  srb->Status = state == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
}

void IndicateMasterClockRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamOf(srb)->MasterClock = srb->CommandData.MasterClockHandle;
}

void ProposeAnalogVideoFormatRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!VerifyFormat(srb->CommandData.OpenFormat, StreamNumberAnalogVideo)) srb->Status = STATUS_NO_MATCH;
}

void CaptureDataPacket(PHW_STREAM_REQUEST_BLOCK srb) { ReceiveMpegData(srb, SRB_READ_DATA); }

void PlaybackDataPacket(PHW_STREAM_REQUEST_BLOCK srb) { ReceiveMpegData(srb, SRB_WRITE_DATA); }

void AnalogVideoDataPacket(PHW_STREAM_REQUEST_BLOCK srb) {
  srb->Status = srb->Command == SRB_WRITE_DATA ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
  CompleteStreamRequest(srb);
}
