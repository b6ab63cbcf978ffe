// The box's serial control bus as its firmware drives it: one device per bus address, written
// with a register number followed by values, read from the device's register pointer.
#pragma once

#include "platform/types.h"

namespace box {

// A chip on the serial bus. A write is byte 0 = register number, then values for that register
// and the ones after it; a read delivers bytes from the chip's register pointer. Both return
// false when the chip does not acknowledge, which fails the whole vendor request.
class SerialBusDevice {
 public:
  virtual ~SerialBusDevice() = default;
  virtual bool Write(const UCHAR* data, ULONG count) = 0;
  virtual bool Read(UCHAR* data, ULONG count) = 0;
};

}  // namespace box
