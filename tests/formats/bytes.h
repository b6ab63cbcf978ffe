// Little-endian byte images for the formats tests: expected data ranges and formats are
// written field by field at their wire offsets, independently of the driver's structures.
#pragma once

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/types.h"

namespace formats_test {

class ByteImage {
 public:
  explicit ByteImage(size_t size) : bytes_(size, 0) {}

  ByteImage& U8(size_t offset, unsigned value) {
    bytes_.at(offset) = static_cast<UCHAR>(value);
    return *this;
  }
  ByteImage& U16(size_t offset, unsigned value) {
    for (size_t i = 0; i < 2; ++i) U8(offset + i, (value >> (8 * i)) & 0xFF);
    return *this;
  }
  ByteImage& U32(size_t offset, unsigned long value) {
    for (size_t i = 0; i < 4; ++i) U8(offset + i, static_cast<unsigned>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  ByteImage& U64(size_t offset, unsigned long long value) {
    for (size_t i = 0; i < 8; ++i) U8(offset + i, static_cast<unsigned>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  // A GUID in its registry text form, "{E436EB83-524F-11CE-9F53-0020AF0BA770}", stored in the
  // platform's memory order: three little-endian fields, then eight bytes as written.
  ByteImage& Guid(size_t offset, const char* text) {
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    const int n = std::sscanf(text, "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3,
                              &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (n != 11) throw std::invalid_argument(text);
    U32(offset, d1).U16(offset + 4, d2).U16(offset + 6, d3);
    for (size_t i = 0; i < 8; ++i) U8(offset + 8 + i, b[i]);
    return *this;
  }

  const std::vector<UCHAR>& Bytes() const { return bytes_; }

 private:
  std::vector<UCHAR> bytes_;
};

inline std::vector<UCHAR> BytesOf(const void* data, size_t size) {
  const auto* p = static_cast<const UCHAR*>(data);
  return std::vector<UCHAR>(p, p + size);
}

// Differences of two byte images as "offset: expected/actual" lines, for readable failures.
inline std::string ByteDiff(const std::vector<UCHAR>& expected, const std::vector<UCHAR>& actual) {
  std::string out;
  if (expected.size() != actual.size())
    out += "size " + std::to_string(expected.size()) + "/" + std::to_string(actual.size()) + "\n";
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    char line[48];
    std::snprintf(line, sizeof line, "  +%zu: %02X/%02X\n", i, expected[i], actual[i]);
    out += line;
  }
  return out;
}

}  // namespace formats_test
