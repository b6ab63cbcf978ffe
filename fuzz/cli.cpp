// Fuzz target: the vorska command line. The input is the argument list, arguments separated by
// NUL bytes. Every list is either a command the parser accepts or one error line with the
// usage exit status; help (the program's or a command's) and refusals also run through the
// program's own entry. A command that would run the box's life is only parsed (it would
// write the files it names).
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "tools/cli.h"

namespace {

std::vector<std::string> Arguments(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

bool OneErrorLine(const std::string& text) {
  return text.rfind("vorska: ", 0) == 0 && !text.empty() && text.back() == '\n' &&
         text.find('\n') == text.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::InputScope scope;
  const std::vector<std::string> args = Arguments(fuzzsupport::Text(data, size));
  vorska::SessionOptions defaults;
  defaults.DriversDirectory = fuzzsupport::Environment::Get().DriversDirectory();
  vorska::CommandLine line;
  vorska::SessionError error;
  const bool parsed = vorska::ParseCommandLine(args, defaults, &line, &error);
  if (parsed) {
    fuzzsupport::Check(line.Verb != vorska::Command::None, "a parsed line without a command");
    if (line.Verb != vorska::Command::Help) return 0;
  } else {
    fuzzsupport::Check(!error.What.empty(), "a refusal without a reason");
    fuzzsupport::Check(error.Status == STATUS_INVALID_PARAMETER, "a refusal with another status");
    fuzzsupport::Check(OneErrorLine(vorska::ErrorLine(error) + "\n"),
                       "a refusal that is not one line: " + vorska::ErrorLine(error));
  }
  std::ostringstream out;
  std::ostringstream err;
  const int exit = vorska::RunCommandLine(args, out, err);
  if (parsed) {
    fuzzsupport::Check(exit == vorska::ExitSuccess &&
                           out.str() == vorska::HelpText(line.HelpTopic) && err.str().empty(),
                       "help did not print the help text");
  } else {
    fuzzsupport::Check(exit == vorska::ExitUsage, "a refused line without the usage status");
    // With --json the refusal is also one object on standard output.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    fuzzsupport::Check(json ? out.str() == vorska::ErrorJson(error) + "\n" : out.str().empty(),
                       "a refused line with other output: " + out.str());
    fuzzsupport::Check(OneErrorLine(err.str()),
                       "a refused line that is not one error line: " + err.str());
  }
  return 0;
}
