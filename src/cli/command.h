// File: cli/command.h
//
// The command line of kelto-admin: the root command starts the server (or
// prints the version with -v), `version` prints the version and
// `reset-admin` resets the administrator's credentials.
#pragma once

namespace kelto {

// Parses the arguments and runs the chosen action; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace kelto
