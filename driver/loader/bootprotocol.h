// The boot protocol of the box's USB controller as the loader drives it: the two vendor
// requests, the CPU reset register and the split between internal and external memory.
#pragma once

#include "platform/types.h"

namespace vorskaboot {

// Vendor requests (bRequest of a host-to-device vendor request to the device, wIndex 0).
inline constexpr UCHAR FirmwareLoadRequest = 0xA0;   // the controller's boot logic: internal
                                                     // memory and the CPU reset register
inline constexpr UCHAR ExternalWriteRequest = 0xA3;  // the loader stage: external memory
inline constexpr USHORT BootRequestIndex = 0;

// CPU reset register: one byte, written at both addresses for every hold or run (the first
// where earlier controllers of the family keep it, the second where later ones do).
inline constexpr USHORT CpuResetAddressEarly = 0x7F92;
inline constexpr USHORT CpuResetAddressLate = 0xE600;
inline constexpr UCHAR CpuResetHold = 1;
inline constexpr UCHAR CpuResetRun = 0;

// Records at or below this address load into internal memory with FirmwareLoadRequest; those
// above load into external memory with ExternalWriteRequest.
inline constexpr USHORT InternalMemoryLast = 0x1B3F;

// The pause after the loader stage starts and before the main firmware starts.
inline constexpr ULONG FirmwareSettleMicroseconds = 1000000;

}  // namespace vorskaboot
