// Standard error as the tool's long commands use it: whole lines (messages, the drivers' debug
// output), and on a terminal one progress line that is rewritten in place. Lines may come
// from any thread; a line written while a progress line shows clears it first and draws it
// again afterwards.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace vorska {

class Console {
 public:
  // `terminal`: whether `err` is a terminal (progress lines are drawn only there).
  Console(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

  bool Terminal() const { return terminal_; }
  // One line (without its line end).
  void Line(const std::string& text);
  // Replaces the progress line; nothing unless on a terminal.
  void Progress(const std::string& text);
  // Clears the progress line, so that what follows starts on a clean line.
  void EndProgress();

 private:
  void Clear();  // with lock_ held

  std::mutex lock_;
  std::ostream& err_;
  bool terminal_;
  std::string progress_;
};

}  // namespace vorska
