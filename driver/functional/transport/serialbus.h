// The serial control bus behind the box's microcontroller: reads and writes of the devices on
// it (vendor commands 0x61, 0x71, 0x72) and the register read and write built on them. Device
// addresses live with the chips' register maps. Like every vendor command these block until the
// box answers and return the bus status SubmitUrb reports.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// 0x61 register byte: wValue = device + register x 256; 1 byte in.
inline constexpr UCHAR BusCmdReadRegisterByte = 0x61;
inline constexpr USHORT BusRegisterByteLength = 1;
inline constexpr unsigned BusRegisterShift = 8;
// 0x71 read / 0x72 write: wValue = device; 1-255 bytes; a write's first byte is the register.
inline constexpr UCHAR BusCmdRead = 0x71;
inline constexpr UCHAR BusCmdWrite = 0x72;

// 0x61: one register byte of a serial-bus device in a single command.
NTSTATUS ReadBusRegisterByte(DeviceContext* device, UCHAR busDevice, UCHAR reg, UCHAR* value);

// 0x71 / 0x72: `count` (1-255; 0 is refused) bytes from or to a serial-bus device.
NTSTATUS ReadBus(DeviceContext* device, UCHAR busDevice, UCHAR count, UCHAR* buffer);
NTSTATUS WriteBus(DeviceContext* device, UCHAR busDevice, UCHAR count, const UCHAR* data);

// Register read as a write of the register index then a one-byte read (a negative status of
// the write is returned without the read); register write as one write of index, value.
NTSTATUS ReadBusRegister(DeviceContext* device, UCHAR busDevice, UCHAR reg, UCHAR* value);
NTSTATUS WriteBusRegister(DeviceContext* device, UCHAR busDevice, UCHAR reg, UCHAR value);
