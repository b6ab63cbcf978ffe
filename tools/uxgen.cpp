// vorska-uxgen: builds a ".ux" microcode container from its readable description.
//
// usage: vorska-uxgen <description.txt> <output.ux>
//
// Description records (statements, comments, items and numbers as tools/descfile.h reads
// them):
//   version <n>                     the container's free header word (offset 8)
//   block <address> <items...>      block record: the items' bytes loaded at the address
//   fill packed <items...>          packed fill: 5-byte groups, a multiple of 5 bytes
//   fill raw <items...>             raw fill: the bytes as they are
//   byte <address> <value>          byte record
//   delay <value>                   delay record, value in microseconds
// All counts in the container are little-endian, the delay value big-endian, as the driver
// reads them.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/descfile.h"

namespace {

constexpr std::uint8_t kTypeBlock = 0x00;
constexpr std::uint8_t kTypeFill = 0x02;
constexpr std::uint8_t kTypeByte = 0x04;
constexpr std::uint8_t kTypeDelay = 0x06;
constexpr std::uint8_t kPackingPacked = 0;
constexpr std::uint8_t kPackingRaw = 1;
constexpr std::size_t kPackedGroupSize = 5;
constexpr std::uint32_t kNoPatternLimit = 0xFFFFFFFFu;

struct Record {
  std::uint8_t Packing = 0;
  std::uint8_t Type = 0;
  std::uint32_t Address = 0;
  std::vector<std::uint8_t> Data;
};

struct Image {
  std::uint32_t Version = 0;
  std::vector<Record> Records;
};

struct ParseError {
  int Line;
  std::string Message;
};

bool ParseRecord(const std::vector<std::string>& t, Image& image, std::string& error) {
  const std::string& kind = t[0];
  Record r;
  if (kind == "version") {
    if (t.size() != 2 || !descfile::ParseU32(t[1], image.Version)) {
      error = "version takes one number";
      return false;
    }
    return true;
  }
  if (kind == "block") {
    r.Type = kTypeBlock;
    if (t.size() < 3 || !descfile::ParseU32(t[1], r.Address)) {
      error = "block takes an address and data";
      return false;
    }
    if (!descfile::ParseItems(t, 2, kNoPatternLimit, r.Data, error)) return false;
  } else if (kind == "fill") {
    r.Type = kTypeFill;
    if (t.size() < 3 || (t[1] != "packed" && t[1] != "raw")) {
      error = "fill takes 'packed' or 'raw' and data";
      return false;
    }
    r.Packing = t[1] == "packed" ? kPackingPacked : kPackingRaw;
    if (!descfile::ParseItems(t, 2, kNoPatternLimit, r.Data, error)) return false;
    if (r.Packing == kPackingPacked && r.Data.size() % kPackedGroupSize != 0) {
      error = "a packed fill holds whole 5-byte groups";
      return false;
    }
  } else if (kind == "byte") {
    r.Type = kTypeByte;
    std::uint32_t value = 0;
    if (t.size() != 3 || !descfile::ParseU32(t[1], r.Address) ||
        !descfile::ParseU32(t[2], value) || value > 0xFF) {
      error = "byte takes an address and a value 0..255";
      return false;
    }
    r.Data.push_back(static_cast<std::uint8_t>(value));
  } else if (kind == "delay") {
    r.Type = kTypeDelay;
    std::uint32_t value = 0;
    // The driver sends value / 1000 + 1 as a 16-bit count.
    if (t.size() != 2 || !descfile::ParseU32(t[1], value) || value / 1000u + 1u > 0xFFFFu) {
      error = "delay takes a value below 65,534,000";
      return false;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
      r.Data.push_back(static_cast<std::uint8_t>(value >> shift));
  } else {
    error = "unknown record: " + kind;
    return false;
  }
  image.Records.push_back(std::move(r));
  return true;
}

bool ParseDescription(std::istream& in, Image& image, ParseError& failure) {
  return descfile::ParseStatements(
      in,
      [&image](const std::vector<std::string>& tokens, std::string& error) {
        return ParseRecord(tokens, image, error);
      },
      failure.Line, failure.Message);
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::vector<std::uint8_t> Serialize(const Image& image) {
  std::vector<std::uint8_t> out = {'C', '3', 'U', 'X'};
  PutLe32(out, static_cast<std::uint32_t>(image.Records.size()));
  PutLe32(out, image.Version);
  for (const Record& r : image.Records) {
    out.push_back(r.Packing);
    out.push_back(r.Type);
    out.push_back(0);
    out.push_back(0);
    PutLe32(out, static_cast<std::uint32_t>(r.Data.size()));
    PutLe32(out, r.Address);
    PutLe32(out, 0);
    out.insert(out.end(), r.Data.begin(), r.Data.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <description.txt> <output.ux>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  Image image;
  ParseError failure;
  if (!ParseDescription(in, image, failure)) {
    std::fprintf(stderr, "%s:%d: %s\n", argv[1], failure.Line, failure.Message.c_str());
    return 1;
  }
  std::vector<std::uint8_t> bytes = Serialize(image);
  std::string failed;
  if (!descfile::WriteOutput(argv[2], bytes.data(), bytes.size(), failed)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], failed.c_str());
    return 1;
  }
  return 0;
}
