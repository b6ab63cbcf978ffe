// The un-programmed box variants the loader serves: the USB vendor and product IDs the box's
// controller enumerates with before it has firmware. The one place these values are named;
// the firmware selection of the loader and the simulated box both use them. They stand for
// the deployed hardware: change them here when the boxes' IDs change.
#pragma once

#include "platform/types.h"

namespace vorskaboot {

inline constexpr USHORT VendorIdA = 0x1209;
inline constexpr USHORT ProductIdA1 = 0x0003;  // variant 1
inline constexpr USHORT ProductIdA2 = 0x0004;  // variant 2
inline constexpr USHORT VendorIdB = 0xF055;
inline constexpr USHORT ProductIdB1 = 0x0003;  // variant 3
inline constexpr USHORT ProductIdB2 = 0x0004;  // variant 4

struct BoxVariantIds {
  UCHAR Variant;  // 1..4
  USHORT VendorId;
  USHORT ProductId;
};

inline constexpr BoxVariantIds BoxVariants[] = {
    {1, VendorIdA, ProductIdA1},
    {2, VendorIdA, ProductIdA2},
    {3, VendorIdB, ProductIdB1},
    {4, VendorIdB, ProductIdB2},
};

}  // namespace vorskaboot
