// File: cli/command.h
//
// The command line of kelto-admin: the root command starts the server (or
// prints the version with -v), `version` prints the version,
// `reset-admin` resets the administrator's credentials and `doctor` checks
// the set-up without changing it (cli/doctor.h).
#pragma once

namespace kelto {

// Parses the arguments and runs the chosen action; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace kelto
