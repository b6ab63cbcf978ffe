// vorskaboot, the firmware loader of the un-programmed box: what the tool and the tests load it
// by. The system calls DriverEntry once; everything else reaches the driver through the
// dispatch routines it registers, and the box variants it serves are in loader/variants.h.
#pragma once

#include "loader/variants.h"
#include "platform/io.h"

namespace vorskaboot {

// How the loader's debug output begins the one line it prints for a refused firmware file:
// this text, the file's path, " line N: " and the cause.
inline constexpr char HexFileRefusedMessage[] = "vorskaboot: refused firmware file ";

// The driver's entry: checks the WDM version, keeps the registry path and registers the
// dispatch routines and AddDevice. STATUS_UNSUCCESSFUL on a system without WDM 1.0,
// STATUS_INSUFFICIENT_RESOURCES without memory. Passive level.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

}  // namespace vorskaboot
