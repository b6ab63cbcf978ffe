// Register map of the video input decoder on the box's serial bus (bus address 0x21), as far as
// the driver programs it: the registers it names, the bits it changes, and the start-up blocks.
// The chip can be read back; every single-register read is a pointer write then a one-byte read.
#pragma once

#include "platform/types.h"

inline constexpr UCHAR VideoInputDecoderAddress = 0x21;

// Registers the driver names.
namespace VideoDecoderReg {
inline constexpr UCHAR InputMode = 0x02;      // analog input select
inline constexpr UCHAR SyncControl = 0x08;    // sync source and playback sync mode
inline constexpr UCHAR LumaControl = 0x09;    // input filter; sharpness in bits 3-0
inline constexpr UCHAR Brightness = 0x0A;
inline constexpr UCHAR Contrast = 0x0B;
inline constexpr UCHAR Saturation = 0x0C;
inline constexpr UCHAR Hue = 0x0D;
inline constexpr UCHAR ChromaControl = 0x0E;  // colour standard within the line class
inline constexpr UCHAR ChromaGain = 0x0F;
inline constexpr UCHAR FormatDelay = 0x10;
inline constexpr UCHAR OutputControl = 0x13;  // bit 7: decoder output port enable
inline constexpr UCHAR Status = 0x1F;         // bit 0: locked to a signal
inline constexpr UCHAR AudioClock = 0x30;     // 0x30-0x3A: audio master clock generator
inline constexpr UCHAR LineControlA = 0x5A;
inline constexpr UCHAR LineControlB = 0x5B;
}  // namespace VideoDecoderReg

// Status (0x1F) bits: locked to a signal, and a locked signal of 525 lines (clear: 625).
inline constexpr UCHAR DecoderStatusLocked = 0x01;
inline constexpr UCHAR DecoderStatus525Lines = 0x20;

// The lines of the signal a status byte reports: 0 when the decoder is not locked.
inline constexpr ULONG DecoderSignalLines525 = 525;
inline constexpr ULONG DecoderSignalLines625 = 625;
constexpr ULONG DecoderSignalLines(UCHAR status) {
  if ((status & DecoderStatusLocked) == 0) return 0;
  return (status & DecoderStatus525Lines) != 0 ? DecoderSignalLines525 : DecoderSignalLines625;
}

// SyncControl (0x08) bits.
inline constexpr UCHAR SyncControlBit7 = 0x80;
inline constexpr UCHAR SyncControlBit6 = 0x40;
inline constexpr UCHAR SyncControlLowBits = 0x3F;      // what a 625-line setup keeps
inline constexpr UCHAR SyncControlPalM = 0x98;         // 525-line setup for PAL-M
inline constexpr UCHAR SyncModeKeepMask = 0x7B;        // bits the sync-mode switch keeps
inline constexpr UCHAR SyncModePlayback = 0x04;
inline constexpr UCHAR SyncModeCapture = 0x80;

// OutputControl (0x13) bits.
inline constexpr UCHAR OutputControlKeepMask = 0x7F;
inline constexpr UCHAR OutputControlEnable = 0x80;

// LumaControl (0x09): the picture sharpness nibble.
inline constexpr UCHAR SharpnessMask = 0x0F;
inline constexpr UCHAR LumaControlUpperMask = 0xF0;

// Each start-up block is one bus write: the first register number, then its values.
// clang-format off
inline constexpr UCHAR VideoDecoderStartupMain[] = {   // registers 0x00-0x19
  0x00,
  0x00, 0x08, 0xC0, 0x33, 0x00, 0x00, 0xEB, 0xE0, 0xF8, 0x47, 0x80, 0x44, 0x40,
  0x00, 0x01, 0x00, 0x0E, 0x40, 0x11, 0x80, 0x00, 0x11, 0xFE, 0x40, 0x40, 0x80,
};
inline constexpr UCHAR VideoDecoderStartupData[] = {   // registers 0x40-0x5F
  0x40,
  0x00, 0xFF, 0xFF, 0xFF, 0xFF,
  0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
  0xFF, 0xFF, 0xFF, 0x00, 0x5B, 0x0A, 0x03, 0x00, 0xBE, 0x00, 0x00,
};
// Audio clock for 48 kHz plus the fixed generator set-up (registers 0x30-0x3A), per line class.
inline constexpr UCHAR VideoDecoderStartupClock525[] = {
  0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30, 0x00, 0x03, 0x10, 0x00,
};
inline constexpr UCHAR VideoDecoderStartupClock625[] = {
  0x30, 0x00, 0xC0, 0x03, 0x00, 0xCE, 0xFB, 0x30, 0x00, 0x03, 0x10, 0x00,
};
inline constexpr UCHAR VideoDecoderStartupScaler[] = {  // registers 0x80-0x88
  0x80, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x08, 0xD0, 0x01, 0xC0,
};
// clang-format on
static_assert(sizeof(VideoDecoderStartupMain) == 27);
static_assert(sizeof(VideoDecoderStartupData) == 33);
static_assert(sizeof(VideoDecoderStartupClock525) == 12 && sizeof(VideoDecoderStartupClock625) == 12);
static_assert(sizeof(VideoDecoderStartupScaler) == 10);

// The audio clock write: register 0x30, clocks per field (24 bits, LSB first), 0, increment.
inline constexpr ULONG AudioClockWriteLength = 8;
inline constexpr UCHAR AudioClockPadValue = 0x00;  // register 0x33, between the two values

// Audio clock values per sampling frequency: audio master clocks per video field (256 x fs
// over the field rate, 60000/1001 Hz or 50 Hz, rounded) and the clock increment.
struct AudioClockSetting {
  ULONG SamplingFrequency;  // Hz
  ULONG ClocksPerField525;
  ULONG ClocksPerField625;
  ULONG Increment;
};
// clang-format off
inline constexpr AudioClockSetting AudioClockTable[] = {
  {32000, 0x0215DE, 0x028000, 0x20A7DF},
  {44100, 0x02DFBC, 0x037200, 0x2D00F2},
  {48000, 0x0320CD, 0x03C000, 0x30FBCE},
};
// clang-format on
