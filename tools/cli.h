// The vorska command line: the commands and their options, the defaults it takes from the
// build, the install and the environment, the status report as text or JSON, and the
// one-line error messages. vorska.cpp's main is only RunCommandLine; the tests call the
// pieces directly.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/controls.h"
#include "tools/session.h"
#include "tools/usbsource.h"

namespace vorska {

// Exit codes.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // the box's life or the command failed
inline constexpr int ExitUsage = 2;    // the command line is wrong

enum class Command { None, Help, Version, Status, Capture, Play, Controls, Formats, Get, Set, Inputs, Reg, List, Serve };

struct CommandLine {
  Command Verb = Command::None;
  Command HelpTopic = Command::None;  // with Verb Help: the command whose help was asked for
  SessionOptions Session;
  bool Json = false;
  int Verbose = 0;  // -v: the drivers' steps, -vv: their detail too
  std::string LogFile;
  // Where the box is: the service at Socket (--socket), this process (--standalone), or found
  // (a service at the default socket, else this process).
  std::string Socket;
  bool Standalone = false;
  // The first option that describes a box of the command's own (--registry, --box-variant,
  // --trace, ...): such a command runs standalone; empty: none was given.
  std::string OwnBoxOption;
  // serve
  bool Foreground = false;

  // capture
  std::string Output;
  bool Overwrite = false;
  std::optional<double> Seconds;
  std::optional<ULONGLONG> Bytes;
  std::vector<ControlAssignment> Settings;
  // play
  std::string Input;
  // get, set
  std::vector<const ControlDef*> Names;
  std::vector<ControlAssignment> Assignments;
  // reg
  RegisterRequest Register;
};

// Parses `args` (without the program name) over `defaults`. On a bad argument returns false
// with *error naming it (status STATUS_INVALID_PARAMETER, a usage error).
bool ParseCommandLine(const std::vector<std::string>& args, const SessionOptions& defaults,
                      CommandLine* line, SessionError* error);

// Defaults: the drivers directory of the install (<prefix>/share/vorska/drivers beside the
// program's bin directory) when there is one, else the build's; the registry file under
// $XDG_STATE_HOME/vorska/ (an absolute path only), else ~/.local/state/vorska/.
std::string DefaultDriversDirectory();
// Empty when there is no home directory either.
std::string DefaultRegistryFile();

// The program's help, or one command's.
std::string HelpText(Command topic = Command::None);
std::string StatusText(const BoxStatus& status);
// vorska list: one line per box, or one JSON object {"boxes":[...]}.
std::string ListText(const std::vector<ListedBox>& boxes);
std::string ListJson(const std::vector<ListedBox>& boxes);
std::string StatusJson(const BoxStatus& status);  // one object, one line
// "STATUS_IO_TIMEOUT (0xC00000B5)", or "status 0xFFFFFFFF" for a value without a name.
std::string DescribeStatus(NTSTATUS status);
// The error line, without its line end: "vorska: <what>: <status>", or "vorska: <what>" for
// a usage error (the user's mistake, not a status of the box).
std::string ErrorLine(const SessionError& error);
// The same as one JSON object: {"error":...,"status":...,"exit_code":N}; status is null for a
// usage error. A capture or playback that failed after it had run adds its "summary".
std::string ErrorJson(const SessionError& error);
// "vorska 0.1.0".
std::string VersionText();

// Runs the program: parses, runs the command, prints the report on `out` or one error line on
// `err`, and returns the exit code. `adjust` (tests only) may change the session's options
// after parsing. `errIsTerminal`: standard error is a terminal (progress lines are drawn).
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::function<void(SessionOptions&)>& adjust = {},
                   bool errIsTerminal = false);

}  // namespace vorska
