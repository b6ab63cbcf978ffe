// vorska: runs the life of a simulated box from the shell.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: vorska status");
    return 0;
  }
  std::puts("vorska: simulated box ready");
  return 0;
}
