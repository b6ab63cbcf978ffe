// Intel HEX text of a firmware image, for the suites that write firmware files: the image's
// records with their checksums, each on a line ended by "\r\n"; the image's own end record
// ends it.
#pragma once

#include <cstdio>
#include <string>

#include "loader/firmware.h"

namespace test_support {

inline std::string HexText(const vorskaboot::FirmwareImage& image, bool lowerCase = false) {
  std::string out;
  const char* byteFormat = lowerCase ? "%02x" : "%02X";
  for (ULONG i = 0; i < image.Count; ++i) {
    const vorskaboot::HexRecord& r = image.Records[i];
    UCHAR bytes[4 + vorskaboot::HexRecordMaxData] = {
        static_cast<UCHAR>(r.Length), static_cast<UCHAR>(r.Address >> 8),
        static_cast<UCHAR>(r.Address), r.Type};
    for (ULONG k = 0; k < r.Length; ++k) bytes[4 + k] = r.Data[k];
    UCHAR sum = 0;
    out += ':';
    for (ULONG k = 0; k < 4u + r.Length; ++k) {
      char text[4];
      std::snprintf(text, sizeof text, byteFormat, bytes[k]);
      out += text;
      sum = static_cast<UCHAR>(sum + bytes[k]);
    }
    char text[8];
    std::snprintf(text, sizeof text, byteFormat, static_cast<UCHAR>(0x100 - sum));
    out += text;
    out += "\r\n";
    if (r.Type != vorskaboot::HexRecordTypeData) break;
  }
  return out;
}

}  // namespace test_support
