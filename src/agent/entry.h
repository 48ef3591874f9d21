// Program entry: the root command line of the agent and its sub-commands.
//
// MainInt rewrites the deprecated single-dash flags, parses the command
// line and runs the chosen command: the agent itself when no sub-command is
// named, `version`, `help`, `export-debug`, `monitor`, `enroll`, `ping`,
// or the `config`, `migrate` or `query` group. A refused command line
// (an unknown flag, a word that names no sub-command, or one after a
// command that takes no arguments) prints "Error:",
// the message and the usage on standard error and the message once more on
// standard output, and exits 1; help exits 0, and so does a command group
// (`config`, `migrate`, `query`) named without one of its commands, which
// prints its usage.
//
// Thread-safety: main thread only, once per process.
#pragma once

#include <string>
#include <vector>

#include "rt/signals.h"

namespace pivra::agent {

// The arguments (without the program name) with each deprecated single-dash
// flag given one more dash; a warning is logged for each. "--" ends the walk.
std::vector<std::string> GetArgsWithDashConversion(const std::vector<std::string>& args);

// Runs the command line and returns the process's exit code. hub is the
// process's signal hub (signals blocked before any thread started).
int MainInt(int argc, char** argv, rt::SignalHub& hub);

}  // namespace pivra::agent
