// Signal handling of the vorska program (see signals.h).
#include "tools/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vorska {

namespace {

std::atomic<int> stopSignal{0};

void WaitForSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    int expected = 0;
    if (!stopSignal.compare_exchange_strong(expected, signal)) {
      // The terminal echoed ^C on the progress line: end that line before the shell's prompt.
      if (::isatty(2) == 1) (void)!::write(2, "\n", 1);
      _exit(ExitInterrupted);
    }
  }
}

}  // namespace

void InstallSignalHandling() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // a closed terminal stops a capture as cleanly as a kill does
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForSignals, set).detach();
}

bool StopRequested() { return stopSignal.load() != 0; }
int StopSignal() { return stopSignal.load(); }
void ClearStopRequest() { stopSignal.store(0); }
void RequestStop(int signal) { stopSignal.store(signal); }

}  // namespace vorska
