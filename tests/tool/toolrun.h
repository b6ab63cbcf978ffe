// Support of the tool suite: running the built vorska program with arguments and environment
// changes and capturing what it prints; scratch directories; a drivers directory copied from
// the build's with HEX files added; the HEX text of a firmware image; the state a status
// report shows, read back from its text and JSON forms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loader/firmware.h"
#include "tests/support/hextext.h"

namespace tooltest {

struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// An environment change: a value, or std::nullopt to remove the variable.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs the vorska program and waits for it. The environment is this process's with
// `env` applied on top.
ToolRun RunTool(const std::vector<std::string>& args, const std::vector<EnvChange>& env = {});
// The same for a copy of the program elsewhere (an installed one). Standard input is
// `input` (a file), or /dev/null when empty.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<EnvChange>& env = {}, const std::string& input = {});
// The vorska program with standard input from the file `input`.
ToolRun RunToolWithInput(const std::vector<std::string>& args, const std::string& input);

// The program running in the background, its standard output to a file or to a pipe this
// object reads, standard error to a file.
class BackgroundTool {
 public:
  // `outFile` empty: standard output is a pipe.
  BackgroundTool(const std::vector<std::string>& args, const std::string& outFile = {},
                 const std::vector<EnvChange>& env = {});
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  // Reads exactly `count` bytes from the pipe (false at its end first).
  bool ReadOut(size_t count, std::string* data);
  void CloseOut();
  void Signal(int signal);
  // Waits for the end; Out holds what the file got (or nothing for a pipe).
  ToolRun Wait();
  // The same, for at most `timeoutMs` of real time (nothing when the program still runs).
  std::optional<ToolRun> WaitAtMost(int timeoutMs);
  // Waits for an end by a signal; returns its number (0: the program exited instead).
  int WaitForSignalEnd();
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int pipe_ = -1;
  std::string outFile_;
  std::string errFile_;
  std::string dir_;
};

// Waits (real time, bounded) until `path` holds at least `bytes`; false when it did not.
bool WaitForFileSize(const std::string& path, size_t bytes, int timeoutMs);

// How a run of the program is confined, to meet a disk or permissions as a user does.
struct ToolConfinement {
  // Run as this user and group (the caller must be root; root's own runs pass every
  // permission check, so a test of permissions runs the program as someone else).
  std::optional<unsigned> User;
  // Largest file the program may write (RLIMIT_FSIZE): a write past it raises SIGXFSZ, left
  // at its default (the program ignores it and meets EFBIG, as on a full disk). Standard
  // output and error are pipes, not files.
  std::optional<unsigned long> FileSizeLimit;
};
ToolRun RunToolConfined(const std::vector<std::string>& args, const ToolConfinement& confinement,
                        const std::vector<EnvChange>& env = {});
// The user a confined run can take when this process is root (nobody), else none.
std::optional<unsigned> UnprivilegedUser();

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// Copies the shipped microcode files of the build into `directory`.
void CopyShippedDrivers(const std::string& directory);

// Intel HEX text of an image: tests/support/hextext.h.
using test_support::HexText;

// Data records of an image and their data bytes.
struct ImageSize {
  unsigned long Records = 0;
  unsigned long Bytes = 0;
};
ImageSize SizeOf(const vorskaboot::FirmwareImage& image);

// The rows of a text status report: label -> value.
std::map<std::string, std::string> StatusRows(const std::string& text);

// A JSON text parsed into its leaves, keyed by their dotted paths ("videoInput.locked", an
// array's items by index: "resolutions.0"), with each value in its JSON spelling (strings with
// their quotes). False when the text is not one
// JSON object followed by a line end.
bool FlattenJson(const std::string& text, std::map<std::string, std::string>* leaves);

// Standard error without the drivers' log lines ("[   time] driver: ..."), which carry their
// errors and warnings on every run: the tool's own lines.
std::string ToolLines(const std::string& err);
// The drivers' log lines alone.
std::string DriverLines(const std::string& err);

}  // namespace tooltest
