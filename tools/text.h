// Text the tool prints and the paths it names: printf-style formatting, JSON strings and a
// path's directory, shared by every command.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace vorska {

// printf into a std::string; the result is cut at 511 characters.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// A JSON string literal of text: quotes and backslashes escaped, control characters as \uXXXX.
inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += Format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The directory a path names its file in: "." for a bare name, "/" for one at the root.
inline std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace vorska
