// What the data generators share: their readable descriptions (statements, tokens, numbers
// and byte items) and the one-step write of their output.
#include "tools/descfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace descfile {

namespace {

constexpr std::uint32_t kDefaultPatternSeed = 0x2545F491u;  // a zero seed would stay zero

// The line without its comment ('#' outside quotes), so that a statement continued on the
// next lines can carry a comment on each.
std::string StripComment(const std::string& line) {
  // The quote state starts afresh on each call, and ParseStatements calls this once per physical
  // line, before joining continuations.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && quoted) {
      // Steps over the escaped character, so `\"` does not end the text: `"a\"#b" # note` keeps
      // its first `#` and is cut at the second.
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == '#' && !quoted) {
      return line.substr(0, i);
    }
  }
  return line;
}

// '\r' counts as blank, so lines ending in CRLF leave no stray character on their last token.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a statement's text into tokens; quoted text stays one token with its opening quote
// and its escapes resolved, and a word keeps its parenthesized part whole.
bool Tokenize(const std::string& text, std::vector<std::string>& out, std::string& error) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      // The opening quote stays as a marker: ParseItems tells the text `"41"` (two characters)
      // from the hex byte `41` by it.
      std::string tok = "\"";
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '\\' && i < text.size()) {
          // An escape yields the next character as it stands, so `\"` gives a quote and `\n` gives
          // the letter n, not a line feed.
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
        // Blanks split words only at depth zero, so `pattern(1, 16)` arrives as one token despite
        // its space.
        if (depth == 0 && (IsBlank(d) || d == '#')) break;
        ++i;
      }
      out.push_back(text.substr(start, i - start));
    }
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A xorshift generator whose output is the top byte of each state, so equal seeds give equal
// bytes. Seed 1 passes through 0x00042021 and 0x04080601, giving 00 then 04.
void AppendPattern(std::uint32_t seed, std::uint32_t count, std::vector<std::uint8_t>& out) {
  std::uint32_t x = seed != 0 ? seed : kDefaultPatternSeed;
  for (std::uint32_t n = 0; n < count; ++n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<std::uint8_t>(x >> 24));
  }
}

}  // namespace

// Reads the whole stream first, then tokenizes and parses each joined statement, stopping at the
// first failure. On failure, line is where the statement starts, even if the bad token sits on a
// continuation; on success it is left untouched.
bool ParseStatements(std::istream& in, const StatementParser& parse, int& line,
                     std::string& error) {
  std::vector<std::pair<int, std::string>> statements;  // first line, joined text
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    text = StripComment(text);
    // An indented line joins the statement before it. An empty or comment-only line starting in
    // column one opens a new, empty entry and so ends that statement.
    bool continuation = !text.empty() && (text[0] == ' ' || text[0] == '\t');
    if (continuation && !statements.empty()) {
      statements.back().second += ' ';
      statements.back().second += text;
    } else {
      statements.emplace_back(number, text);
    }
  }
  for (const auto& [start, joined] : statements) {
    std::vector<std::string> tokens;
    error.clear();
    // Statements without tokens are skipped, so the parser can rely on at least one token.
    if (!Tokenize(joined, tokens, error) || (!tokens.empty() && !parse(tokens, error))) {
      line = start;
      return false;
    }
  }
  return true;
}

bool ParseU32(const std::string& token, std::uint32_t& value) {
  if (token.empty() || token[0] == '-') return false;
  // strtoull reports overflow through errno but does not reset it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: `16`, `0x10` and `020` all give 16. Leading spaces are
  // accepted, which the count in `pattern(1, 16)` needs.
  unsigned long long v = std::strtoull(token.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

// Appends to out as it goes, so bytes of the items before a bad one remain there when it returns
// false.
bool ParseItems(const std::vector<std::string>& tokens, std::size_t first,
                std::uint32_t maxPattern, std::vector<std::uint8_t>& out, std::string& error) {
  constexpr std::size_t kPatternOpenLength = sizeof("pattern(") - 1;
  for (std::size_t i = first; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    if (tok[0] == '"') {
      out.insert(out.end(), tok.begin() + 1, tok.end());
    } else if (tok.rfind("pattern(", 0) == 0 && tok.back() == ')') {
      // The prefix ends in '(' and the last character is ')', so the token has at least nine
      // characters and the length cannot wrap below zero.
      std::string inner = tok.substr(kPatternOpenLength, tok.size() - kPatternOpenLength - 1);
      std::size_t comma = inner.find(',');
      std::uint32_t seed = 0, count = 0;
      // The count is checked against maxPattern before any byte is generated, which bounds how far
      // one short token can grow the output.
      if (comma == std::string::npos || !ParseU32(inner.substr(0, comma), seed) ||
          !ParseU32(inner.substr(comma + 1), count) || count > maxPattern) {
        error = "bad pattern: " + tok;
        return false;
      }
      AppendPattern(seed, count, out);
    } else if (tok.size() == 2 && HexDigit(tok[0]) >= 0 && HexDigit(tok[1]) >= 0) {
      // A byte takes exactly two hex digits without a prefix: `1F` gives 1 * 16 + 15 = 31, while
      // `5` or `0x5` is a bad item.
      out.push_back(static_cast<std::uint8_t>(HexDigit(tok[0]) * 16 + HexDigit(tok[1])));
    } else {
      error = "bad item: " + tok;
      return false;
    }
  }
  return true;
}

bool WriteOutput(const std::string& path, const void* data, std::size_t size,
                 std::string& failedPath) {
  const std::string temp = path + ".tmp";
  {
    // The enclosing block destroys the stream, and so closes the file, before the rename. A failed
    // open also shows up in the check after the write.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
      failedPath = temp;
      return false;
    }
  }
  // The target path is touched only here, so a failed write leaves the earlier output as it was.
  // failedPath tells the two failures apart: the temporary name for the write, the target for the
  // rename.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    failedPath = path;
    return false;
  }
  return true;
}

}  // namespace descfile
