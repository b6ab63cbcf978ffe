// The vorska command line: option parsing, the defaults it takes from the build, the install
// and the environment, the status report as text or JSON, and the one-line error messages.
// vorska.cpp's main is only RunCommandLine; the tests call the pieces directly.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/session.h"

namespace vorska {

// Exit codes.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // the box's life failed
inline constexpr int ExitUsage = 2;    // the command line is wrong

enum class Command { None, Help, Status };

struct CommandLine {
  Command Verb = Command::None;
  SessionOptions Session;
  bool Json = false;
};

// Parses `args` (without the program name) over `defaults`. On a bad argument returns false
// with *error naming it (status STATUS_INVALID_PARAMETER).
bool ParseCommandLine(const std::vector<std::string>& args, const SessionOptions& defaults,
                      CommandLine* line, SessionError* error);

// Defaults: the drivers directory of the install (<prefix>/share/vorska/drivers beside the
// program's bin directory) when there is one, else the build's; the registry file under
// $XDG_STATE_HOME/vorska/ (an absolute path only), else ~/.local/state/vorska/.
std::string DefaultDriversDirectory();
// Empty when there is no home directory either.
std::string DefaultRegistryFile();

std::string HelpText();
std::string StatusText(const BoxStatus& status);
std::string StatusJson(const BoxStatus& status);  // one object, one line
// "STATUS_IO_TIMEOUT (0xC00000B5)", or "status 0xFFFFFFFF" for a value without a name.
std::string DescribeStatus(NTSTATUS status);
// The error line, without its line end: "vorska: <what>: <status>".
std::string ErrorLine(const SessionError& error);

// Runs the program: parses, runs the command, prints the report on `out` or one error line on
// `err`, and returns the exit code. `adjust` (tests only) may change the session's options
// after parsing.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::function<void(SessionOptions&)>& adjust = {});

}  // namespace vorska
