// The simulated encoder's program stream: pack and PES headers built per pack, the payload
// copied from the bulk sequence.
#include "box/mpegstream.h"

#include <algorithm>
#include <cstring>

#include "box/bulkpattern.h"

namespace box {
namespace {

inline constexpr ULONG MuxRateUnit = 50;  // program_mux_rate counts 50 bytes/s
inline constexpr ULONG ScrBaseDivisor = 300;
inline constexpr ULONG PesLengthOffset = 4;  // after start code prefix and stream id
inline constexpr ULONG PesFixedSize = 6;     // bytes the PES length does not count

ULONG MuxRate(ULONG bitRate) { return (bitRate / 8 + MuxRateUnit - 1) / MuxRateUnit; }

// Writes the pack header and the PES header of pack `pack` into `out`; returns their size.
ULONG BuildPackHeaders(const ProgramStreamFormat& f, ULONGLONG pack, UCHAR* out) {
  const ULONGLONG scr27 = ProgramStreamScr(f, pack);
  const ULONGLONG base = (scr27 / ScrBaseDivisor) & 0x1FFFFFFFFull;  // 33 bits of 90 kHz
  const ULONG ext = static_cast<ULONG>(scr27 % ScrBaseDivisor);
  const ULONG mux = MuxRate(f.BitRate) & 0x3FFFFF;
  std::memcpy(out, PackStartCode, sizeof(PackStartCode));
  UCHAR* p = out + sizeof(PackStartCode);
  if (f.System == MpegSystem::Mpeg2) {
    *p++ = static_cast<UCHAR>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03));
    *p++ = static_cast<UCHAR>(base >> 20);
    *p++ = static_cast<UCHAR>(0x04 | ((base >> 12) & 0xF8) | ((base >> 13) & 0x03));
    *p++ = static_cast<UCHAR>(base >> 5);
    *p++ = static_cast<UCHAR>(0x04 | ((base << 3) & 0xF8) | ((ext >> 7) & 0x03));
    *p++ = static_cast<UCHAR>(0x01 | (ext << 1));
    *p++ = static_cast<UCHAR>(mux >> 14);
    *p++ = static_cast<UCHAR>(mux >> 6);
    *p++ = static_cast<UCHAR>(0x03 | (mux << 2));
    *p++ = 0xF8;  // reserved bits, no stuffing
  } else {
    *p++ = static_cast<UCHAR>(0x21 | ((base >> 29) & 0x0E));
    *p++ = static_cast<UCHAR>(base >> 22);
    *p++ = static_cast<UCHAR>(0x01 | ((base >> 14) & 0xFE));
    *p++ = static_cast<UCHAR>(base >> 7);
    *p++ = static_cast<UCHAR>(0x01 | (base << 1));
    *p++ = static_cast<UCHAR>(0x80 | (mux >> 15));
    *p++ = static_cast<UCHAR>(mux >> 7);
    *p++ = static_cast<UCHAR>(0x01 | (mux << 1));
  }
  UCHAR* pes = p;
  *p++ = 0x00;
  *p++ = 0x00;
  *p++ = 0x01;
  *p++ = VideoStreamId;
  const ULONG packHeaderSize =
      f.System == MpegSystem::Mpeg2 ? Mpeg2PackHeaderSize : Mpeg1PackHeaderSize;
  const ULONG pesLength = ProgramStreamPackSize - packHeaderSize - PesFixedSize;
  pes[PesLengthOffset] = static_cast<UCHAR>(pesLength >> 8);
  pes[PesLengthOffset + 1] = static_cast<UCHAR>(pesLength);
  p += 2;
  if (f.System == MpegSystem::Mpeg2) {
    *p++ = 0x80;  // '10', no scrambling, priority, alignment, copyright or original flags
    *p++ = 0x00;  // no PTS, DTS or extensions
    *p++ = 0x00;  // header data length
  } else {
    *p++ = 0x0F;  // no STD buffer, PTS or DTS
  }
  return static_cast<ULONG>(p - out);
}

}  // namespace

ULONG ProgramStreamHeaderSize(MpegSystem system) {
  return system == MpegSystem::Mpeg2 ? Mpeg2PackHeaderSize + Mpeg2PesHeaderSize
                                     : Mpeg1PackHeaderSize + Mpeg1PesHeaderSize;
}

ULONG ProgramStreamPayloadSize(MpegSystem system) {
  return ProgramStreamPackSize - ProgramStreamHeaderSize(system);
}

ULONGLONG ProgramStreamScr(const ProgramStreamFormat& format, ULONGLONG pack) {
  if (format.BitRate == 0) return 0;
  // Split into whole seconds and the rest so that the product cannot overflow.
  const ULONGLONG bits = pack * ProgramStreamPackSize * 8;
  return bits / format.BitRate * ScrClock27MHz +
         bits % format.BitRate * ScrClock27MHz / format.BitRate;
}

void FillProgramStream(const ProgramStreamFormat& format, ULONGLONG offset, UCHAR* buffer,
                       ULONG length) {
  const ULONG headerSize = ProgramStreamHeaderSize(format.System);
  const ULONG payloadSize = ProgramStreamPayloadSize(format.System);
  UCHAR header[Mpeg2PackHeaderSize + Mpeg2PesHeaderSize];
  while (length > 0) {
    const ULONGLONG pack = offset / ProgramStreamPackSize;
    ULONG at = static_cast<ULONG>(offset % ProgramStreamPackSize);
    ULONG piece = std::min(length, ProgramStreamPackSize - at);
    ULONG done = 0;
    if (at < headerSize) {
      BuildPackHeaders(format, pack, header);
      done = std::min(piece, headerSize - at);
      std::memcpy(buffer, header + at, done);
      at += done;
    }
    FillBulkPattern(pack * payloadSize + (at - headerSize), buffer + done, piece - done);
    buffer += piece;
    offset += piece;
    length -= piece;
  }
}

}  // namespace box
