#pragma once
// Runs outside tools that serve as oracles in tests (ffprobe, sndfile-info, sox,
// jq). Commands are built by tests from their own scratch paths only.
#include <string>

namespace TestShell {

// Standard output of cmd run by /bin/sh (append " 2>&1" to capture errors too).
// status, when given, receives the exit status (-1 when it could not run).
std::string Run(const std::string& cmd, int* status = nullptr);
// Exit status of cmd with its output discarded.
int Status(const std::string& cmd);
// True when name is found on PATH.
bool HaveTool(const std::string& name);
// The system's python3: a version manager's shim first on PATH costs seconds
// per start, and the checkers run once per delivered file.
std::string Python();

} // namespace TestShell
