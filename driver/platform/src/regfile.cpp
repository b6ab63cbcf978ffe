// The ".reg" text format: formatting a key so that every value reads back byte for byte, and a
// strict parser that rejects anything it does not understand with the line it stopped at.
#include "regfile.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/byteorder.h"
#include "platform/unicode.h"

namespace {

// Turns registry values into .reg text and back. FormatRegistryText writes the header and one
// block per key; for each value AppendValue picks a readable form only if the parser would rebuild
// the same type and bytes from it, and hex otherwise. ParseRegistryText decodes the bytes to
// UTF-8, joins continued lines and passes each value line through a Cursor to ParseValueLine,
// which updates the current Section. The first failure ends the parse, and the outputs are written
// only after the last line, so a rejected file leaves them unchanged.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldHeader = "REGEDIT4";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDwordPrefix = "dword:";
constexpr std::string_view kHexPrefix = "hex";
constexpr std::size_t kHexLineWidth = 80;    // including the continuation backslash
constexpr std::string_view kContinuationIndent = "  ";
constexpr std::size_t kMaxTypeDigits = 8;
constexpr std::size_t kDwordBytes = 4;
constexpr char16_t kFirstPrintable = 0x20;

constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char kUtf16LeBom[] = {0xFF, 0xFE};
constexpr unsigned char kUtf16BeBom[] = {0xFE, 0xFF};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is lowered before comparing, so the prefix must be given in lower case.
bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// True when the UTF-16 text has no control characters and no unpaired surrogates, so that the
// quoted form carries it exactly.
bool IsQuotableText(std::u16string_view text) {
  for (char16_t c : text)
    if (c < kFirstPrintable) return false;
  // The conversion is run for its verdict alone: it fails on an unpaired surrogate, and the
  // converted text is thrown away.
  std::string ignored;
  return Utf16ToUtf8(text, &ignored);
}

void AppendQuoted(std::string* out, std::u16string_view text) {
  std::string utf8;
  Utf16ToUtf8(text, &utf8);  // callers checked IsQuotableText
  out->push_back('"');
  // Escaping byte by byte works on UTF-8 because every byte of a multi-byte character is 0x80 or
  // above, so none can be taken for a quote or a backslash.
  for (char c : utf8) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// The REG_SZ text when the data is UTF-16 with exactly one NUL, at the end, and quotable.
bool QuotableStringData(const std::vector<UCHAR>& data, std::u16string* text) {
  // The parser adds exactly one NUL to a quoted string, so data of odd size or without that final
  // NUL would read back differently; false sends it to the hex form. The two bytes 00 00 pass as
  // an empty string.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  text->clear();
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    text->push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (text->back() != 0) return false;
  text->pop_back();
  for (char16_t c : *text)
    if (c == 0) return false;
  return IsQuotableText(*text);
}

void AppendHexData(std::string* out, std::string line, const std::vector<UCHAR>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Stays false until the first byte is placed, so a name that already fills the line still gets
  // one byte beside it instead of an empty first line.
  bool lineHasBytes = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::string piece{kDigits[data[i] >> 4], kDigits[data[i] & 0xF]};
    if (i + 1 < data.size()) piece.push_back(',');
    // Leave room for the backslash of a continuation, as the registry editor does.
    if (lineHasBytes && line.size() + piece.size() + 1 > kHexLineWidth) {
      out->append(line).append("\\").append(kLineEnd);
      // A byte with its comma takes 3 characters, so a continuation line holds 25 of them: 2 + 75
      // + 1 for the backslash is 78, and a 26th would make 81.
      line = std::string(kContinuationIndent);
    }
    line += piece;
    lineHasBytes = true;
  }
  // Empty data leaves just the prefix, such as "hex:", which ParseHexBytes reads back as zero
  // bytes.
  out->append(line).append(kLineEnd);
}

void AppendValue(std::string* out, const RegistryValue& value) {
  std::string line;
  if (value.Name.empty()) {
    line = "@";
  } else {
    AppendQuoted(&line, value.Name);
  }
  line.push_back('=');

  std::u16string text;
  // The dword form can carry only four bytes, so a REG_DWORD of another size falls through to hex
  // with its type number. The value 26 is written as dword:0000001a.
  if (value.Type == REG_DWORD && value.Data.size() == kDwordBytes) {
    const ULONG dword = ReadLe32(value.Data.data());
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08x", dword);
    out->append(line).append(kDwordPrefix).append(digits).append(kLineEnd);
    return;
  }
  if (value.Type == REG_SZ && QuotableStringData(value.Data, &text)) {
    AppendQuoted(&line, text);
    out->append(line).append(kLineEnd);
    return;
  }
  line.append(kHexPrefix);
  // To the parser a bare "hex:" means REG_BINARY, so every other type must carry its number, in
  // hex. A REG_SZ that cannot be quoted becomes hex(1):.
  if (value.Type != REG_BINARY) {
    char type[16];
    std::snprintf(type, sizeof(type), "(%x)", value.Type);
    line.append(type);
  }
  line.push_back(':');
  AppendHexData(out, std::move(line), value.Data);
}

// ---- parsing ------------------------------------------------------------------------------

struct Cursor {
  std::string_view Rest;
  std::size_t Line;
  std::string* Error;

  // The result is false in every case, so a caller can report and give up in one return statement.
  // Error may be null.
  bool Fail(const std::string& what) {
    if (Error) *Error = "line " + std::to_string(Line) + ": " + what;
    return false;
  }
};

// A quoted string at the cursor with \\ and \" escapes, as UTF-16.
bool ParseQuoted(Cursor* c, std::u16string* text) {
  if (c->Rest.empty() || c->Rest.front() != '"') return c->Fail("expected '\"'");
  c->Rest.remove_prefix(1);
  // Bytes are collected first and converted as a whole, because a multi-byte character arrives
  // here one byte at a time.
  std::string utf8;
  for (;;) {
    if (c->Rest.empty()) return c->Fail("unterminated string");
    const char ch = c->Rest.front();
    c->Rest.remove_prefix(1);
    if (ch == '"') break;
    if (ch == '\\') {
      if (c->Rest.empty() || (c->Rest.front() != '\\' && c->Rest.front() != '"'))
        return c->Fail("unknown escape in string (only \\\\ and \\\" exist)");
      utf8.push_back(c->Rest.front());
      c->Rest.remove_prefix(1);
      continue;
    }
    if (static_cast<unsigned char>(ch) < kFirstPrintable)
      return c->Fail("control character in string");
    utf8.push_back(ch);
  }
  if (!Utf8ToUtf16(utf8, text)) return c->Fail("string is not valid UTF-8");
  return true;
}

bool ParseHexNumber(Cursor* c, std::size_t maxDigits, ULONG* value) {
  std::size_t digits = 0;
  ULONG v = 0;
  while (!c->Rest.empty() && HexValue(c->Rest.front()) >= 0) {
    // Callers pass a limit of at most 8: each digit shifts in 4 bits, so a ninth would push the
    // top ones out of 32 bits. Fewer digits are accepted, so dword:1a reads as 26.
    if (++digits > maxDigits) return c->Fail("number has too many hex digits");
    v = (v << 4) | static_cast<ULONG>(HexValue(c->Rest.front()));
    c->Rest.remove_prefix(1);
  }
  if (digits == 0) return c->Fail("expected a hex number");
  *value = v;
  return true;
}

void SkipSpaces(Cursor* c) {
  while (!c->Rest.empty() && IsSpace(c->Rest.front())) c->Rest.remove_prefix(1);
}

bool ParseHexBytes(Cursor* c, std::vector<UCHAR>* data) {
  data->clear();
  SkipSpaces(c);
  // Nothing after the colon means zero bytes. Once inside the loop a byte must follow each comma,
  // so "01," is rejected on the second round.
  if (c->Rest.empty()) return true;
  for (;;) {
    SkipSpaces(c);
    if (c->Rest.size() < 2 || HexValue(c->Rest[0]) < 0 || HexValue(c->Rest[1]) < 0)
      return c->Fail("expected a byte of two hex digits");
    data->push_back(static_cast<UCHAR>(HexValue(c->Rest[0]) << 4 | HexValue(c->Rest[1])));
    c->Rest.remove_prefix(2);
    SkipSpaces(c);
    if (c->Rest.empty()) return true;
    if (c->Rest.front() != ',') return c->Fail("expected ',' between bytes");
    c->Rest.remove_prefix(1);
  }
}

// One [key] section while parsing: its values with an index by name, so that each line costs
// the same however many values came before it. A deleted value stays in place, marked, until
// the parse ends.
struct Section {
  std::u16string Path;
  std::vector<RegistryValue> Values;
  std::vector<bool> Deleted;
  std::unordered_map<std::u16string, std::size_t> Index;  // upcased name -> position

  static std::u16string Key(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& c : key) c = UpcaseNameUnit(c);
    return key;
  }
  void Store(RegistryValue value) {
    // Values.size() is the position a new entry will take; it is ignored when the name is already
    // indexed.
    auto [at, added] = Index.try_emplace(Key(value.Name), Values.size());
    if (added) {
      Values.push_back(std::move(value));
      Deleted.push_back(false);
    } else {
      // A repeated name keeps its first spelling and its place in the order, and takes the type
      // and data of the later line.
      Values[at->second].Type = value.Type;
      Values[at->second].Data = std::move(value.Data);
    }
  }
  void Delete(std::u16string_view name) {
    const auto at = Index.find(Key(name));
    if (at == Index.end()) return;
    Deleted[at->second] = true;
    // With the name forgotten, a later line can set it again; that makes a new entry at the end
    // and leaves the marked one where it is.
    Index.erase(at);
  }
  std::vector<RegistryValue> Take() {
    std::vector<RegistryValue> kept;
    // Index holds just the names that are not deleted, so its size is the number of values kept.
    // The values are moved out, so this is meant to be called once per section.
    kept.reserve(Index.size());
    for (std::size_t i = 0; i < Values.size(); ++i)
      if (!Deleted[i]) kept.push_back(std::move(Values[i]));
    return kept;
  }
};

bool ParseValueLine(Cursor* c, Section* section) {
  RegistryValue value{};
  // The caller has checked that the line starts with @ or a quote, so front() is valid here. For @
  // the name stays empty, which is how the default value is stored.
  if (c->Rest.front() == '@') {
    c->Rest.remove_prefix(1);
  } else {
    if (!ParseQuoted(c, &value.Name)) return false;
    if (value.Name.empty()) return c->Fail("empty value name (the default value is @)");
  }
  SkipSpaces(c);
  if (c->Rest.empty() || c->Rest.front() != '=') return c->Fail("expected '=' after the name");
  c->Rest.remove_prefix(1);
  SkipSpaces(c);

  if (!c->Rest.empty() && c->Rest.front() == '-') {
    c->Rest.remove_prefix(1);
    if (!TrimSpaces(c->Rest).empty()) return c->Fail("unexpected text after '-'");
    // Undoes what earlier lines of this section set. A name that was not set is no error.
    section->Delete(value.Name);
    return true;
  }
  if (!c->Rest.empty() && c->Rest.front() == '"') {
    std::u16string text;
    if (!ParseQuoted(c, &text)) return false;
    value.Type = REG_SZ;
    // Each unit is stored low byte first and a NUL unit closes the text, the layout
    // QuotableStringData accepts: "A" becomes 41 00 00 00.
    for (char16_t ch : text) {
      value.Data.push_back(static_cast<UCHAR>(ch & 0xFF));
      value.Data.push_back(static_cast<UCHAR>(ch >> 8));
    }
    value.Data.push_back(0);
    value.Data.push_back(0);
  } else if (StartsWithIgnoringCase(c->Rest, kDwordPrefix)) {
    c->Rest.remove_prefix(kDwordPrefix.size());
    ULONG dword = 0;
    if (!ParseHexNumber(c, 2 * kDwordBytes, &dword)) return false;
    value.Type = REG_DWORD;
    // Low byte first, matching ReadLe32 in AppendValue: 0x12345678 is stored as 78 56 34 12.
    for (std::size_t i = 0; i < kDwordBytes; ++i)
      value.Data.push_back(static_cast<UCHAR>(dword >> (8 * i)));
  } else if (StartsWithIgnoringCase(c->Rest, kHexPrefix)) {
    c->Rest.remove_prefix(kHexPrefix.size());
    value.Type = REG_BINARY;
    if (!c->Rest.empty() && c->Rest.front() == '(') {
      c->Rest.remove_prefix(1);
      // The type is read as hex, as AppendValue writes it, so hex(b): gives type 11.
      if (!ParseHexNumber(c, kMaxTypeDigits, &value.Type)) return false;
      if (c->Rest.empty() || c->Rest.front() != ')') return c->Fail("expected ')' after the type");
      c->Rest.remove_prefix(1);
    }
    if (c->Rest.empty() || c->Rest.front() != ':') return c->Fail("expected ':' after hex");
    c->Rest.remove_prefix(1);
    if (!ParseHexBytes(c, &value.Data)) return false;
  } else {
    return c->Fail("unknown value data (expected \"string\", dword:, hex: or hex(n):)");
  }
  if (!TrimSpaces(c->Rest).empty()) return c->Fail("unexpected text after the value");
  section->Store(std::move(value));
  return true;
}

// The file's text as UTF-8, byte order marks removed.
bool DecodeText(std::string_view bytes, std::string* text, std::string* error) {
  auto startsWith = [&](const unsigned char* bom, std::size_t n) {
    if (bytes.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<unsigned char>(bytes[i]) != bom[i]) return false;
    return true;
  };
  if (startsWith(kUtf16LeBom, sizeof(kUtf16LeBom))) {
    bytes.remove_prefix(sizeof(kUtf16LeBom));
    // The loop below reads two bytes at a time, so an odd count would make it read past the end.
    if (bytes.size() % 2 != 0) {
      if (error) *error = "line 1: UTF-16 file with an odd number of bytes";
      return false;
    }
    std::u16string wide;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (!Utf16ToUtf8(wide, text)) {
      if (error) *error = "line 1: UTF-16 file with an unpaired surrogate";
      return false;
    }
    return true;
  }
  // UTF-16 the store does not read is named as such rather than as the NUL bytes it is full
  // of: big-endian, or either order without its mark, as text whose first two characters are
  // plain ASCII each beside a NUL byte (UTF-8 text holds no NUL byte at all).
  auto ascii = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
  };
  auto nul = [&](std::size_t i) { return bytes[i] == '\0'; };
  // The tests below index bytes 0 to 3, so each one starts with this check and stops there for
  // shorter input.
  const bool wide = bytes.size() >= 4;
  const bool leWithoutMark = wide && ascii(0) && nul(1) && ascii(2) && nul(3);
  const bool beWithoutMark = wide && nul(0) && ascii(1) && nul(2) && ascii(3);
  if (startsWith(kUtf16BeBom, sizeof(kUtf16BeBom)) || beWithoutMark) {
    if (error) *error = "line 1: UTF-16 big-endian text (save the file as UTF-8 or UTF-16LE)";
    return false;
  }
  if (leWithoutMark) {
    if (error)
      *error = "line 1: UTF-16 text without a byte-order mark (save the file as UTF-8, or as "
               "UTF-16LE with its mark)";
    return false;
  }
  if (startsWith(kUtf8Bom, sizeof(kUtf8Bom))) bytes.remove_prefix(sizeof(kUtf8Bom));
  // UTF-8 is not validated here. Quoted strings and key names are checked when they are converted,
  // so malformed bytes in a comment line do not reject the file.
  text->assign(bytes);
  return true;
}

}  // namespace

bool IsSpellableValueName(std::u16string_view name) { return IsQuotableText(name); }

// The first match in order wins; values.size() means the name was not found, so callers must
// compare before indexing.
std::size_t FindRegistryValue(const std::vector<RegistryValue>& values, std::u16string_view name) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (EqualNamesIgnoringCase(values[i].Name, name)) return i;
  return values.size();
}

std::string FormatRegistryText(std::u16string_view keyPath, const std::vector<RegistryValue>& values,
                               const std::vector<RegistrySubkey>& subkeys) {
  std::string out;
  out.append(kHeader).append(kLineEnd).append(kLineEnd);
  auto appendKey = [&out](std::u16string_view path, const std::vector<RegistryValue>& keyValues) {
    std::string key;
    Utf16ToUtf8(path, &key);
    out.append("[").append(key).append("]").append(kLineEnd);
    for (const RegistryValue& v : keyValues) AppendValue(&out, v);
    // A blank line closes each key block, including the last.
    out.append(kLineEnd);
  };
  appendKey(keyPath, values);
  for (const RegistrySubkey& subkey : subkeys) appendKey(subkey.Path, subkey.Values);
  return out;
}

bool ParseRegistryText(std::string_view bytes, std::u16string* keyPath,
                       std::vector<RegistryValue>* values, std::vector<RegistrySubkey>* subkeys,
                       std::string* error) {
  std::string text;
  if (!DecodeText(bytes, &text, error)) return false;
  // Runs on the decoded text, so it also catches a NUL character that came from a UTF-16 file.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    // Lines counted as the parse below counts them: each LF ends one.
    const auto line =
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    if (error) *error = "line " + std::to_string(line) + ": NUL character in the file";
    return false;
  }

  // Section 0 is the store's own key; the others are keys below it, in file order.
  std::vector<Section> sections(1);
  // Stands until the first key line replaces it. A file with only the header parses to no values
  // and gives the caller its own path back.
  sections[0].Path = *keyPath;
  std::unordered_map<std::u16string, std::size_t> sectionIndex;  // upcased path -> section
  std::size_t current = 0;
  bool headerSeen = false;
  bool keySeen = false;
  std::size_t lineNumber = 0;
  std::string_view rest = text;

  while (!rest.empty()) {
    // One logical line: physical lines joined where one ends in a backslash.
    std::string logical;
    const std::size_t firstLine = lineNumber + 1;
    for (;;) {
      const std::size_t end = rest.find('\n');
      std::string_view physical = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      ++lineNumber;
      if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
      physical = TrimSpaces(physical);
      // Spaces around each physical line are trimmed before joining, so "hex:01,\" followed by an
      // indented "02" becomes "hex:01,02". On the last line there is nothing to join, so the
      // backslash stays in the text.
      if (!physical.empty() && physical.back() == '\\' && !rest.empty()) {
        physical.remove_suffix(1);
        logical.append(physical);
        continue;
      }
      logical.append(physical);
      break;
    }

    Cursor c{logical, firstLine, error};
    if (logical.empty() || logical.front() == ';') continue;
    if (!headerSeen) {
      if (logical == kOldHeader) return c.Fail("REGEDIT4 files are not supported (version 5.00 only)");
      if (logical != kHeader)
        return c.Fail("not a registry file (expected \"Windows Registry Editor Version 5.00\")");
      headerSeen = true;
      continue;
    }
    if (logical.front() == '[') {
      // A lone "[" fails here as well, so both brackets are present when they are removed below.
      if (logical.back() != ']') return c.Fail("key line without ']'");
      std::string_view name = logical;
      name.remove_prefix(1);
      name.remove_suffix(1);
      if (name.empty()) return c.Fail("empty key name");
      if (name.front() == '-') return c.Fail("key deletion is not supported");
      std::u16string path;
      if (!Utf8ToUtf16(name, &path)) return c.Fail("key name is not valid UTF-8");
      if (!keySeen) {
        sections[0].Path = std::move(path);
        keySeen = true;
        continue;
      }
      // Later keys are the store's key again or keys below it, as the registry editor exports
      // a key with its subkeys.
      const std::u16string& own = sections[0].Path;
      if (EqualNamesIgnoringCase(path, own)) {
        current = 0;
        continue;
      }
      const bool below = path.size() > own.size() + 1 && path[own.size()] == u'\\' &&
                         EqualNamesIgnoringCase(std::u16string_view(path).substr(0, own.size()), own);
      if (!below)
        return c.Fail("a key that is not below the first key (a registry store holds one key and "
                      "the keys below it)");
      // A key that appears again goes back to its existing section, so its later lines add to or
      // override the earlier ones.
      auto [at, added] = sectionIndex.try_emplace(Section::Key(path), sections.size());
      if (added) {
        // This can move the sections in memory, so the reference own must not be used after it.
        sections.emplace_back();
        sections.back().Path = std::move(path);
      }
      current = at->second;
      continue;
    }
    if (logical.front() == '"' || logical.front() == '@') {
      if (!keySeen) return c.Fail("value before any [key] line");
      if (!ParseValueLine(&c, &sections[current])) return false;
      continue;
    }
    return c.Fail("unrecognised line");
  }
  if (!headerSeen) {
    if (error) *error = "line 1: empty file (expected \"Windows Registry Editor Version 5.00\")";
    return false;
  }
  *keyPath = std::move(sections[0].Path);
  *values = sections[0].Take();
  subkeys->clear();
  // Section 0 has gone out through keyPath and values; the rest follow in the order their keys
  // first appeared, even when a key ended up with no values.
  for (std::size_t i = 1; i < sections.size(); ++i)
    subkeys->push_back(RegistrySubkey{std::move(sections[i].Path), sections[i].Take()});
  return true;
}
