// The bulk IN test sequence: one precomputed period, copied out with memcpy.
#include "box/bulkpattern.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace box {
namespace {

// Produces and checks the sequence from one table of BulkPatternPeriod bytes, built on first use
// and shared by the fill and the check. Both reduce the stream offset to a place in the table and
// work in pieces that end at the table's end. Byte 0x0102 is 0x02 XOR 0x01, which is 0x03.
inline constexpr UCHAR PatternByteAt(ULONG i) {
  return static_cast<UCHAR>((i & 0xFF) ^ ((i >> 8) & 0xFF));
}

const UCHAR* Period() {
  static const std::array<UCHAR, BulkPatternPeriod> period = [] {
    std::array<UCHAR, BulkPatternPeriod> p{};
    for (ULONG i = 0; i < BulkPatternPeriod; ++i) p[i] = PatternByteAt(i);
    return p;
  }();
  return period.data();
}

}  // namespace

UCHAR BulkPatternByte(ULONGLONG offset) {
  return PatternByteAt(static_cast<ULONG>(offset % BulkPatternPeriod));
}

void FillBulkPattern(ULONGLONG offset, UCHAR* buffer, ULONG length) {
  const UCHAR* period = Period();
  ULONG at = static_cast<ULONG>(offset % BulkPatternPeriod);
  while (length > 0) {
    // At offset 65,500 with length 100 the first piece is 21 bytes; the other 79 come from the
    // table's start.
    ULONG piece = std::min(length, BulkPatternPeriod - at);
    std::memcpy(buffer, period + at, piece);
    buffer += piece;
    length -= piece;
    at = 0;
  }
}

bool CheckBulkPattern(ULONGLONG offset, const UCHAR* data, ULONG length,
                      ULONGLONG* firstMismatch) {
  const UCHAR* period = Period();
  ULONG at = static_cast<ULONG>(offset % BulkPatternPeriod);
  ULONG done = 0;
  while (done < length) {
    ULONG piece = std::min(length - done, BulkPatternPeriod - at);
    if (std::memcmp(data + done, period + at, piece) != 0) {
      // memcmp only tells that the piece differs; this loop finds the first wrong byte.
      for (ULONG i = 0; i < piece; ++i) {
        if (data[done + i] != period[at + i]) {
          if (firstMismatch) *firstMismatch = offset + done + i;
          return false;
        }
      }
    }
    done += piece;
    at = 0;
  }
  return true;
}

}  // namespace box
