// Byte order of the wire and file formats: multi-byte values read from and written to byte
// buffers, most significant byte first (big-endian) or last (little-endian).
#pragma once

#include "platform/types.h"

// The 16-bit value of a low and a high byte.
constexpr USHORT MakeWord(UCHAR low, UCHAR high) { return static_cast<USHORT>(low | high << 8); }

constexpr USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

constexpr ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

constexpr ULONG ReadBe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 |
         static_cast<ULONG>(p[3]);
}

constexpr void PutBe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

constexpr void PutLe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}

// Byte `index` of `value`, counted from the least significant.
constexpr UCHAR ByteOf(ULONG value, unsigned index) { return static_cast<UCHAR>(value >> (8 * index)); }
