// The deterministic byte sequence the box's bulk IN endpoints deliver while no encoder produces
// data: a byte counter mixed with its carry (byte i is (i mod P) low byte XOR its next byte),
// with a prime period P so that a lost, repeated or reordered piece of a transfer shows up at
// once. Filled by memcpy from one precomputed period.
#pragma once

#include "platform/types.h"

namespace box {

inline constexpr ULONG BulkPatternPeriod = 65521;

UCHAR BulkPatternByte(ULONGLONG offset);

// Fills `length` bytes of the sequence starting at stream offset `offset`.
void FillBulkPattern(ULONGLONG offset, UCHAR* buffer, ULONG length);

// True when `data` equals the sequence from `offset`; else the stream offset of the first
// wrong byte goes to *firstMismatch (if given).
bool CheckBulkPattern(ULONGLONG offset, const UCHAR* data, ULONG length,
                      ULONGLONG* firstMismatch = nullptr);

}  // namespace box
