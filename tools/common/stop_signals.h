#pragma once

namespace vantrel::tools {

// SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the console closing)
// set a flag instead of killing the process, so a program can end its engines
// cleanly; SIGPIPE is ignored (a viewer that leaves shows up as a failed send).
void InstallStopSignals();
bool StopRequested();

#if !defined(_WIN32)
// A descriptor that turns readable once a stop signal came (the handler writes
// to a pipe), so that a thread waiting in poll wakes however long it meant to
// wait, whichever thread the signal was delivered to; -1 before
// InstallStopSignals or when the pipe could not be made. Never read it: it
// stays readable.
int StopSignalFd();
#endif

}  // namespace vantrel::tools
