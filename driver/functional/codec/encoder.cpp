// The MPEG-1 and MPEG-2 encoder: preparation (erase, microcode, fixed programming), start
// with width and bit rate, stop with the optional flush. What differs between the two modes
// is data in EncoderModes; the start sequences differ in which failures they stop at, so each
// mode has its own.
#include "functional/codec/encoder.h"

#include "functional/codec/codecblock.h"
#include "functional/codec/microcode.h"
#include "functional/devicecontext.h"
#include "functional/settings.h"
#include "functional/transport/vendorcmd.h"

namespace {

// One step of the fixed programming after chip command 0x27.
enum class ProgramStep : UCHAR { Block, Standard, Multiplexer, Audio };
// One row of a programming table. Program walks the rows in order and reads Block only for
// ProgramStep::Block rows; the other steps have their own senders, so there the field just labels
// the row.
struct ProgramEntry {
  ProgramStep Step;
  CodecBlockId Block;  // ProgramStep::Block
  // When false, a failed step is passed over and the next step overwrites its status. If the
  // Standard step fails but the rest succeed, the programming as a whole still reports success.
  bool StopOnFailure;
};

// clang-format off
constexpr ProgramEntry kMpeg1Program[] = {
    {ProgramStep::Block, CodecBlockId::Encoder0004, true},
    {ProgramStep::Block, CodecBlockId::EncoderB115, true},
    {ProgramStep::Block, CodecBlockId::EncoderC119, true},
    {ProgramStep::Block, CodecBlockId::EncoderC11A, true},
    {ProgramStep::Block, CodecBlockId::EncoderA004, true},
    {ProgramStep::Block, CodecBlockId::EncoderA002, true},
    {ProgramStep::Block, CodecBlockId::EncoderA00E, true},
    {ProgramStep::Block, CodecBlockId::EncoderA001, true},
    {ProgramStep::Standard, CodecBlockId::EncoderStandard, false},
    {ProgramStep::Multiplexer, CodecBlockId::EncoderMultiplexer, true},
    {ProgramStep::Audio, CodecBlockId::EncoderAudio, true},
    {ProgramStep::Block, CodecBlockId::EncoderA035, true},  // its status is the result
};
// Shorter than the MPEG-1 table (7 rows against 12) and more tolerant: only the four Block rows
// can fail the programming. EncoderA004 and EncoderA002 are not here because StartMpeg2Encoder
// sends them right before its start block.
constexpr ProgramEntry kMpeg2Program[] = {
    {ProgramStep::Block, CodecBlockId::Encoder0004, true},
    {ProgramStep::Block, CodecBlockId::EncoderB115, true},
    {ProgramStep::Block, CodecBlockId::EncoderC119, true},
    {ProgramStep::Standard, CodecBlockId::EncoderStandard, false},
    {ProgramStep::Multiplexer, CodecBlockId::EncoderMultiplexer, false},
    {ProgramStep::Audio, CodecBlockId::EncoderAudio, false},
    {ProgramStep::Block, CodecBlockId::EncoderA035, true},  // its status is the result
};
// clang-format on

struct EncoderMode {
  // Key for both the width and rate table and the microcode image, so the two cannot come from
  // different modes.
  ULONG CaptureMode;
  const WCHAR* MuxAudioDelayValue;
  const ProgramEntry* Program;
  // Taken from the array size where the mode is defined, so a row added to a table is picked up
  // without a count to maintain.
  ULONG ProgramSteps;
};

constexpr EncoderMode kMpeg1 = {CaptureModeMpeg1, RegMpeg1MuxAudioDelay, kMpeg1Program,
                                sizeof(kMpeg1Program) / sizeof(kMpeg1Program[0])};
constexpr EncoderMode kMpeg2 = {CaptureModeMpeg2, RegMpeg2MuxAudioDelay, kMpeg2Program,
                                sizeof(kMpeg2Program) / sizeof(kMpeg2Program[0])};

// Matches exactly and never rounds to the nearest width. Width and code are returned as one entry,
// so the code sent and the width stored later belong together.
CaptureWidth RepairWidth(const CaptureModeEntry& mode, ULONG width) {
  for (ULONG i = 0; i < mode.WidthCount; ++i)
    if (mode.Widths[i].Width == width) return mode.Widths[i];
  return mode.EncoderFallbackWidth;
}

// The expected image depends on VideoStandard as well as the mode. A change of line class that
// selects another image therefore asks for a new preparation even when the capture mode stays the
// same.
bool NeedsPreparation(const DeviceContext* device, ULONG captureMode) {
  return !(device->MicrocodeFamily == MicrocodeFamilyEncoder &&
           device->LoadedMicrocode == EncoderImageFor(captureMode, device->VideoStandard).Id &&
           device->CodecMode != CodecModeUnprepared);
}

NTSTATUS LoadEncoderMicrocode(DeviceContext* device, ULONG captureMode) {
  return LoadMicrocodeFile(device, EncoderImageFor(captureMode, device->VideoStandard).Id);
}

// The setup command has to succeed before any table row is sent. Row order is the order on the
// bus.
NTSTATUS Program(DeviceContext* device, const EncoderMode& mode) {
  NTSTATUS status = SendChipCommand(device, ChipCmdEncoderSetup);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG i = 0; i < mode.ProgramSteps; ++i) {
    const ProgramEntry& step = mode.Program[i];
    switch (step.Step) {
      case ProgramStep::Block:
        status = SendCodecBlock(device, step.Block);
        break;
      case ProgramStep::Standard:
        status = SendEncoderStandardBlock(device);
        break;
      case ProgramStep::Multiplexer: {
        ULONG delay = 0;
        ReadMuxAudioDelay(device, mode.MuxAudioDelayValue, &delay);  // 0 when absent
        status = SendMultiplexerBlock(device, delay);
        break;
      }
      case ProgramStep::Audio:
        status = SendEncoderAudioBlock(device);
        break;
    }
    if (step.StopOnFailure && !NT_SUCCESS(status)) return status;
  }
  // Both tables end with a row that stops on failure, so this point is reached only when that last
  // row succeeded. Failures tolerated earlier do not show in the result.
  return status;
}

// The erase comes first because it downloads and runs its own microcode, which the encoder image
// then has to follow. EncoderStarted, MicrocodeFamily and CodecMode are written only once every
// step has succeeded.
NTSTATUS Prepare(DeviceContext* device, const EncoderMode& mode) {
  // Same mode and video standard as LoadEncoderMicrocode uses below, so the recorded Id names the
  // image that was downloaded.
  ULONG image = EncoderImageFor(mode.CaptureMode, device->VideoStandard).Id;
  NTSTATUS status = EraseMemory(device);
  if (!NT_SUCCESS(status)) return status;
  status = LoadEncoderMicrocode(device, mode.CaptureMode);
  if (!NT_SUCCESS(status)) return status;
  device->LoadedMicrocode = image;  // before the steps that may still fail
  status = SendChipCommand(device, ChipCmdRunMicrocode);
  if (!NT_SUCCESS(status)) return status;
  status = Program(device, mode);
  if (!NT_SUCCESS(status)) return status;
  device->EncoderStarted = 0;
  device->MicrocodeFamily = MicrocodeFamilyEncoder;
  device->CodecMode = CodecModeReady;
  return STATUS_SUCCESS;
}

NTSTATUS Stop(DeviceContext* device) {
  NTSTATUS status;
  if (device->CodecMode == CodecModeRunning) {
    status = SendStopBlock(device);
    // A start on an encoder that was not ready marks it running without setting this flag. After a
    // fresh preparation such a stop sends the stop block but never the flush.
    if (device->EncoderStarted != 0) {
      BOOLEAN flush = FALSE;
      ReadFlushEncoder(device, RegFlushEncoder, &flush);
      // The flush goes out only after a successful stop block, and its status then becomes the
      // result.
      if (flush && NT_SUCCESS(status)) status = SendChipCommand(device, ChipCmdFlushEncoder);
    }
  } else if (device->CodecMode == CodecModeReady) {
    status = STATUS_SUCCESS;
  } else {
    status = STATUS_UNSUCCESSFUL;
  }
  device->CodecMode = CodecModeReady;
  return status;
}

}  // namespace

CaptureWidth RepairMpeg1Width(ULONG width) { return RepairWidth(CaptureModeOf(CaptureModeMpeg1), width); }

CaptureWidth RepairMpeg2Width(ULONG width) { return RepairWidth(CaptureModeOf(CaptureModeMpeg2), width); }

// Both limits are inclusive. A rate outside them becomes the default and is not clamped: with Min
// 1000, Max 8000 and Default 4000, 8000 stays 8000 but 9000 gives 4000.
ULONG RepairBitRate(const BitRateRange& range, ULONG bitRate) {
  return bitRate >= range.Min && bitRate <= range.Max ? bitRate : range.Default;
}

// The reference points into the constant file table, so the caller owns nothing and may keep it.
const MicrocodeFile& EncoderImageFor(ULONG captureMode, ULONG videoStandard) {
  const CaptureModeEntry& mode = CaptureModeOf(captureMode);
  return MicrocodeFileFor(IsLine625(videoStandard) ? mode.Microcode625 : mode.Microcode525);
}

bool NeedsMpeg1Preparation(const DeviceContext* device) {
  return NeedsPreparation(device, CaptureModeMpeg1);
}

bool NeedsMpeg2Preparation(const DeviceContext* device) {
  return NeedsPreparation(device, CaptureModeMpeg2);
}

NTSTATUS PrepareMpeg1Encoder(DeviceContext* device) { return Prepare(device, kMpeg1); }
NTSTATUS PrepareMpeg2Encoder(DeviceContext* device) { return Prepare(device, kMpeg2); }

NTSTATUS LoadMpeg1Microcode(DeviceContext* device) {
  return LoadEncoderMicrocode(device, CaptureModeMpeg1);
}

NTSTATUS LoadMpeg2Microcode(DeviceContext* device) {
  return LoadEncoderMicrocode(device, CaptureModeMpeg2);
}

NTSTATUS ProgramMpeg1Encoder(DeviceContext* device) { return Program(device, kMpeg1); }
NTSTATUS ProgramMpeg2Encoder(DeviceContext* device) { return Program(device, kMpeg2); }

// CodecMode has to stay ready until the start block is out, because SetMpeg1BitRate refuses any
// other state.
NTSTATUS StartMpeg1Encoder(DeviceContext* device) {
  if (device->CodecMode != CodecModeReady) {
    device->CodecMode = CodecModeRunning;
    return STATUS_SUCCESS;
  }
  SendChipCommand(device, ChipCmdStartEncoding);  // MPEG-1 goes on whatever these answer
  SetMpeg1Width(device, device->HorzResolution);
  // The final 0 is stored in VariableBitRateSupport, so an MPEG-1 start also switches a later
  // MPEG-2 start to constant rate unless the field is set again.
  NTSTATUS status = SetMpeg1BitRate(device, device->BitRate, device->PeakBitRate, 0);
  if (!NT_SUCCESS(status)) return status;
  status = SendStartBlock(device, CodecTargetMpeg1Start);
  // Set even when the start block failed, unlike in the MPEG-2 start. CodecMode then stays ready,
  // so a following stop sends nothing.
  device->EncoderStarted = 1;
  if (NT_SUCCESS(status)) device->CodecMode = CodecModeRunning;
  return status;
}

// Every step must succeed here, including the start command and the width, whose failures MPEG-1
// ignores. An early return leaves CodecMode ready and EncoderStarted unchanged, though a width or
// rate already accepted stays stored.
NTSTATUS StartMpeg2Encoder(DeviceContext* device) {
  if (device->CodecMode != CodecModeReady) {
    device->CodecMode = CodecModeRunning;
    return STATUS_SUCCESS;
  }
  NTSTATUS status = SendChipCommand(device, ChipCmdStartEncoding);
  if (!NT_SUCCESS(status)) return status;
  status = SetMpeg2Width(device, device->HorzResolution);
  if (!NT_SUCCESS(status)) return status;
  status = SetMpeg2BitRate(device, device->BitRate, device->PeakBitRate,
                           device->VariableBitRateSupport);
  if (!NT_SUCCESS(status)) return status;
  static constexpr CodecBlockId kBeforeStart[] = {CodecBlockId::Encoder8011,
                                                  CodecBlockId::EncoderA004,
                                                  CodecBlockId::EncoderA002};
  for (CodecBlockId block : kBeforeStart) {
    status = SendCodecBlock(device, block);
    if (!NT_SUCCESS(status)) return status;
  }
  status = SendStartBlock(device, CodecTargetMpeg2Start);
  if (!NT_SUCCESS(status)) return status;
  device->EncoderStarted = 1;
  device->CodecMode = CodecModeRunning;
  return STATUS_SUCCESS;
}

NTSTATUS StopMpeg1Encoder(DeviceContext* device) { return Stop(device); }
NTSTATUS StopMpeg2Encoder(DeviceContext* device) { return Stop(device); }

// MPEG-1 always sends the constant-rate block; peakBitRate and variableBitRate are only stored.
NTSTATUS SetMpeg1BitRate(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                         ULONG variableBitRate) {
  if (device->CodecMode != CodecModeReady) return STATUS_INVALID_DEVICE_STATE;
  // The permitted range depends on the bus speed, so the same request can be kept on one bus and
  // replaced by the default on the other.
  ULONG rate = RepairBitRate(BitRatesOf(CaptureModeOf(CaptureModeMpeg1), device->HighSpeedBus != 0), bitRate);
  NTSTATUS status = SendConstantBitRateBlock(device, rate);
  if (!NT_SUCCESS(status)) return status;
  // Stored only after the block succeeded, so a failed call leaves the previous settings for the
  // next start.
  device->BitRate = rate;
  device->PeakBitRate = peakBitRate;
  device->VariableBitRateSupport = variableBitRate;
  return status;
}

NTSTATUS SetMpeg2BitRate(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                         ULONG variableBitRate) {
  if (device->CodecMode != CodecModeReady) return STATUS_INVALID_DEVICE_STATE;
  ULONG rate = RepairBitRate(BitRatesOf(CaptureModeOf(CaptureModeMpeg2), device->HighSpeedBus != 0), bitRate);
  // The variable-rate block takes the peak first and the repaired rate second. Only the rate is
  // checked against the range; the peak is passed on as given.
  NTSTATUS status = variableBitRate != 0 ? SendVariableBitRateBlock(device, peakBitRate, rate)
                                         : SendConstantBitRateBlock(device, rate);
  if (!NT_SUCCESS(status)) return status;
  device->BitRate = rate;
  device->VariableBitRateSupport = variableBitRate;
  device->PeakBitRate = peakBitRate;
  return status;
}

NTSTATUS SetMpeg1Width(DeviceContext* device, ULONG width) {
  CaptureWidth w = RepairMpeg1Width(width);
  NTSTATUS status = SendPictureWidthBlock(device, w.Code);
  // The repaired width replaces the requested one. A width missing from the table is stored as the
  // fallback, which the next start then reads back from HorzResolution.
  if (NT_SUCCESS(status)) device->HorzResolution = w.Width;
  return status;
}

NTSTATUS SetMpeg2Width(DeviceContext* device, ULONG width) {
  CaptureWidth w = RepairMpeg2Width(width);
  NTSTATUS status = SendPictureWidthBlock(device, w.Code);
  if (NT_SUCCESS(status)) device->HorzResolution = w.Width;
  return status;
}
