// Fuzz target: a file played as `vorska play` plays it. The input is the file; it goes through
// the program's own entry with the box's analog output on, so every byte takes the way a
// user's file takes: the tool's check, the stream class host, vorskacap's playback stream and
// decoder programming, the bus, and the box's decoder with the MPEG module (libav) behind it.
// The run must end as the program ends a run (exit 0, or 1 with one error line), and the
// drivers must leave no pool block and no platform misuse behind (the run checks that itself,
// and the input's scope checks it again).
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "tools/cli.h"

namespace {


// A failed run ends its standard error with one error line (a summary may come before it).
bool EndsWithAnErrorLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  const size_t start = text.rfind('\n', text.size() - 2);
  return text.compare(start == std::string::npos ? 0 : start + 1, 8, "vorska: ") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzsupport::Environment& environment = fuzzsupport::Environment::Get();
  environment.CopyAllShipped();
  fuzzsupport::InputScope scope;
  const std::string file = environment.ScratchDirectory() + "/input.mpg";
  const std::string output = environment.ScratchDirectory() + "/output.y4m";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzzsupport::Check(out.good(), "cannot write the input file");
  }
  std::ostringstream out;
  std::ostringstream err;
  const int exit = vorska::RunCommandLine(
      {"--virtual-time", "--drivers-dir", environment.DriversDirectory(), "--box-output", output,
       "play", file},
      out, err, [](vorska::SessionOptions& session) { session.RegistryFile.clear(); });
  fuzzsupport::Check(exit == vorska::ExitSuccess || exit == vorska::ExitFailure,
                     "play ended with exit status " + std::to_string(exit) + ": " + err.str());
  if (exit == vorska::ExitFailure)
    fuzzsupport::Check(EndsWithAnErrorLine(err.str()),
                       "a failed playback without its error line: " + err.str());
  // The drivers' own failures are never the file's fault.
  fuzzsupport::Check(err.str().find("misused") == std::string::npos &&
                         err.str().find("left pool memory") == std::string::npos,
                     "the drivers did not end cleanly: " + err.str());
  return 0;
}
