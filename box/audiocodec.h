// Model of the UDA1345 audio codec behind the firmware's L3 commands 0x80-0x82: an address
// phase selects the status or the data transfer, and each data byte then lands in the status
// register or, by its two top bits, in one of the four data groups (volume, tone, mode with the
// mute bit, power). Simpler than silicon: values are stored and decoded, not acted on.
#pragma once

#include "platform/types.h"

namespace box {

namespace L3Address {
inline constexpr UCHAR Data = 0x14;
inline constexpr UCHAR Status = 0x16;
}  // namespace L3Address

inline constexpr UCHAR L3GroupShift = 6;
inline constexpr UCHAR L3ValueMask = 0x3F;
inline constexpr UCHAR L3MuteBit = 0x04;      // in the mode group
inline constexpr UCHAR L3PowerDacBit = 0x01;  // in the power group
inline constexpr UCHAR L3PowerAdcBit = 0x02;

enum class L3Mode : UCHAR { None, Status, Data };

// Data groups by the two top bits of a data byte.
enum class L3Group : UCHAR { Volume = 0, Tone = 1, Mode = 2, Power = 3 };

struct AudioCodecState {
  L3Mode Mode = L3Mode::None;
  UCHAR Status = 0;  // last byte of a status transfer
  UCHAR Groups[4] = {0, 0, 0, 0};  // last 6-bit value per data group (L3Group)
  ULONG DataBytes = 0;     // bytes taken
  ULONG IgnoredBytes = 0;  // bytes sent with no transfer addressed
  ULONG Separators = 0;

  // Volume byte as sent: 0 is full volume, each step one dB down from -1 dB on.
  UCHAR Volume() const { return Groups[static_cast<int>(L3Group::Volume)]; }
  bool Muted() const { return (Groups[static_cast<int>(L3Group::Mode)] & L3MuteBit) != 0; }
  UCHAR Power() const { return Groups[static_cast<int>(L3Group::Power)]; }
  bool DacPowered() const { return (Power() & L3PowerDacBit) != 0; }
  bool AdcPowered() const { return (Power() & L3PowerAdcBit) != 0; }
};

class AudioCodec {
 public:
  // L3 address phase; false (the request stalls) for an address the codec does not answer.
  bool Address(UCHAR address);
  void Data(UCHAR byte);
  void Separator() { ++state_.Separators; }
  void Reset() { state_ = AudioCodecState{}; }

  const AudioCodecState& State() const { return state_; }

 private:
  AudioCodecState state_;
};

}  // namespace box
