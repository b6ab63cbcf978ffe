// vorskacap, the streaming minidriver of the working box: what an application may know of it.
// The stream class loads the driver through DriverEntry and reaches it only through the
// requests it sends: everything an application knows of the adapter comes through its
// property sets and its streams.
#pragma once

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/ntstatus.h"

// Every pool allocation of the driver carries this tag.
inline constexpr ULONG VorskaPoolTag = MakePoolTag("VSKC");

// Registration: fills HW_INITIALIZATION_DATA and returns StreamClassRegisterAdapter's status.
// Nothing else happens at load time.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
