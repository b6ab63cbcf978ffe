// The working firmware's vendor command set as the box decodes it: vendor requests to the
// interface, the command code in the low byte of wIndex (bRequest 0), the chip word read on
// bRequest 7, and the data-stage sizes of each command.
#pragma once

#include "platform/types.h"

namespace box {

namespace VendorRequestType {
inline constexpr UCHAR Out = 0x41;  // vendor, interface, host to device
inline constexpr UCHAR In = 0xC1;   // vendor, interface, device to host
}  // namespace VendorRequestType

namespace VendorRequest {
inline constexpr UCHAR Command = 0;       // command code in wIndex
inline constexpr UCHAR ReadChipWord = 7;  // address in wValue and wIndex
}  // namespace VendorRequest

inline constexpr USHORT CommandCodeMask = 0x00FF;
inline constexpr UCHAR ByteShift = 8;

namespace FirmwareCommand {
inline constexpr UCHAR BoardCode = 0x00;
// No-data control commands 0x01-0x05, named for when the driver sends them.
inline constexpr UCHAR CaptureRouting = 0x01;   // front end to capture routing
inline constexpr UCHAR PrepareCodec = 0x02;     // before decoder preparation and capture start
inline constexpr UCHAR StopCodec = 0x03;        // end of bring-up, stream close, stops
inline constexpr UCHAR BeginEncoding = 0x04;
inline constexpr UCHAR FormatChange = 0x05;
inline constexpr UCHAR MicrocodeBlock = 0x10;
inline constexpr UCHAR MicrocodeFill = 0x11;
inline constexpr UCHAR MicrocodeByte = 0x12;
inline constexpr UCHAR MicrocodeDelay = 0x13;
inline constexpr UCHAR CodecBlock = 0x20;
inline constexpr UCHAR StartEncoder = 0x21;
inline constexpr UCHAR StartDecoder = 0x22;
inline constexpr UCHAR ChipIdle = 0x23;
inline constexpr UCHAR RunMicrocode = 0x25;
inline constexpr UCHAR StartPlayback = 0x26;
inline constexpr UCHAR EncoderParameters = 0x27;
inline constexpr UCHAR EraseFailed = 0x28;
inline constexpr UCHAR FlushEncoder = 0x2B;
inline constexpr UCHAR BeginErase = 0x2C;
inline constexpr UCHAR EraseStatus = 0x2D;
inline constexpr UCHAR ConfigRead = 0x31;
inline constexpr UCHAR ConfigWrite = 0x32;  // value byte in the high byte of wIndex
inline constexpr UCHAR BusRegisterRead = 0x61;  // wValue: device + register x 256
inline constexpr UCHAR BusRead = 0x71;
inline constexpr UCHAR BusWrite = 0x72;
inline constexpr UCHAR AudioAddress = 0x80;
inline constexpr UCHAR AudioData = 0x81;
inline constexpr UCHAR AudioSeparator = 0x82;
}  // namespace FirmwareCommand

// Data-stage sizes.
inline constexpr USHORT BoardCodeLength = 2;
inline constexpr USHORT MicrocodeBlockLength = 8;  // address, length (big-endian)
inline constexpr USHORT MicrocodeFillLength = 5;   // fill length (big-endian), packing mode
inline constexpr USHORT MicrocodeByteLength = 5;   // address (big-endian), value
inline constexpr ULONG BlockLengthOffset = 4;
inline constexpr ULONG FillPackingOffset = 4;
inline constexpr ULONG ByteValueOffset = 4;
inline constexpr ULONG DelayAckLength = 2;         // on bulk IN: the count, high byte first
inline constexpr USHORT EraseStatusLength = 4;
inline constexpr USHORT ConfigByteLength = 1;
inline constexpr USHORT BusRegisterByteLength = 1;
inline constexpr USHORT BusTransferMax = 255;
inline constexpr USHORT ChipWordLength = 4;

// The box's configuration memory (a small non-volatile store, erased to 0xFF).
inline constexpr ULONG ConfigMemorySize = 256;
inline constexpr UCHAR ConfigMemoryErased = 0xFF;

}  // namespace box
