// Register map of the video output encoder on the box's serial bus (bus address 0x44), as far
// as the driver programs it. The chip is write-only; the driver keeps a shadow of its registers.
#pragma once

#include "platform/types.h"

inline constexpr UCHAR VideoOutputEncoderAddress = 0x44;

// The DeviceContext's OutputEncoderShadow has one entry per register a write may reach (writes
// that would run past it are refused).

namespace OutputEncoderReg {
inline constexpr UCHAR ClearBlock = 0x00;     // 0x00-0x25: cleared at start-up
inline constexpr UCHAR SyncBlock = 0x26;      // 0x26-0x2E
inline constexpr UCHAR BurstStart = 0x28;
inline constexpr UCHAR BurstEnd = 0x29;
inline constexpr UCHAR ZeroBlock = 0x2F;      // 0x2F-0x39: cleared at start-up
inline constexpr UCHAR InputControl = 0x3A;
inline constexpr UCHAR StandardBlock = 0x5A;  // 0x5A-0x7F: the line-standard table
inline constexpr UCHAR ChromaPhase = 0x5A;
inline constexpr UCHAR BlackLevel = 0x5D;
inline constexpr UCHAR BlankingLevel = 0x5E;
inline constexpr UCHAR StandardControl = 0x61;  // bit 6: picture blanked
inline constexpr UCHAR OutputControl = 0x62;    // bit 7: routed to the capture path
inline constexpr UCHAR Subcarrier = 0x63;       // 0x63-0x66, least significant byte first
inline constexpr UCHAR LineTiming = 0x6C;       // 0x6C-0x6D
inline constexpr UCHAR FieldTiming = 0x7A;      // 0x7A-0x7B
}  // namespace OutputEncoderReg

inline constexpr UCHAR OutputEncoderBlankBit = 0x40;    // in StandardControl
inline constexpr UCHAR OutputEncoderRoutingBit = 0x80;  // in OutputControl

// StandardControl values beside the blanking bit, per line class.
inline constexpr UCHAR StandardControl525 = 0x15;
inline constexpr UCHAR StandardControl625 = 0x02;

// OutputControl values of the standard tables and standard changes.
inline constexpr UCHAR OutputControl525 = 0xBF;
inline constexpr UCHAR OutputControlPalM = 0x3F;
inline constexpr UCHAR OutputControlPal = 0xAD;
inline constexpr UCHAR OutputControlSecam = 0x2D;

// Start-up writes before the standard table, each one bus write (first register, values).
// clang-format off
inline constexpr UCHAR OutputEncoderStartupSync[] = {   // registers 0x26-0x2E
  0x26, 0x00, 0x00, 0xC9, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00,
};
inline constexpr UCHAR OutputEncoderStartupInput[] = { 0x3A, 0x13 };

// The line-standard tables, registers 0x5A-0x7F (38 values). The SECAM table is the PAL table
// with OutputControl 0x2D; the PAL-M table is the 525-line one with OutputControl 0x3F.
inline constexpr UCHAR OutputEncoderStandardValueCount = 38;
inline constexpr UCHAR OutputEncoderTable525[OutputEncoderStandardValueCount] = {
  0x67, 0x76, 0xA5, 0x6A, 0x2E, 0x2E, 0x00, 0x15, 0xBF, 0x1F, 0x7C, 0xF0, 0x21,
  0x55, 0x56, 0x67, 0x58, 0x12, 0xF9, 0x00, 0x80, 0x14, 0x80, 0xE8, 0x10, 0x42, 0x03, 0x00, 0x05,
  0x16, 0x04, 0x16, 0x18, 0x38, 0x40, 0x00, 0x00, 0x00,
};
inline constexpr UCHAR OutputEncoderTable625[OutputEncoderStandardValueCount] = {
  0x3F, 0x76, 0xA5, 0x20, 0x2E, 0x2E, 0x00, 0x02, 0xAD, 0xCB, 0x8A, 0x09, 0x2A,
  0x55, 0x56, 0x67, 0x58, 0x12, 0xF9, 0x00, 0x80, 0x14, 0x80, 0xE8, 0x10, 0x42, 0x03, 0x00, 0x05,
  0x16, 0x04, 0x16, 0x18, 0x38, 0x40, 0x00, 0x00, 0x00,
};
// clang-format on
static_assert(OutputEncoderReg::StandardBlock + OutputEncoderStandardValueCount - 1 == 0x7F);
static_assert(OutputEncoderTable525[OutputEncoderReg::OutputControl - OutputEncoderReg::StandardBlock] ==
              OutputControl525);
static_assert(OutputEncoderTable625[OutputEncoderReg::OutputControl - OutputEncoderReg::StandardBlock] ==
              OutputControlPal);

inline constexpr UCHAR OutputEncoderClearCount = 38;  // registers 0x00-0x25
inline constexpr UCHAR OutputEncoderZeroCount = 11;   // registers 0x2F-0x39
