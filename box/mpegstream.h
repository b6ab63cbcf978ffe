// The MPEG program stream the simulated encoder delivers: fixed 2048-byte packs, each a pack
// header with the system clock reference of its first byte at the programmed bit rate, and
// one video PES packet (stream 0xE0) that fills the rest of the pack. The payload is not
// coded video but the box's deterministic bulk sequence (bulkpattern.h) continued from pack to
// pack, so a reader can prove that no byte was lost, repeated or reordered by comparing what
// it received with FillProgramStream from offset 0. Simpler than silicon: no system header,
// no audio packets, no time stamps in the PES headers.
#pragma once

#include "platform/types.h"

namespace box {

enum class MpegSystem : UCHAR { Mpeg1, Mpeg2 };

struct ProgramStreamFormat {
  MpegSystem System;
  ULONG BitRate;  // bit/s; the stream's byte rate is BitRate / 8
};

inline constexpr ULONG ProgramStreamPackSize = 2048;
inline constexpr UCHAR PackStartCode[4] = {0x00, 0x00, 0x01, 0xBA};
inline constexpr UCHAR VideoStreamId = 0xE0;
inline constexpr ULONG Mpeg1PackHeaderSize = 12;
inline constexpr ULONG Mpeg2PackHeaderSize = 14;
inline constexpr ULONG Mpeg1PesHeaderSize = 7;  // start code, id, length, 0x0F
inline constexpr ULONG Mpeg2PesHeaderSize = 9;  // start code, id, length, flags, header length
inline constexpr ULONG ScrClock27MHz = 27000000;

// Bytes of one pack before its payload, and the payload bytes per pack.
ULONG ProgramStreamHeaderSize(MpegSystem system);
ULONG ProgramStreamPayloadSize(MpegSystem system);

// System clock reference of pack `pack` in 27 MHz units (MPEG-1 carries it / 300).
ULONGLONG ProgramStreamScr(const ProgramStreamFormat& format, ULONGLONG pack);

// Fills `length` bytes of the stream starting at stream offset `offset`.
void FillProgramStream(const ProgramStreamFormat& format, ULONGLONG offset, UCHAR* buffer,
                       ULONG length);

}  // namespace box
