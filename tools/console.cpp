// Standard error with a progress line (see console.h).
#include "tools/console.h"

namespace vorska {

namespace {
// Carriage return, then the terminal sequence that erases to the end of the line, so a shorter
// text leaves no tail of a longer one.
constexpr char ClearLine[] = "\r\033[K";
}

void Console::Clear() {
  if (!progress_.empty()) err_ << ClearLine;
}

void Console::Line(const std::string& text) {
  std::lock_guard guard(lock_);
  Clear();
  err_ << text << "\n";
  if (!progress_.empty()) err_ << progress_;
  err_.flush();
}

void Console::Progress(const std::string& text) {
  if (!terminal_) return;
  std::lock_guard guard(lock_);
  err_ << ClearLine << text;
  err_.flush();
  progress_ = text;
}

void Console::EndProgress() {
  std::lock_guard guard(lock_);
  Clear();
  err_.flush();
  // Emptied last, because Clear erases only while this text is set.
  progress_.clear();
}

}  // namespace vorska
