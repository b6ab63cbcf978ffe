// One-time programming of the box's analog peripherals at device start, and the output
// encoder's write path with its register shadow (the chip cannot be read back).
#include "functional/peripherals.h"

#include <cstring>

#include "functional/formats.h"
#include "functional/outputencoder_regs.h"
#include "functional/settings.h"
#include "functional/uda1345.h"
#include "functional/vendorcmd.h"
#include "functional/video.h"
#include "functional/videodecoder_regs.h"
#include "functional/vorskacap.h"
#include "platform/ks.h"

namespace {

constexpr ULONG kBusWriteMaximum = 255;  // a bus write's count is one byte

NTSTATUS WriteDecoderBlock(DeviceContext* device, const UCHAR* block, ULONG length) {
  return WriteBus(device, VideoInputDecoderAddress, static_cast<UCHAR>(length), block);
}

template <ULONG N>
NTSTATUS WriteDecoderBlock(DeviceContext* device, const UCHAR (&block)[N]) {
  static_assert(N <= kBusWriteMaximum);
  return WriteDecoderBlock(device, block, N);
}

// One start-up write of `count` zero values from register `first` on.
NTSTATUS ClearEncoderRegisters(DeviceContext* device, UCHAR first, UCHAR count) {
  UCHAR write[1 + OutputEncoderClearCount] = {first};
  return WriteOutputEncoder(device, 1u + count, write);
}

NTSTATUS WriteEncoderStandardTable(DeviceContext* device) {
  const ULONG standard = device->VideoStandard;
  const bool line625 = VideoStandardClass(standard) == VideoStandardClass625;
  UCHAR write[1 + OutputEncoderStandardValueCount] = {OutputEncoderReg::StandardBlock};
  std::memcpy(write + 1, line625 ? OutputEncoderTable625 : OutputEncoderTable525, OutputEncoderStandardValueCount);
  UCHAR& outputControl = write[1 + OutputEncoderReg::OutputControl - OutputEncoderReg::StandardBlock];
  if (!line625 && standard == KS_AnalogVideo_PAL_M) outputControl = OutputControlPalM;
  if (line625 && (standard & SecamFamilyStandards)) outputControl = OutputControlSecam;
  return WriteOutputEncoder(device, sizeof write, write);
}

}  // namespace

void InitializePeripherals(DeviceContext* device) {
  ReadBoardCode(device);  // only BoardCode counts
  if (device->BoardCode != BoardCode1003) return;
  SendControlCommand(device, ControlCmdCaptureRouting);
  InitializeVideoInputDecoder(device);
  InitializeVideoOutputEncoder(device);
  InitializeAudioCodec(device);
}

NTSTATUS InitializeVideoInputDecoder(DeviceContext* device) {
  if (WriteDecoderBlock(device, VideoDecoderStartupMain) == STATUS_SUCCESS &&
      WriteDecoderBlock(device, VideoDecoderStartupData) == STATUS_SUCCESS) {
    const bool line625 = VideoStandardClass(device->VideoStandard) == VideoStandardClass625;
    // The clock stays at 48 kHz until the next standard change programs the stored rate.
    WriteDecoderBlock(device, line625 ? VideoDecoderStartupClock625 : VideoDecoderStartupClock525,
                      sizeof VideoDecoderStartupClock525);
    if (RunInputDecoderFamilySetup(device, device->VideoStandard) == STATUS_SUCCESS)
      WriteDecoderBlock(device, VideoDecoderStartupScaler);
  }
  return SetVideoInput(device, device->VideoInputIndex);
}

NTSTATUS InitializeVideoOutputEncoder(DeviceContext* device) {
  NTSTATUS status = ClearEncoderRegisters(device, OutputEncoderReg::ClearBlock, OutputEncoderClearCount);
  if (status != STATUS_SUCCESS) return status;
  status = WriteOutputEncoder(device, sizeof OutputEncoderStartupSync, OutputEncoderStartupSync);
  if (status != STATUS_SUCCESS) return status;
  status = ClearEncoderRegisters(device, OutputEncoderReg::ZeroBlock, OutputEncoderZeroCount);
  if (status != STATUS_SUCCESS) return status;
  status = WriteOutputEncoder(device, sizeof OutputEncoderStartupInput, OutputEncoderStartupInput);
  if (status != STATUS_SUCCESS) return status;
  return WriteEncoderStandardTable(device);
}

NTSTATUS WriteOutputEncoder(DeviceContext* device, ULONG length, const UCHAR* bytes) {
  if (length == 0 || length > kBusWriteMaximum || bytes[0] + length - 1 > OutputEncoderShadowSize)
    return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = WriteBus(device, VideoOutputEncoderAddress, static_cast<UCHAR>(length), bytes);
  if (NT_SUCCESS(status) && length > 1) std::memcpy(device->OutputEncoderShadow + bytes[0], bytes + 1, length - 1);
  return status;
}

NTSTATUS ReadOutputEncoderShadow(const DeviceContext* device, ULONG firstRegister, ULONG count, UCHAR* values) {
  if (firstRegister > OutputEncoderShadowSize || count > OutputEncoderShadowSize - firstRegister)
    return STATUS_INVALID_PARAMETER;
  if (count > 0) std::memcpy(values, device->OutputEncoderShadow + firstRegister, count);
  return STATUS_SUCCESS;
}
