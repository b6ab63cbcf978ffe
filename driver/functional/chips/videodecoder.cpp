// The video input decoder: its start-up, the line standard's family setups, the input modes,
// the sync and output routing bits, the picture controls, and the audio master clock it
// generates for the audio codec. Every routine blocks on the serial-bus requests it sends.
#include "functional/chips/videodecoder.h"

#include "functional/chips/videodecoder_regs.h"
#include "functional/controltables.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/transport/serialbus.h"
#include "platform/byteorder.h"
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

// The decoder register of each picture control, in PictureControlId order.
constexpr UCHAR kPictureControlRegisters[] = {
    VideoDecoderReg::Brightness, VideoDecoderReg::Contrast, VideoDecoderReg::Saturation,
    VideoDecoderReg::Hue,        VideoDecoderReg::LumaControl,
};

constexpr UCHAR RegisterOf(PictureControlId id) { return kPictureControlRegisters[static_cast<ULONG>(id)]; }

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

constexpr ULONG kBusWriteMaximum = 255;  // a bus write's count is one byte

NTSTATUS WriteDecoderBlock(DeviceContext* device, const UCHAR* block, ULONG length) {
  return WriteBus(device, VideoInputDecoderAddress, static_cast<UCHAR>(length), block);
}

template <ULONG N>
NTSTATUS WriteDecoderBlock(DeviceContext* device, const UCHAR (&block)[N]) {
  static_assert(N <= kBusWriteMaximum);
  return WriteDecoderBlock(device, block, N);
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

NTSTATUS StartVideoInputDecoder(DeviceContext* device) {
  NTSTATUS status = WriteDecoderBlock(device, VideoDecoderStartupMain);
  if (status != STATUS_SUCCESS) return status;
  status = WriteDecoderBlock(device, VideoDecoderStartupData);
  if (status != STATUS_SUCCESS) return status;
  // The clock stays at 48 kHz until the next standard change programs the stored rate.
  WriteDecoderBlock(device, IsLine625(device->VideoStandard) ? VideoDecoderStartupClock625 : VideoDecoderStartupClock525,
                    sizeof VideoDecoderStartupClock525);
  status = RunInputDecoderFamilySetup(device, device->VideoStandard);
  if (status != STATUS_SUCCESS) return status;
  return WriteDecoderBlock(device, VideoDecoderStartupScaler);
}

NTSTATUS SelectInputMode(DeviceContext* device, ULONG mode) {
  for (const InputModeSetting& setting : kInputModes) {
    if (setting.Mode != mode) continue;
    WriteDecoder(device, VideoDecoderReg::InputMode, setting.InputMode);
    return WriteDecoder(device, VideoDecoderReg::LumaControl, setting.LumaControl);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS SetInputDecoderSyncMode(DeviceContext* device, BOOLEAN on) {
  return UpdateDecoderRegister(device, VideoDecoderReg::SyncControl, SyncModeKeepMask,
                               on ? SyncModePlayback : SyncModeCapture);
}

NTSTATUS SetInputDecoderOutputBit(DeviceContext* device, BOOLEAN on) {
  return UpdateDecoderRegister(device, VideoDecoderReg::OutputControl, OutputControlKeepMask,
                               on ? OutputControlEnable : UCHAR{0});
}

NTSTATUS WritePictureControl(DeviceContext* device, PictureControlId id, ULONG value) {
  if (!InPictureControlRange(PictureControlOf(id), value)) return STATUS_INVALID_PARAMETER;
  const UCHAR reg = RegisterOf(id);
  if (id != PictureControlId::Sharpness) return WriteDecoder(device, reg, static_cast<UCHAR>(value));
  // The register also holds the input filter bits; an unreadable register leaves them 0.
  UCHAR old = 0;
  ReadDecoderRegister(device, reg, &old);
  return WriteDecoder(device, reg, static_cast<UCHAR>((old & LumaControlUpperMask) + (value & SharpnessMask)));
}

NTSTATUS ReadPictureControl(DeviceContext* device, PictureControlId id, UCHAR* value) {
  return ReadDecoderRegister(device, RegisterOf(id), value);
}

NTSTATUS WriteBrightness(DeviceContext* device, ULONG value) {
  return WritePictureControl(device, PictureControlId::Brightness, value);
}
NTSTATUS WriteContrast(DeviceContext* device, ULONG value) {
  return WritePictureControl(device, PictureControlId::Contrast, value);
}
NTSTATUS WriteSaturation(DeviceContext* device, ULONG value) {
  return WritePictureControl(device, PictureControlId::Saturation, value);
}
NTSTATUS WriteHue(DeviceContext* device, ULONG value) { return WritePictureControl(device, PictureControlId::Hue, value); }
NTSTATUS WriteSharpness(DeviceContext* device, ULONG value) {
  return WritePictureControl(device, PictureControlId::Sharpness, value);
}

NTSTATUS ReadBrightness(DeviceContext* device, UCHAR* value) {
  return ReadPictureControl(device, PictureControlId::Brightness, value);
}
NTSTATUS ReadContrast(DeviceContext* device, UCHAR* value) {
  return ReadPictureControl(device, PictureControlId::Contrast, value);
}
NTSTATUS ReadSaturation(DeviceContext* device, UCHAR* value) {
  return ReadPictureControl(device, PictureControlId::Saturation, value);
}
NTSTATUS ReadHue(DeviceContext* device, UCHAR* value) { return ReadPictureControl(device, PictureControlId::Hue, value); }

NTSTATUS ReadInputDecoderStatus(DeviceContext* device) {
  UCHAR status = device->DecoderStatusByte;
  const NTSTATUS result = ReadBusRegisterByte(device, VideoInputDecoderAddress, VideoDecoderReg::Status, &status);
  if (NT_SUCCESS(result)) device->DecoderStatusByte = status;
  return result;
}

NTSTATUS SetAudioClock(DeviceContext* device, ULONG samplingFrequency) {
  return SetAudioClockForStandard(device, samplingFrequency, device->VideoStandard);
}

NTSTATUS SetAudioClockForStandard(DeviceContext* device, ULONG samplingFrequency, ULONG standard) {
  for (const AudioClockSetting& setting : AudioClockTable) {
    if (setting.SamplingFrequency != samplingFrequency) continue;
    const ULONG clocks = IsLine625(standard)
                             ? setting.ClocksPerField625
                             : setting.ClocksPerField525;
    const UCHAR write[AudioClockWriteLength] = {
        VideoDecoderReg::AudioClock, ByteOf(clocks, 0), ByteOf(clocks, 1), ByteOf(clocks, 2), AudioClockPadValue,
        ByteOf(setting.Increment, 0),  ByteOf(setting.Increment, 1), ByteOf(setting.Increment, 2),
    };
    return WriteBus(device, VideoInputDecoderAddress, static_cast<UCHAR>(sizeof write), write);
  }
  return STATUS_UNSUCCESSFUL;
}
