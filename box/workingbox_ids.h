// Identity of the working box once its firmware runs: the one place that names the USB vendor
// and product IDs, the device release and the board code the firmware answers by default.
#pragma once

#include "platform/types.h"

namespace box {

inline constexpr USHORT WorkingBoxVendorId = 0x1209;
inline constexpr USHORT WorkingBoxProductId = 0x0002;
inline constexpr USHORT WorkingBoxDeviceRelease = 0x0100;

// The raw 16-bit answer to the board code command (sent little-endian): the full board.
inline constexpr USHORT DefaultBoardCodeAnswer = 0x1003;

}  // namespace box
