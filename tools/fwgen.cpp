// vorska-fwgen: builds a built-in firmware image of the loader from its readable description.
//
// usage: vorska-fwgen <description.txt> <output.cpp>
//
// The output is a C++ source that defines the image (a HexRecord array ending with the end
// record) under the name the description gives, for the vorskaboot library.
//
// Description statements (statements, comments, items and numbers as tools/descfile.h reads
// them):
//   base <file>                          read another description first (path relative to
//                                        this one), then change it with the lines below
//   image <name>                         the C++ name of the image
//   program loader|main <boards> <rel>   identification block contents: program kind, the
//                                        box variants served (bit variant-1), release (BCD)
//   entry <address> <start> <end>        the identification block at <address>: its jump to
//                                        the start-up code at <start>, CRC over the code from
//                                        <address>+16 through <end>
//   vector <address> <target>            an LJMP to <target> at an interrupt vector
//   segment <address> <name> <items...>  the items' bytes at <address>
//   patch <address> <items...>           overwrite bytes that earlier statements placed
//
// The records stand in statement order (a linker's module order, not sorted by address);
// each segment is split into records at 16-byte address boundaries. Addresses up to 0x1B3F
// are internal memory, higher ones external; no segment may cross from one to the other, and
// no two may overlap. The checked range must be written whole.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "box/bootfirmware.h"
#include "tools/descfile.h"

namespace {

constexpr std::uint32_t kMemorySize = 0x10000;
constexpr std::uint32_t kInternalLast = 0x1B3F;
constexpr std::uint32_t kRecordData = 16;

struct Piece {
  std::uint32_t Address = 0;
  std::vector<std::uint8_t> Data;
  bool Ident = false;  // filled in once the code is known
};

struct Image {
  std::string Name;
  bool HaveProgram = false;
  std::uint8_t Program = 0;
  std::uint8_t Boards = 0;
  std::uint8_t Release = 0;
  bool HaveEntry = false;
  std::uint32_t Entry = 0;
  std::uint32_t Start = 0;
  std::uint32_t CheckedEnd = 0;
  std::vector<Piece> Pieces;
};

struct Failure {
  std::string Where;
  std::string Message;
};

bool ParseAddress(const std::string& tok, std::uint32_t& value) {
  return descfile::ParseU32(tok, value) && value < kMemorySize;
}

// The items' bytes of a segment or patch: at least one, none beyond the memory.
bool ParseBytes(const std::vector<std::string>& tokens, std::size_t first,
                std::vector<std::uint8_t>& out, std::string& error) {
  if (!descfile::ParseItems(tokens, first, kMemorySize, out, error)) return false;
  if (out.empty()) {
    error = "no bytes";
    return false;
  }
  return true;
}

bool ParseFile(const std::string& path, Image& image, Failure& failure, int depth);

bool ParseStatement(const std::string& path, const std::vector<std::string>& t, Image& image,
                    std::string& error, Failure& failure, int depth) {
  const std::string& kind = t[0];
  if (kind == "base") {
    if (t.size() != 2) {
      error = "base takes one file";
      return false;
    }
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (depth > 4) {
      error = "bases nest too deep";
      return false;
    }
    if (!ParseFile(dir + t[1], image, failure, depth + 1)) {
      error.clear();  // the failure names the base's own line
      return false;
    }
    return true;
  }
  if (kind == "image") {
    if (t.size() != 2) {
      error = "image takes one name";
      return false;
    }
    image.Name = t[1];
    return true;
  }
  if (kind == "program") {
    std::uint32_t boards = 0, release = 0;
    if (t.size() != 4 || (t[1] != "loader" && t[1] != "main") ||
        !descfile::ParseU32(t[2], boards) || boards > 0xFF ||
        !descfile::ParseU32(t[3], release) || release > 0xFF) {
      error = "program takes loader|main, a board mask and a release byte";
      return false;
    }
    image.HaveProgram = true;
    image.Program = t[1] == "loader" ? bootfw::ProgramLoaderStage : bootfw::ProgramMain;
    image.Boards = static_cast<std::uint8_t>(boards);
    image.Release = static_cast<std::uint8_t>(release);
    return true;
  }
  if (kind == "entry") {
    if (image.HaveEntry) {
      error = "one entry per image";
      return false;
    }
    if (t.size() != 4 || !ParseAddress(t[1], image.Entry) || !ParseAddress(t[2], image.Start) ||
        !ParseAddress(t[3], image.CheckedEnd) ||
        image.CheckedEnd < image.Entry + bootfw::IdentSize) {
      error = "entry takes the block's address, the start-up address and the checked end";
      return false;
    }
    image.HaveEntry = true;
    Piece p;
    p.Address = image.Entry;
    p.Data.assign(bootfw::IdentSize, 0);
    p.Ident = true;
    image.Pieces.push_back(std::move(p));
    return true;
  }
  if (kind == "vector") {
    std::uint32_t target = 0;
    Piece p;
    if (t.size() != 3 || !ParseAddress(t[1], p.Address) || !ParseAddress(t[2], target)) {
      error = "vector takes an address and a target";
      return false;
    }
    p.Data = {bootfw::Ljmp, static_cast<std::uint8_t>(target >> 8),
              static_cast<std::uint8_t>(target)};
    image.Pieces.push_back(std::move(p));
    return true;
  }
  if (kind == "segment") {
    Piece p;
    if (t.size() < 4 || !ParseAddress(t[1], p.Address)) {
      error = "segment takes an address, a name and data";
      return false;
    }
    if (!ParseBytes(t, 3, p.Data, error)) return false;
    image.Pieces.push_back(std::move(p));
    return true;
  }
  if (kind == "patch") {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    if (t.size() < 3 || !ParseAddress(t[1], address)) {
      error = "patch takes an address and data";
      return false;
    }
    if (!ParseBytes(t, 2, bytes, error)) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint32_t a = address + static_cast<std::uint32_t>(i);
      bool placed = false;
      for (Piece& p : image.Pieces) {
        if (!p.Ident && a >= p.Address && a < p.Address + p.Data.size()) {
          p.Data[a - p.Address] = bytes[i];
          placed = true;
        }
      }
      if (!placed) {
        error = "patch reaches a byte no segment placed";
        return false;
      }
    }
    return true;
  }
  error = "unknown statement: " + kind;
  return false;
}

bool ParseFile(const std::string& path, Image& image, Failure& failure, int depth) {
  std::ifstream in(path);
  if (!in) {
    failure = {path, "cannot read"};
    return false;
  }
  int line = 0;
  std::string error;
  if (!descfile::ParseStatements(
          in,
          [&](const std::vector<std::string>& tokens, std::string& message) {
            return ParseStatement(path, tokens, image, message, failure, depth);
          },
          line, error)) {
    if (!error.empty()) failure = {path + ":" + std::to_string(line), error};
    return false;
  }
  return true;
}

// Places every piece in a memory map, checks the rules of the header, and fills in the
// identification block.
bool Finish(Image& image, std::string& error) {
  if (image.Name.empty() || !image.HaveProgram || !image.HaveEntry) {
    error = "an image needs image, program and entry statements";
    return false;
  }
  std::vector<std::uint8_t> memory(kMemorySize, 0);
  std::vector<bool> written(kMemorySize, false);
  for (const Piece& p : image.Pieces) {
    const std::uint32_t last = p.Address + static_cast<std::uint32_t>(p.Data.size()) - 1;
    if (last >= kMemorySize) {
      error = "a segment runs past the memory";
      return false;
    }
    if ((p.Address <= kInternalLast) != (last <= kInternalLast)) {
      error = "a segment crosses from internal to external memory";
      return false;
    }
    for (std::uint32_t a = p.Address; a <= last; ++a) {
      if (written[a]) {
        char text[64];
        std::snprintf(text, sizeof text, "two segments place address 0x%04x", a);
        error = text;
        return false;
      }
      written[a] = true;
      memory[a] = p.Data[a - p.Address];
    }
  }
  const std::uint32_t first = image.Entry + static_cast<std::uint32_t>(bootfw::IdentSize);
  for (std::uint32_t a = first; a <= image.CheckedEnd; ++a) {
    if (!written[a]) {
      char text[64];
      std::snprintf(text, sizeof text, "checked range has a gap at 0x%04x", a);
      error = text;
      return false;
    }
  }
  const std::uint32_t crc = bootfw::Crc32(memory.data() + first, image.CheckedEnd - first + 1);
  for (Piece& p : image.Pieces) {
    if (!p.Ident) continue;
    std::uint8_t* b = p.Data.data();
    b[bootfw::IdentJumpOffset] = bootfw::Ljmp;
    b[bootfw::IdentJumpOffset + 1] = static_cast<std::uint8_t>(image.Start >> 8);
    b[bootfw::IdentJumpOffset + 2] = static_cast<std::uint8_t>(image.Start);
    std::memcpy(b + bootfw::IdentMagicOffset, bootfw::IdentMagic, sizeof bootfw::IdentMagic);
    b[bootfw::IdentProgramOffset] = image.Program;
    b[bootfw::IdentBoardsOffset] = image.Boards;
    b[bootfw::IdentReleaseOffset] = image.Release;
    b[bootfw::IdentCheckedEndOffset] = static_cast<std::uint8_t>(image.CheckedEnd);
    b[bootfw::IdentCheckedEndOffset + 1] = static_cast<std::uint8_t>(image.CheckedEnd >> 8);
    for (int i = 0; i < 4; ++i)
      b[bootfw::IdentCrcOffset + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return true;
}

std::string Render(const Image& image, const std::string& source) {
  std::ostringstream out;
  std::size_t records = 0, bytes = 0;
  out << "// Built-in firmware image " << image.Name << ", generated by vorska-fwgen from\n"
      << "// " << source << ". Do not edit; change the description.\n"
      << "#include \"loader/firmware.h\"\n\n"
      << "namespace vorskaboot {\n\nnamespace {\n\n"
      << "constexpr HexRecord kRecords[] = {\n";
  char line[160];
  for (const Piece& p : image.Pieces) {
    std::size_t offset = 0;
    while (offset < p.Data.size()) {
      const std::uint32_t address = p.Address + static_cast<std::uint32_t>(offset);
      std::size_t room = kRecordData - address % kRecordData;
      std::size_t n = std::min(room, p.Data.size() - offset);
      std::snprintf(line, sizeof line, "    {%2zu, 0x%04X, 0, {", n, address);
      out << line;
      for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%s0x%02X", i == 0 ? "" : ", ", p.Data[offset + i]);
        out << line;
      }
      out << "}},\n";
      offset += n;
      ++records;
      bytes += n;
    }
  }
  out << "    { 0, 0x0000, 1, {}},  // end of file\n};\n\n}  // namespace\n\n"
      << "// " << records << " data records, " << bytes << " data bytes.\n"
      << "const FirmwareImage " << image.Name
      << " = {kRecords, sizeof(kRecords) / sizeof(kRecords[0])};\n\n"
      << "}  // namespace vorskaboot\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <description.txt> <output.cpp>\n", argv[0]);
    return 2;
  }
  Image image;
  Failure failure;
  if (!ParseFile(argv[1], image, failure, 0)) {
    std::fprintf(stderr, "%s: %s\n", failure.Where.c_str(), failure.Message.c_str());
    return 1;
  }
  std::string error;
  if (!Finish(image, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::string source = argv[1];
  std::size_t data = source.rfind("data/firmware/");
  const std::string text = Render(image, data == std::string::npos ? source : source.substr(data));
  std::string failed;
  if (!descfile::WriteOutput(argv[2], text.data(), text.size(), failed)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], failed.c_str());
    return 1;
  }
  return 0;
}
