// How the program ends on a signal: the first SIGINT, SIGTERM or SIGHUP asks the running command to
// stop (a capture or playback then ends as it would at its end); a second one ends the
// program at once with status 130. SIGPIPE is ignored, so that a reader that closes the pipe
// shows as a failed write the command can end on, and so is SIGXFSZ: a write past the file
// size limit (ulimit -f) fails with EFBIG and is reported as any failed write, with the
// file's name, instead of ending the program without a word.
#pragma once

namespace vorska {

inline constexpr int ExitInterrupted = 130;

// Installs the handling for the whole process: blocks SIGINT, SIGTERM and SIGHUP in every thread and
// takes them on a thread of its own. Call once, first thing in main, before any thread starts.
void InstallSignalHandling();

// True once an interrupt asked the command to stop.
bool StopRequested();
// The number of the signal that asked (0: none).
int StopSignal();

// Tests: clears the request, or asks as a signal would.
void ClearStopRequest();
void RequestStop(int signal);

}  // namespace vorska
