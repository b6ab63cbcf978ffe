// The MPEG decoder: preparation (erase and decoder microcode), unit set-up, start and stop.
// Each step that ends on failure ends on any status other than STATUS_SUCCESS.
#include "functional/codec/decoder.h"

#include "functional/chips/audiocodec.h"
#include "functional/chips/outputencoder.h"
#include "functional/codec/codecblock.h"
#include "functional/codec/microcode.h"
#include "functional/devicecontext.h"
#include "functional/transport/vendorcmd.h"

namespace {

// InitializeDecoderUnits sends these in array order.
constexpr CodecBlockId kInitBlocks[] = {CodecBlockId::DecoderInit1, CodecBlockId::DecoderInit2,
                                        CodecBlockId::DecoderInit3};

}  // namespace

// All three conditions must hold, because the encoder shares these fields and may have replaced
// the microcode since the decoder last ran.
bool DecoderNeedsPreparation(const DeviceContext* device) {
  return !(device->MicrocodeFamily == MicrocodeFamilyDecoder &&
           device->LoadedMicrocode == LoadedMicrocodeDecoder &&
           device->CodecMode != CodecModeUnprepared);
}

NTSTATUS PrepareDecoder(DeviceContext* device) {
  // Set before the erase, so that a failure in either step leaves DecoderNeedsPreparation
  // answering yes. The mode is still unprepared on success, and StartDecoder refuses to run until
  // it becomes ready.
  device->CodecMode = CodecModeUnprepared;
  NTSTATUS status = EraseMemory(device);
  if (status != STATUS_SUCCESS) return status;
  status = LoadDecoderMicrocode(device);
  if (status != STATUS_SUCCESS) return status;
  // Recorded only once the download has succeeded.
  device->LoadedMicrocode = LoadedMicrocodeDecoder;
  return STATUS_SUCCESS;
}

NTSTATUS LoadDecoderMicrocode(DeviceContext* device) {
  return LoadMicrocodeFile(device, LoadedMicrocodeDecoder);
}

NTSTATUS InitializeDecoderUnits(DeviceContext* device) {
  for (CodecBlockId block : kInitBlocks) {
    NTSTATUS status = SendCodecBlock(device, block);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS StartDecoder(DeviceContext* device) {
  if (device->CodecMode == CodecModeRunning) return STATUS_SUCCESS;
  if (device->CodecMode != CodecModeReady) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = SendChipCommand(device, ChipCmdStartDecoding);
  if (status != STATUS_SUCCESS) return status;
  status = SendDecoder0090Block(device);
  if (status != STATUS_SUCCESS) return status;
  status = SendDecoderAudioBlock(device);
  if (status != STATUS_SUCCESS) return status;
  status = SendCodecBlock(device, CodecBlockId::Decoder0093);
  if (status != STATUS_SUCCESS) return status;
  status = SendCodecBlock(device, CodecBlockId::Decoder0098);
  if (status != STATUS_SUCCESS) return status;
  // Reached only when every block was accepted. After an earlier failure the mode is still ready,
  // so another call repeats the sequence from the chip command.
  device->CodecMode = CodecModeRunning;
  return STATUS_SUCCESS;
}

NTSTATUS StopDecoder(DeviceContext* device) {
  if (device->CodecMode != CodecModeRunning) {
    device->CodecMode = CodecModeReady;
    return STATUS_SUCCESS;
  }
  // Sent before muting and blanking, so a failure here can return with nothing to undo.
  NTSTATUS status = SendCodecBlock(device, CodecBlockId::DecoderStop1);
  if (status != STATUS_SUCCESS) return status;

  // Audio and picture stay quiet while the decoder drains its units.
  SetAudioMute(device, 1);
  BlankVideoOutput(device, TRUE);
  SendCodecBlock(device, CodecBlockId::DecoderStop2);
  status = SendCodecBlock(device, CodecBlockId::DecoderStop3);
  // Picture and sound are restored before the status of stop 3 is examined; returning first would
  // leave the output blanked and muted.
  BlankVideoOutput(device, FALSE);
  SetAudioMute(device, 0);

  // The mode stays running on failure, so a later call sends the stop blocks again instead of
  // taking the early return.
  if (status != STATUS_SUCCESS) return status;
  device->CodecMode = CodecModeReady;
  return STATUS_SUCCESS;
}
