// vorska-uxgen: builds a ".ux" microcode container from its readable description.
//
// usage: vorska-uxgen <description.txt> <output.ux>
//
// Description syntax (one record per line; a line that starts with blanks continues the
// record above; '#' starts a comment outside quotes):
//   version <n>                     the container's free header word (offset 8)
//   block <address> <items...>      block record: the items' bytes loaded at the address
//   fill packed <items...>          packed fill: 5-byte groups, a multiple of 5 bytes
//   fill raw <items...>             raw fill: the bytes as they are
//   byte <address> <value>          byte record
//   delay <value>                   delay record, value in microseconds
// Items: two-digit hex bytes (1f), quoted ASCII text ("VSKM", with \" and \\), and
// pattern(<seed>,<count>): <count> bytes of a xorshift sequence started from <seed>.
// Numbers are decimal or 0x-prefixed hex. All counts in the container are little-endian,
// the delay value big-endian, as the driver reads them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kTypeBlock = 0x00;
constexpr std::uint8_t kTypeFill = 0x02;
constexpr std::uint8_t kTypeByte = 0x04;
constexpr std::uint8_t kTypeDelay = 0x06;
constexpr std::uint8_t kPackingPacked = 0;
constexpr std::uint8_t kPackingRaw = 1;
constexpr std::size_t kPackedGroupSize = 5;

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

// Splits a record's text into tokens; quoted text stays one token with its quotes.
bool Tokenize(const std::string& text, std::vector<std::string>& out, std::string& error) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      std::string tok = "\"";
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '\\' && i < text.size()) {
          tok += text[i++];
        } else if (d == '"') {
          closed = true;
          break;
        } else {
          tok += d;
        }
      }
      if (!closed) {
        error = "unterminated text";
        return false;
      }
      out.push_back(tok);
    } else {
      std::size_t start = i;
      int depth = 0;
      while (i < text.size()) {
        char d = text[i];
        if (d == '(') ++depth;
        if (d == ')') --depth;
        if (depth == 0 && (d == ' ' || d == '\t' || d == '\r' || d == '#')) break;
        ++i;
      }
      out.push_back(text.substr(start, i - start));
    }
  }
  return true;
}

bool ParseNumber(const std::string& tok, std::uint64_t& value) {
  if (tok.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(tok.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0' && tok[0] != '-';
}

bool ParseU32(const std::string& tok, std::uint32_t& value) {
  std::uint64_t v = 0;
  if (!ParseNumber(tok, v) || v > 0xFFFFFFFFu) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendPattern(std::uint32_t seed, std::uint32_t count, std::vector<std::uint8_t>& out) {
  std::uint32_t x = seed != 0 ? seed : 0x2545F491u;
  for (std::uint32_t n = 0; n < count; ++n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<std::uint8_t>(x >> 24));
  }
}

// Appends the bytes of the items tokens[first...].
bool ParseItems(const std::vector<std::string>& tokens, std::size_t first,
                std::vector<std::uint8_t>& out, std::string& error) {
  for (std::size_t i = first; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    if (tok[0] == '"') {
      out.insert(out.end(), tok.begin() + 1, tok.end());
    } else if (tok.rfind("pattern(", 0) == 0 && tok.back() == ')') {
      std::string inner = tok.substr(8, tok.size() - 9);
      std::size_t comma = inner.find(',');
      std::uint32_t seed = 0, count = 0;
      if (comma == std::string::npos || !ParseU32(inner.substr(0, comma), seed) ||
          !ParseU32(inner.substr(comma + 1), count)) {
        error = "bad pattern: " + tok;
        return false;
      }
      AppendPattern(seed, count, out);
    } else if (tok.size() == 2 && HexDigit(tok[0]) >= 0 && HexDigit(tok[1]) >= 0) {
      out.push_back(static_cast<std::uint8_t>(HexDigit(tok[0]) * 16 + HexDigit(tok[1])));
    } else {
      error = "bad item: " + tok;
      return false;
    }
  }
  return true;
}

bool ParseRecord(const std::vector<std::string>& t, Image& image, std::string& error) {
  const std::string& kind = t[0];
  Record r;
  if (kind == "version") {
    if (t.size() != 2 || !ParseU32(t[1], image.Version)) {
      error = "version takes one number";
      return false;
    }
    return true;
  }
  if (kind == "block") {
    r.Type = kTypeBlock;
    if (t.size() < 3 || !ParseU32(t[1], r.Address)) {
      error = "block takes an address and data";
      return false;
    }
    if (!ParseItems(t, 2, r.Data, error)) return false;
  } else if (kind == "fill") {
    r.Type = kTypeFill;
    if (t.size() < 3 || (t[1] != "packed" && t[1] != "raw")) {
      error = "fill takes 'packed' or 'raw' and data";
      return false;
    }
    r.Packing = t[1] == "packed" ? kPackingPacked : kPackingRaw;
    if (!ParseItems(t, 2, r.Data, error)) return false;
    if (r.Packing == kPackingPacked && r.Data.size() % kPackedGroupSize != 0) {
      error = "a packed fill holds whole 5-byte groups";
      return false;
    }
  } else if (kind == "byte") {
    r.Type = kTypeByte;
    std::uint32_t value = 0;
    if (t.size() != 3 || !ParseU32(t[1], r.Address) || !ParseU32(t[2], value) || value > 0xFF) {
      error = "byte takes an address and a value 0..255";
      return false;
    }
    r.Data.push_back(static_cast<std::uint8_t>(value));
  } else if (kind == "delay") {
    r.Type = kTypeDelay;
    std::uint32_t value = 0;
    // The driver sends value / 1000 + 1 as a 16-bit count.
    if (t.size() != 2 || !ParseU32(t[1], value) || value / 1000u + 1u > 0xFFFFu) {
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

// The line without its comment ('#' outside quotes): a comment on one line of a record must
// not swallow the lines that continue it.
std::string StripComment(const std::string& line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && quoted) {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == '#' && !quoted) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool ParseDescription(std::istream& in, Image& image, ParseError& failure) {
  std::vector<std::pair<int, std::string>> records;  // start line, joined text
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = StripComment(line);
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation && !records.empty()) {
      records.back().second += ' ';
      records.back().second += line;
    } else {
      records.emplace_back(number, line);
    }
  }
  for (const auto& [start, text] : records) {
    std::vector<std::string> tokens;
    std::string error;
    if (!Tokenize(text, tokens, error) ||
        (!tokens.empty() && !ParseRecord(tokens, image, error))) {
      failure = {start, error};
      return false;
    }
  }
  return true;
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
  std::string temp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
