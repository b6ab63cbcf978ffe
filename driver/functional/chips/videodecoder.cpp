// The video front end after start-up: line standard of the input decoder and the output
// encoder, the capture resolution repair, input modes, playback and capture routing, blanking,
// and the picture controls of the input decoder.
#include "functional/video.h"

#include "functional/formats.h"
#include "functional/outputencoder_regs.h"
#include "functional/peripherals.h"
#include "functional/settings.h"
#include "functional/uda1345.h"
#include "functional/vendorcmd.h"
#include "functional/videodecoder_regs.h"
#include "functional/vorskacap.h"
#include "platform/ks.h"

namespace {

// ---- standard families ---------------------------------------------------------------------

enum class StandardFamily : UCHAR { None, Line525, Pal, Secam };

// The single standard bits the input decoder's setups accept.
constexpr ULONG kFamily525Standards = KS_AnalogVideo_NTSC_M | KS_AnalogVideo_NTSC_M_J |
                                      KS_AnalogVideo_NTSC_433 | KS_AnalogVideo_PAL_M;
constexpr ULONG kFamilyPalStandards = KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_D | KS_AnalogVideo_PAL_G |
                                      KS_AnalogVideo_PAL_H | KS_AnalogVideo_PAL_I | KS_AnalogVideo_PAL_N;
constexpr ULONG kFamilySecamStandards = SecamFamilyStandards;

bool IsSingleBit(ULONG value) { return value != 0 && (value & (value - 1)) == 0; }

// Family of a standard the decoder accepts for a standard change; None refuses it.
StandardFamily AcceptedFamily(ULONG standard) {
  if (!IsSingleBit(standard)) return StandardFamily::None;
  if (standard & kFamily525Standards) return StandardFamily::Line525;
  if (standard & kFamilyPalStandards) return StandardFamily::Pal;
  if (standard & kFamilySecamStandards) return StandardFamily::Secam;
  return StandardFamily::None;
}

// Family by line class, as the start-up uses it: every value falls into one.
StandardFamily ClassFamily(ULONG standard) {
  if (VideoStandardClass(standard) == VideoStandardClass525) return StandardFamily::Line525;
  return (standard & PalFamilyStandards) ? StandardFamily::Pal : StandardFamily::Secam;
}

bool IsLine625(ULONG standard) { return VideoStandardClass(standard) == VideoStandardClass625; }

// ---- input decoder family setups -------------------------------------------------------------

struct FamilySetup {
  StandardFamily Family;
  UCHAR LumaComposite;  // LumaControl with composite (or playback) input
  UCHAR LumaSVideo;     // LumaControl with S-Video input
  bool ChromaByStandard;  // ChromaControl from kChromaBases; else ChromaFixed
  UCHAR ChromaFixed;
  UCHAR ChromaGain;
  UCHAR FormatDelay;
  UCHAR LineControlA;
  UCHAR LineControlB;
};

constexpr FamilySetup kFamilySetups[] = {
    {StandardFamily::Line525, 0x40, 0x80, true, 0x00, 0x2A, 0x0E, 0x0A, 0x03},
    {StandardFamily::Pal, 0x40, 0x80, true, 0x00, 0x2A, 0x06, 0x03, 0x03},
    {StandardFamily::Secam, 0x0B, 0x9B, false, 0xD0, 0x80, 0x00, 0x03, 0x03},
};

// ChromaControl base per standard within the 525-line and PAL setups; some standards need the
// register cleared first. A standard not listed takes its family's default (Standard 0).
struct ChromaBase {
  StandardFamily Family;
  ULONG Standard;  // 0: the family default
  UCHAR Base;
  bool ClearFirst;
};

constexpr ChromaBase kChromaBases[] = {
    {StandardFamily::Line525, KS_AnalogVideo_NTSC_M_J, 0xC8, false},
    {StandardFamily::Line525, KS_AnalogVideo_NTSC_433, 0xA8, false},
    {StandardFamily::Line525, KS_AnalogVideo_PAL_M, 0xB8, true},
    {StandardFamily::Line525, 0, 0x88, false},
    {StandardFamily::Pal, KS_AnalogVideo_PAL_N, 0xA0, true},
    {StandardFamily::Pal, 0, 0x80, false},
};
constexpr UCHAR kChromaCompositeOffset = 0x01;  // added when S-Video is not selected
constexpr UCHAR kChromaCleared = 0x00;

const ChromaBase& ChromaBaseFor(StandardFamily family, ULONG standard) {
  const ChromaBase* fallback = &kChromaBases[0];
  for (const ChromaBase& entry : kChromaBases) {
    if (entry.Family != family) continue;
    if (entry.Standard == standard) return entry;
    if (entry.Standard == 0) fallback = &entry;
  }
  return *fallback;
}

constexpr LONG kSVideoInputIndex = 1;

NTSTATUS WriteDecoder(DeviceContext* device, UCHAR reg, UCHAR value) {
  return WriteBusRegister(device, VideoInputDecoderAddress, reg, value);
}

// The SyncControl step at the head of every family setup. Returns STATUS_SUCCESS when nothing
// needs writing, including when the register could not be read (its value is then unknown).
NTSTATUS ApplySyncControlRule(DeviceContext* device, StandardFamily family, ULONG standard) {
  UCHAR value = 0;
  if (ReadBusRegister(device, VideoInputDecoderAddress, VideoDecoderReg::SyncControl, &value) != STATUS_SUCCESS)
    return STATUS_SUCCESS;
  const bool bit7 = (value & SyncControlBit7) != 0;
  const bool bit6 = (value & SyncControlBit6) != 0;
  if (family == StandardFamily::Line525) {
    if (!bit7 && !bit6)
      return WriteDecoder(device, VideoDecoderReg::SyncControl, static_cast<UCHAR>(value | SyncControlBit6));
    if (standard == KS_AnalogVideo_PAL_M) return WriteDecoder(device, VideoDecoderReg::SyncControl, SyncControlPalM);
    return STATUS_SUCCESS;
  }
  if (!bit7 && bit6)
    return WriteDecoder(device, VideoDecoderReg::SyncControl, static_cast<UCHAR>(value & SyncControlLowBits));
  return STATUS_SUCCESS;
}

NTSTATUS RunFamilySetup(DeviceContext* device, StandardFamily family, ULONG standard) {
  const FamilySetup* setup = nullptr;
  for (const FamilySetup& entry : kFamilySetups)
    if (entry.Family == family) setup = &entry;
  if (setup == nullptr) return STATUS_UNSUCCESSFUL;

  NTSTATUS status = ApplySyncControlRule(device, family, standard);
  if (status != STATUS_SUCCESS) return status;

  const bool sVideo = device->VideoInputIndex == kSVideoInputIndex;
  status = WriteDecoder(device, VideoDecoderReg::LumaControl, sVideo ? setup->LumaSVideo : setup->LumaComposite);
  if (status != STATUS_SUCCESS) return status;

  UCHAR chroma = setup->ChromaFixed;
  if (setup->ChromaByStandard) {
    const ChromaBase& base = ChromaBaseFor(family, standard);
    // The clearing write is a preparation only; its outcome does not decide the setup.
    if (base.ClearFirst) WriteDecoder(device, VideoDecoderReg::ChromaControl, kChromaCleared);
    chroma = static_cast<UCHAR>(base.Base + (sVideo ? 0 : kChromaCompositeOffset));
  }

  const struct {
    UCHAR Register;
    UCHAR Value;
  } writes[] = {
      {VideoDecoderReg::ChromaControl, chroma},
      {VideoDecoderReg::ChromaGain, setup->ChromaGain},
      {VideoDecoderReg::FormatDelay, setup->FormatDelay},
      {VideoDecoderReg::LineControlA, setup->LineControlA},
      {VideoDecoderReg::LineControlB, setup->LineControlB},
  };
  for (const auto& write : writes) {
    status = WriteDecoder(device, write.Register, write.Value);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

// ---- output encoder standard change ------------------------------------------------------------

// How a write of the output encoder's standard change gets its value.
enum class EncoderValue : UCHAR { Fixed, OutputControl, StandardControl };

struct EncoderStandardWrite {
  UCHAR Register;
  UCHAR Count;  // values written from Register on
  EncoderValue Kind;
  UCHAR Values525[4];
  UCHAR Values625[4];
};

// clang-format off
constexpr EncoderStandardWrite kEncoderStandardWrites[] = {
    {OutputEncoderReg::OutputControl,   1, EncoderValue::OutputControl,   {},                       {}},
    {OutputEncoderReg::BurstStart,      1, EncoderValue::Fixed,           {0x19},                   {0x21}},
    {OutputEncoderReg::BurstEnd,        1, EncoderValue::Fixed,           {0x1D},                   {0x1D}},
    {OutputEncoderReg::ChromaPhase,     1, EncoderValue::Fixed,           {0x67},                   {0x3F}},
    {OutputEncoderReg::StandardControl, 1, EncoderValue::StandardControl, {},                       {}},
    {OutputEncoderReg::BlackLevel,      1, EncoderValue::Fixed,           {0x6A},                   {0x20}},
    {OutputEncoderReg::BlankingLevel,   1, EncoderValue::Fixed,           {0x2E},                   {0x02}},
    {OutputEncoderReg::Subcarrier,      4, EncoderValue::Fixed,           {0x1F, 0x7C, 0xF0, 0x21}, {0xCB, 0x8A, 0x09, 0x2A}},
    {OutputEncoderReg::LineTiming,      2, EncoderValue::Fixed,           {0xF9, 0x00},             {0xF9, 0x00}},
    {OutputEncoderReg::FieldTiming,     2, EncoderValue::Fixed,           {0x18, 0x38},             {0x18, 0x38}},
};
// clang-format on

UCHAR ShadowOf(const DeviceContext* device, UCHAR reg) {
  UCHAR value = 0;
  ReadOutputEncoderShadow(device, reg, 1, &value);
  return value;
}

UCHAR OutputControlFor(ULONG standard) {
  if (!IsLine625(standard)) return standard == KS_AnalogVideo_PAL_M ? OutputControlPalM : OutputControl525;
  if ((standard & SecamFamilyStandards) || standard == KS_AnalogVideo_PAL_N) return OutputControlSecam;
  return OutputControlPal;
}

NTSTATUS WriteEncoderRegister(DeviceContext* device, UCHAR reg, UCHAR value) {
  const UCHAR write[] = {reg, value};
  return WriteOutputEncoder(device, sizeof write, write);
}

// ---- resolution repair ----------------------------------------------------------------------

// The capture resolution a standard change falls back to when the stored one does not fit.
struct RepairResolution {
  ULONG Width;
  ULONG Height525;
  ULONG Height625;
};
constexpr RepairResolution kRepairMpeg2 = {720, 480, 576};
constexpr RepairResolution kRepairMpeg1 = {480, 240, 288};

// ---- input modes -------------------------------------------------------------------------------

struct InputModeSetting {
  ULONG Mode;
  UCHAR InputMode;    // register 0x02
  UCHAR LumaControl;  // register 0x09
};

constexpr InputModeSetting kInputModes[] = {
    {VideoInputModeComposite, 0xC0, 0x0F},
    {VideoInputModeSVideo, 0xC9, 0x9F},
    {VideoInputModePlayback, 0xC3, 0x0F},
};

// ---- picture controls ----------------------------------------------------------------------------

struct PictureControl {
  UCHAR Register;
  ULONG Minimum;
  ULONG Maximum;
};

constexpr PictureControl kBrightness = {VideoDecoderReg::Brightness, 0, 255};
constexpr PictureControl kContrast = {VideoDecoderReg::Contrast, 0, 127};
constexpr PictureControl kSaturation = {VideoDecoderReg::Saturation, 0, 127};
constexpr PictureControl kHue = {VideoDecoderReg::Hue, 0, 127};
constexpr PictureControl kSharpness = {VideoDecoderReg::LumaControl, 1, 15};

NTSTATUS WritePictureControl(DeviceContext* device, const PictureControl& control, ULONG value) {
  if (value < control.Minimum || value > control.Maximum) return STATUS_INVALID_PARAMETER;
  return WriteDecoder(device, control.Register, static_cast<UCHAR>(value));
}

// A read as the picture controls and routing bits do it: point at the register (its outcome is
// not examined), then read one byte.
NTSTATUS ReadDecoderRegister(DeviceContext* device, UCHAR reg, UCHAR* value) {
  WriteBus(device, VideoInputDecoderAddress, 1, &reg);
  UCHAR read = 0;
  const NTSTATUS status = ReadBus(device, VideoInputDecoderAddress, 1, &read);
  if (status == STATUS_SUCCESS) *value = read;
  return status;
}

// Read-modify-write of one decoder register: keep `keep`, add `add`.
NTSTATUS UpdateDecoderRegister(DeviceContext* device, UCHAR reg, UCHAR keep, UCHAR add) {
  UCHAR value = 0;
  const NTSTATUS status = ReadDecoderRegister(device, reg, &value);
  if (status != STATUS_SUCCESS) return status;
  return WriteDecoder(device, reg, static_cast<UCHAR>((value & keep) + add));
}

}  // namespace

NTSTATUS RunInputDecoderFamilySetup(DeviceContext* device, ULONG standard) {
  return RunFamilySetup(device, ClassFamily(standard), standard);
}

NTSTATUS ApplyInputDecoderStandard(DeviceContext* device, ULONG standard) {
  const StandardFamily family = AcceptedFamily(standard);
  if (family == StandardFamily::None) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = RunFamilySetup(device, family, standard);
  if (status < 0) return status;
  // The clock follows the field rate of the standard being applied; VideoStandard still holds
  // the old one until both chips have taken the change.
  return SetAudioClockForStandard(device, device->AudioSamplingFrequency, standard);
}

NTSTATUS ApplyOutputEncoderStandard(DeviceContext* device, ULONG standard) {
  const bool line625 = IsLine625(standard);
  NTSTATUS status = STATUS_SUCCESS;
  for (const EncoderStandardWrite& entry : kEncoderStandardWrites) {
    UCHAR write[1 + 4] = {entry.Register};
    switch (entry.Kind) {
      case EncoderValue::Fixed:
        for (UCHAR i = 0; i < entry.Count; ++i) write[1 + i] = line625 ? entry.Values625[i] : entry.Values525[i];
        break;
      case EncoderValue::OutputControl:
        write[1] = OutputControlFor(standard);
        break;
      case EncoderValue::StandardControl:
        // Keep the blanking bit so a blanked picture stays blanked across the change.
        write[1] = static_cast<UCHAR>((ShadowOf(device, entry.Register) & OutputEncoderBlankBit) +
                                      (line625 ? StandardControl625 : StandardControl525));
        break;
    }
    status = WriteOutputEncoder(device, 1u + entry.Count, write);
  }
  return status;
}

NTSTATUS SetVideoStandard(DeviceContext* device, ULONG standard) {
  NTSTATUS status = ApplyInputDecoderStandard(device, standard);
  if (status < 0) return status;
  status = ApplyOutputEncoderStandard(device, standard);
  if (status != STATUS_SUCCESS) return status;

  device->VideoStandard = standard;
  WriteDwordSetting(device, RegVideoCaptureStandard, standard);
  if (IsValidResolution(standard, device->CaptureMode, device->HorzResolution, device->VertResolution))
    return STATUS_SUCCESS;

  const RepairResolution& repair = device->CaptureMode == CaptureModeMpeg2 ? kRepairMpeg2 : kRepairMpeg1;
  device->HorzResolution = repair.Width;
  device->VertResolution = IsLine625(standard) ? repair.Height625 : repair.Height525;
  WriteDwordSetting(device, RegHorzResolution, device->HorzResolution);
  WriteDwordSetting(device, RegVertResolution, device->VertResolution);
  return STATUS_SUCCESS;
}

NTSTATUS SelectInputMode(DeviceContext* device, ULONG mode) {
  for (const InputModeSetting& setting : kInputModes) {
    if (setting.Mode != mode) continue;
    WriteDecoder(device, VideoDecoderReg::InputMode, setting.InputMode);
    return WriteDecoder(device, VideoDecoderReg::LumaControl, setting.LumaControl);
  }
  return STATUS_INVALID_PARAMETER;
}

void SetPlaybackRouting(DeviceContext* device, BOOLEAN on) {
  if (on) {
    if (SelectInputMode(device, VideoInputModePlayback) != STATUS_SUCCESS) return;
    if (SetVideoStandard(device, device->VideoStandard) != STATUS_SUCCESS) return;
    if (SetInputDecoderSyncMode(device, TRUE) != STATUS_SUCCESS) return;
    if (SetInputDecoderOutputBit(device, FALSE) != STATUS_SUCCESS) return;
    SetOutputEncoderRoutingBit(device, FALSE);
    return;
  }
  if (SetVideoInput(device, device->VideoInputIndex) != STATUS_SUCCESS) return;
  if (SetVideoStandard(device, device->VideoStandard) != STATUS_SUCCESS) return;
  if (SetInputDecoderSyncMode(device, FALSE) != STATUS_SUCCESS) return;
  if (SetInputDecoderOutputBit(device, TRUE) != STATUS_SUCCESS) return;
  // These standards keep the output encoder off the capture path.
  const ULONG standard = device->VideoStandard;
  const bool routed = !((standard & SecamFamilyStandards) || standard == KS_AnalogVideo_PAL_M ||
                        standard == KS_AnalogVideo_PAL_N);
  SetOutputEncoderRoutingBit(device, routed ? TRUE : FALSE);
}

NTSTATUS BlankVideoOutput(DeviceContext* device, BOOLEAN on) {
  const UCHAR old = ShadowOf(device, OutputEncoderReg::StandardControl);
  const UCHAR value = on ? static_cast<UCHAR>(old | OutputEncoderBlankBit)
                         : static_cast<UCHAR>(old & ~OutputEncoderBlankBit);
  return WriteEncoderRegister(device, OutputEncoderReg::StandardControl, value);
}

NTSTATUS SetInputDecoderSyncMode(DeviceContext* device, BOOLEAN on) {
  return UpdateDecoderRegister(device, VideoDecoderReg::SyncControl, SyncModeKeepMask,
                               on ? SyncModePlayback : SyncModeCapture);
}

NTSTATUS SetInputDecoderOutputBit(DeviceContext* device, BOOLEAN on) {
  return UpdateDecoderRegister(device, VideoDecoderReg::OutputControl, OutputControlKeepMask,
                               on ? OutputControlEnable : UCHAR{0});
}

void SetOutputEncoderRoutingBit(DeviceContext* device, BOOLEAN on) {
  const UCHAR old = ShadowOf(device, OutputEncoderReg::OutputControl);
  const UCHAR value = on ? static_cast<UCHAR>(old | OutputEncoderRoutingBit)
                         : static_cast<UCHAR>(old & ~OutputEncoderRoutingBit);
  WriteEncoderRegister(device, OutputEncoderReg::OutputControl, value);
}

NTSTATUS WriteBrightness(DeviceContext* device, ULONG value) { return WritePictureControl(device, kBrightness, value); }
NTSTATUS WriteContrast(DeviceContext* device, ULONG value) { return WritePictureControl(device, kContrast, value); }
NTSTATUS WriteSaturation(DeviceContext* device, ULONG value) { return WritePictureControl(device, kSaturation, value); }
NTSTATUS WriteHue(DeviceContext* device, ULONG value) { return WritePictureControl(device, kHue, value); }

NTSTATUS WriteSharpness(DeviceContext* device, ULONG value) {
  if (value < kSharpness.Minimum || value > kSharpness.Maximum) return STATUS_INVALID_PARAMETER;
  // The register also holds the input filter bits; an unreadable register leaves them 0.
  UCHAR old = 0;
  ReadDecoderRegister(device, kSharpness.Register, &old);
  return WriteDecoder(device, kSharpness.Register,
                      static_cast<UCHAR>((old & LumaControlUpperMask) + (value & SharpnessMask)));
}

NTSTATUS ReadBrightness(DeviceContext* device, UCHAR* value) { return ReadDecoderRegister(device, kBrightness.Register, value); }
NTSTATUS ReadContrast(DeviceContext* device, UCHAR* value) { return ReadDecoderRegister(device, kContrast.Register, value); }
NTSTATUS ReadSaturation(DeviceContext* device, UCHAR* value) { return ReadDecoderRegister(device, kSaturation.Register, value); }
NTSTATUS ReadHue(DeviceContext* device, UCHAR* value) { return ReadDecoderRegister(device, kHue.Register, value); }
