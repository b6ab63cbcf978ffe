// The box firmware's vendor command set and the operations that send it. Every command is one
// vendor control request to the interface with its command code in wIndex; the constants
// below are grouped per command (code, direction, data length, the values its data carries).
// Data stages are big-endian unless a command says otherwise; wValue and wIndex are the setup
// packet's little-endian words.
//
// Every operation takes the DeviceContext first, blocks until the box answers (no time
// limit), returns the bus status that SubmitUrb reports, and never retries, resets a pipe or
// touches Flags. STATUS_INSUFFICIENT_RESOURCES: no request could be allocated, nothing sent.
// STATUS_INVALID_PARAMETER: an argument outside the command's range, nothing sent.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// ---- Setup packet fields shared by all commands -------------------------------------------
inline constexpr UCHAR VendorRequestTypeOut = 0x41;  // vendor, interface, host-to-device
inline constexpr UCHAR VendorRequestTypeIn = 0xC1;   // vendor, interface, device-to-host
inline constexpr UCHAR VendorRequestCommand = 0;     // bRequest of every command but the next
inline constexpr UCHAR VendorRequestChipWord = 7;    // bRequest of the chip word read

// Direction of a command as the URB's transfer flags give it.
enum class VendorDirection : UCHAR { Out, In };

// One vendor control request: what SendVendorCommand puts into the setup packet and the
// data stage. Length is wLength; Buffer holds Length bytes (received for In, sent for Out).
struct VendorCommand {
  VendorDirection Direction;
  UCHAR Request;  // bRequest
  USHORT Value;   // wValue
  USHORT Index;   // wIndex: the command code, zero-extended, unless a command says otherwise
  USHORT Length;  // wLength; 0 for a command without a data stage
  PVOID Buffer;   // none when Length is 0
};

// ---- 0x00 board code: 2 bytes in, little-endian --------------------------------------------
inline constexpr UCHAR VendorCmdBoardCode = 0x00;
inline constexpr USHORT BoardCodeAnswerLength = 2;

// The firmware's answers and the BoardCode each one stands for; other answers store nothing.
inline constexpr ULONG BoardCode2003 = 0x2003;
inline constexpr ULONG BoardCode0103 = 0x0103;
inline constexpr ULONG BoardCode1003 = 0x1003;  // the variant whose chip set-up runs in full
struct BoardCodeAnswer {
  USHORT Answer;
  ULONG BoardCode;
};
inline constexpr BoardCodeAnswer BoardCodeAnswers[] = {
    {0x0003, BoardCode2003},
    {0x0103, BoardCode0103},
    {0x1003, BoardCode1003},
};

// ---- 0x01-0x05 control commands: no data, marked IN ----------------------------------------
inline constexpr UCHAR ControlCmdFirst = 0x01;
inline constexpr UCHAR ControlCmdCaptureRouting = 0x01;  // before the front end; back to capture
inline constexpr UCHAR ControlCmdCodecPrepare = 0x02;    // first step of decoder prep, capture start
inline constexpr UCHAR ControlCmdCodecIdle = 0x03;       // end of bring-up, stream close, stops
inline constexpr UCHAR ControlCmdEncodeBegin = 0x04;     // before encoding starts
inline constexpr UCHAR ControlCmdFormatChange = 0x05;    // a playback format change while ready
inline constexpr UCHAR ControlCmdLast = 0x05;

// ---- 0x10-0x13 microcode records -------------------------------------------------------------
// 0x10 block: load address (32-bit), block length (32-bit); the block follows on bulk OUT.
inline constexpr UCHAR MicrocodeCmdBlock = 0x10;
inline constexpr USHORT MicrocodeBlockLength = 8;
// 0x11 fill: fill length (32-bit), packing mode (byte); the data follows on bulk OUT.
inline constexpr UCHAR MicrocodeCmdFill = 0x11;
inline constexpr USHORT MicrocodeFillLength = 5;
// 0x12 byte: address (32-bit), value (byte).
inline constexpr UCHAR MicrocodeCmdByte = 0x12;
inline constexpr USHORT MicrocodeByteLength = 5;
// 0x13 delay: no data stage; wValue carries the 16-bit count high byte first (the low byte of
// wValue is bits 15-8). The box then acknowledges with 2 bytes on bulk IN once it has waited.
inline constexpr UCHAR MicrocodeCmdDelay = 0x13;
inline constexpr USHORT MicrocodeDelayCountLength = 2;  // the count as SendMicrocodeCommand takes it
inline constexpr ULONG MicrocodeDelayAckLength = 2;

// ---- 0x20 codec command block: the block out, its own length -------------------------------
inline constexpr UCHAR CodecCmdBlock = 0x20;

// ---- 0x21-0x2C chip commands: no data, OUT --------------------------------------------------
inline constexpr UCHAR ChipCmdFirst = 0x21;
inline constexpr UCHAR ChipCmdStartEncoding = 0x21;
inline constexpr UCHAR ChipCmdStartDecoding = 0x22;
inline constexpr UCHAR ChipCmdReset = 0x23;           // bring-up, end of erase, codec starts
inline constexpr UCHAR ChipCmdRunMicrocode = 0x25;    // start the loaded microcode
inline constexpr UCHAR ChipCmdStartPlayback = 0x26;
inline constexpr UCHAR ChipCmdEncoderSetup = 0x27;    // first step of encoder programming
inline constexpr UCHAR ChipCmdEraseFailed = 0x28;
inline constexpr UCHAR ChipCmdFlushEncoder = 0x2B;
inline constexpr UCHAR ChipCmdEraseBegin = 0x2C;
inline constexpr UCHAR ChipCmdLast = 0x2C;

// ---- 0x2D erase status: 4 bytes in, 0 when the erase is done --------------------------------
inline constexpr UCHAR ChipCmdEraseStatus = 0x2D;
inline constexpr USHORT EraseStatusLength = 4;
inline constexpr ULONG EraseStatusNotDone = 0xFFFFFFFF;  // preset; kept when nothing arrives

// ---- 0x31 / 0x32 configuration memory: wValue = address -------------------------------------
inline constexpr UCHAR ConfigCmdRead = 0x31;  // 1 byte in
inline constexpr USHORT ConfigReadLength = 1;
inline constexpr UCHAR ConfigCmdWrite = 0x32;  // no data; the value rides in wIndex bits 15-8
inline constexpr unsigned ConfigWriteValueShift = 8;

// ---- 0x80-0x82 audio codec control interface: no data, marked IN ---------------------------
inline constexpr UCHAR AudioCmdAddress = 0x80;
// AudioCodecAddress modes: the status transfer, and the data transfer (any other mode).
inline constexpr ULONG AudioAddressModeStatus = 1;
inline constexpr ULONG AudioAddressModeData = 0;
inline constexpr USHORT AudioAddressStatus = 0x16;  // wValue: status transfer
inline constexpr USHORT AudioAddressData = 0x14;    // wValue: data transfer
inline constexpr UCHAR AudioCmdData = 0x81;
inline constexpr UCHAR AudioDataValueMask = 0x3F;  // 6-bit value
inline constexpr ULONG AudioCodecGroups = 4;
inline constexpr UCHAR AudioGroupPrefix[AudioCodecGroups] = {0x00, 0x00, 0x80, 0xC0};
inline constexpr UCHAR AudioCmdSeparator = 0x82;

// ---- chip word read: bRequest 7, 4 bytes in, big-endian --------------------------------------
// The address travels in wValue and wIndex, most significant byte first in setup bytes 2-5.
inline constexpr USHORT ChipWordLength = 4;

// ---- operations ------------------------------------------------------------------------------
// The common procedure: allocates an 80-byte vendor URB, sends it with SubmitUrb, frees it.
NTSTATUS SendVendorCommand(DeviceContext* device, const VendorCommand& command);

// Sends 0x00; on STATUS_SUCCESS maps the little-endian answer through BoardCodeAnswers into
// BoardCode (an unknown answer stores nothing and still succeeds). Any other status is
// returned and BoardCode left alone.
NTSTATUS ReadBoardCode(DeviceContext* device);

// Control command 0x01-0x05 (no data, marked IN).
NTSTATUS SendControlCommand(DeviceContext* device, UCHAR code);

// Microcode command 0x10-0x12 with `length` data bytes as the caller built them (big-endian
// fields). For 0x13 `data` is the 2-byte delay count, high byte first; the command is followed
// by the box's 2-byte acknowledgement read on BulkInPipe through BlockTransfer, whose status
// is returned. Uses the shared bulk objects for 0x13: must not overlap another bulk transfer
// (STATUS_INVALID_DEVICE_STATE before they are allocated).
NTSTATUS SendMicrocodeCommand(DeviceContext* device, UCHAR code, const UCHAR* data, ULONG length);

// The data stage of a 0x10/0x11 record: `length` bytes on BulkOutPipe through BlockTransfer,
// from a copy of `data`. Uses the shared bulk objects: must not overlap another bulk transfer
// (STATUS_INVALID_DEVICE_STATE before they are allocated).
NTSTATUS WriteBlock(DeviceContext* device, ULONG length, const UCHAR* data);

// 0x20 with the codec command block as data (length 1-65535).
NTSTATUS WriteCodecBlock(DeviceContext* device, ULONG length, const UCHAR* block);

// Chip command 0x21-0x2C (no data, OUT).
NTSTATUS SendChipCommand(DeviceContext* device, UCHAR code);

// 0x2D into *status, preset to EraseStatusNotDone; the 4 bytes land as received.
NTSTATUS ReadEraseStatus(DeviceContext* device, ULONG* status);

// Configuration memory byte read (0x31) and write (0x32).
NTSTATUS ReadConfigByte(DeviceContext* device, USHORT address, UCHAR* value);
NTSTATUS WriteConfigByte(DeviceContext* device, USHORT address, UCHAR value);

// Audio codec control: address phase (mode AudioAddressModeStatus = status, else data), one
// data byte of a register group 0-3 (its 6-bit value is kept in AudioCodecShadow once the
// request exists, whatever the transfer's outcome), and the separator between data bytes.
NTSTATUS AudioCodecAddress(DeviceContext* device, ULONG mode);
NTSTATUS AudioCodecData(DeviceContext* device, ULONG group, UCHAR value);
NTSTATUS AudioCodecSeparator(DeviceContext* device);

// bRequest 7: the codec chip's 32-bit word at `address`, converted to host order on success
// (left as received on failure).
NTSTATUS ReadChipWord(DeviceContext* device, ULONG address, ULONG* value);
