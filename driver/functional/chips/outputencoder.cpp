// The video output encoder: its start-up, the write path with its register shadow (the chip
// cannot be read back), the line standard change, blanking and the capture routing bit.
#include "functional/chips/outputencoder.h"

#include <cstring>

#include "functional/chips/outputencoder_regs.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/transport/serialbus.h"
#include "platform/ks.h"

namespace {

constexpr ULONG kBusWriteMaximum = 255;  // a bus write's count is one byte

// One start-up write of `count` zero values from register `first` on.
NTSTATUS ClearEncoderRegisters(DeviceContext* device, UCHAR first, UCHAR count) {
  // The initializer sets only the register byte and zeroes the rest, so the values need no loop.
  // `count` must not exceed OutputEncoderClearCount, the size of the buffer. With first 0x2F and
  // count 11, 12 bytes go out and registers 0x2F-0x39 become 0.
  UCHAR write[1 + OutputEncoderClearCount] = {first};
  return WriteOutputEncoder(device, 1u + count, write);
}

// Takes the standard from VideoStandard, so that field must be set before start-up reaches this
// step. The table is copied into a local buffer so single values can be patched before the one
// 39-byte write.
NTSTATUS WriteEncoderStandardTable(DeviceContext* device) {
  const ULONG standard = device->VideoStandard;
  const bool line625 = IsLine625(standard);
  UCHAR write[1 + OutputEncoderStandardValueCount] = {OutputEncoderReg::StandardBlock};
  std::memcpy(write + 1, line625 ? OutputEncoderTable625 : OutputEncoderTable525, OutputEncoderStandardValueCount);
  // The register byte shifts the values by one: 1 + 0x62 - 0x5A = 9, which is table value 8 (0xBF
  // or 0xAD).
  UCHAR& outputControl = write[1 + OutputEncoderReg::OutputControl - OutputEncoderReg::StandardBlock];
  if (!line625 && standard == KS_AnalogVideo_PAL_M) outputControl = OutputControlPalM;
  if (line625 && (standard & SecamFamilyStandards)) outputControl = OutputControlSecam;
  return WriteOutputEncoder(device, sizeof write, write);
}

// ---- standard change ----------------------------------------------------------------------

// How a write of the output encoder's standard change gets its value.
enum class EncoderValue : UCHAR { Fixed, OutputControl, StandardControl };

// The value arrays are read only for Fixed entries; the other kinds compute their single value
// while the change runs. Count may be at most 4, the room in these arrays and in the write buffer
// of ApplyOutputEncoderStandard.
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
  // Stays 0 if the shadow read refuses the register, since the status is not examined.
  UCHAR value = 0;
  ReadOutputEncoderShadow(device, reg, 1, &value);
  return value;
}

// PAL_N shares the SECAM value here, so it must be tested before the PAL default.
UCHAR OutputControlFor(ULONG standard) {
  if (!IsLine625(standard)) return standard == KS_AnalogVideo_PAL_M ? OutputControlPalM : OutputControl525;
  if ((standard & SecamFamilyStandards) || standard == KS_AnalogVideo_PAL_N) return OutputControlSecam;
  return OutputControlPal;
}

NTSTATUS WriteEncoderRegister(DeviceContext* device, UCHAR reg, UCHAR value) {
  const UCHAR write[] = {reg, value};
  return WriteOutputEncoder(device, sizeof write, write);
}

}  // namespace

// The order walks up the register map, and each write also fills the shadow that later blanking
// and routing changes build on. Any status other than STATUS_SUCCESS ends the sequence. The final
// table leaves the blanking bit clear.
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
  // Testing for zero first keeps bytes[0] from being read and length - 1 from wrapping. The sum is
  // the index just past the last register: a 39-byte write from 0x5A gives 0x80, which may equal
  // the shadow size but not exceed it.
  if (length == 0 || length > kBusWriteMaximum || bytes[0] + length - 1 > OutputEncoderShadowSize)
    return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = WriteBus(device, VideoOutputEncoderAddress, static_cast<UCHAR>(length), bytes);
  // A one-byte write carries only a register number, so there is nothing to mirror.
  if (NT_SUCCESS(status) && length > 1) std::memcpy(device->OutputEncoderShadow + bytes[0], bytes + 1, length - 1);
  return status;
}

NTSTATUS ReadOutputEncoderShadow(const DeviceContext* device, ULONG firstRegister, ULONG count, UCHAR* values) {
  // Subtracting from the size, rather than adding the two arguments, keeps a huge `count` from
  // wrapping past the check.
  if (firstRegister > OutputEncoderShadowSize || count > OutputEncoderShadowSize - firstRegister)
    return STATUS_INVALID_PARAMETER;
  if (count > 0) std::memcpy(values, device->OutputEncoderShadow + firstRegister, count);
  return STATUS_SUCCESS;
}

// Works from the `standard` argument and neither reads nor updates VideoStandard.
NTSTATUS ApplyOutputEncoderStandard(DeviceContext* device, ULONG standard) {
  const bool line625 = IsLine625(standard);
  NTSTATUS status = STATUS_SUCCESS;
  for (const EncoderStandardWrite& entry : kEncoderStandardWrites) {
    UCHAR write[1 + 4] = {entry.Register};
    switch (entry.Kind) {
      case EncoderValue::Fixed:
        // Subcarrier for 625 lines sends 0x63, 0xCB, 0x8A, 0x09, 0x2A, filling registers
        // 0x63-0x66.
        for (UCHAR i = 0; i < entry.Count; ++i) write[1 + i] = line625 ? entry.Values625[i] : entry.Values525[i];
        break;
      case EncoderValue::OutputControl:
        // This replaces the whole register, so bit 7 comes from the constant and not from the
        // shadow: 0xBF sets it, 0x3F clears it.
        write[1] = OutputControlFor(standard);
        break;
      // Adding works like OR because neither constant uses bit 6: a blanked 0x55 changed to 625
      // lines gives 0x40 + 0x02 = 0x42.
      case EncoderValue::StandardControl:
        // Keep the blanking bit so a blanked picture stays blanked across the change.
        write[1] = static_cast<UCHAR>((ShadowOf(device, entry.Register) & OutputEncoderBlankBit) +
                                      (line625 ? StandardControl625 : StandardControl525));
        break;
    }
    // The length follows Count, not the buffer size, because surplus zeros would overwrite the
    // registers that follow.
    status = WriteOutputEncoder(device, 1u + entry.Count, write);
  }
  return status;
}

NTSTATUS BlankVideoOutput(DeviceContext* device, BOOLEAN on) {
  // The other bits come from the shadow, so StandardControl must have been written before.
  // Blanking turns 0x15 into 0x55, and releasing restores 0x15.
  const UCHAR old = ShadowOf(device, OutputEncoderReg::StandardControl);
  const UCHAR value = on ? static_cast<UCHAR>(old | OutputEncoderBlankBit)
                         : static_cast<UCHAR>(old & ~OutputEncoderBlankBit);
  return WriteEncoderRegister(device, OutputEncoderReg::StandardControl, value);
}

void SetOutputEncoderRoutingBit(DeviceContext* device, BOOLEAN on) {
  const UCHAR old = ShadowOf(device, OutputEncoderReg::OutputControl);
  const UCHAR value = on ? static_cast<UCHAR>(old | OutputEncoderRoutingBit)
                         : static_cast<UCHAR>(old & ~OutputEncoderRoutingBit);
  // If this write fails the shadow keeps its old value, so the next call again starts from the
  // last value sent successfully.
  WriteEncoderRegister(device, OutputEncoderReg::OutputControl, value);
}
