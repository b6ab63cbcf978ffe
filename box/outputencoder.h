// Model of the video output encoder at serial-bus address 0x44: it takes register writes and
// acknowledges no read. Its register file (256 registers, the pointer wrapping after 0xFF) is
// for tests to inspect, since the driver can never read it back. Simpler than silicon: the
// values are only stored.
#pragma once

#include <array>

#include "box/serialbus.h"

namespace box {

inline constexpr UCHAR OutputEncoderBusAddress = 0x44;
inline constexpr ULONG OutputEncoderRegisterCount = 256;

class VideoOutputEncoder final : public SerialBusDevice {
 public:
  VideoOutputEncoder() { Reset(); }

  bool Write(const UCHAR* data, ULONG count) override;
  bool Read(UCHAR* data, ULONG count) override;  // always fails

  void Reset();  // every register 0

  UCHAR Register(UCHAR reg) const { return registers_[reg]; }
  const std::array<UCHAR, OutputEncoderRegisterCount>& Registers() const { return registers_; }
  ULONG WriteCount() const { return writes_; }

 private:
  std::array<UCHAR, OutputEncoderRegisterCount> registers_{};
  ULONG writes_ = 0;
};

}  // namespace box
