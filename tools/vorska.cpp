// vorska: runs the life of a simulated box from the shell (see tools/cli.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/signals.h"

int main(int argc, char** argv) {
  vorska::InstallSignalHandling();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorska::RunCommandLine(args, std::cout, std::cerr, {}, ::isatty(2) == 1);
}
