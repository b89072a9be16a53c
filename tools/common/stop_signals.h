#pragma once

namespace vantrel::tools {

// SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the console closing)
// set a flag instead of killing the process, so a program can end its engines
// cleanly; SIGPIPE is ignored (a viewer that leaves shows up as a failed send).
void InstallStopSignals();
bool StopRequested();

}  // namespace vantrel::tools
