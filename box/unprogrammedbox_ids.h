// Identity of the un-programmed box: the USB vendor and product IDs its controller enumerates
// with before it has firmware, one pair per variant of the box, and the controller's device
// release. The one place the box names them. The loader keeps its own table of the variants it
// serves; a test checks that every variant here is one it serves.
#pragma once

#include "platform/types.h"

namespace box {

struct UnprogrammedVariantIds {
  UCHAR Variant;  // 1..4: also which main firmware the box runs
  USHORT VendorId;
  USHORT ProductId;
};

// clang-format off
inline constexpr UnprogrammedVariantIds UnprogrammedVariants[] = {
    {1, 0x1209, 0x0003},
    {2, 0x1209, 0x0004},
    {3, 0xF055, 0x0003},
    {4, 0xF055, 0x0004},
};
// clang-format on

inline constexpr USHORT UnprogrammedDeviceRelease = 0x0001;  // bcdDevice of the controller

}  // namespace box
