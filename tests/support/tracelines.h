// Trace lines as the simulated boxes print them, for expected scripts: bytes in hex and
// control transfers with their setup fields and data stage.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace test_support {

using Bytes = std::vector<UCHAR>;
using Script = std::vector<std::string>;

// Bytes as the box's trace prints them: "0a 1b 2c".
inline std::string Hex(const Bytes& bytes) {
  std::string text;
  char item[4];
  for (UCHAR b : bytes) {
    std::snprintf(item, sizeof item, "%02x", b);
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

// A control transfer as the box traces it: "C type request value index length[ : data]".
inline std::string Control(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
                           const Bytes& data) {
  char head[64];
  std::snprintf(head, sizeof head, "C %02x %02x %04x %04x %04x", type, request, value, index,
                length);
  return data.empty() ? std::string(head) : std::string(head) + " : " + Hex(data);
}

// Appends lines or scripts: Append(script, {a, b}); Append(&script, other).
inline void Append(Script& script, const Script& more) {
  script.insert(script.end(), more.begin(), more.end());
}
inline void Append(Script* script, const Script& more) { Append(*script, more); }

}  // namespace test_support
