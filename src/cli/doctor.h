// File: cli/doctor.h
//
// `kelto-admin doctor`: looks at everything the server needs, with the same
// environment and the same readers the server uses, and prints one line per
// check; a failed check gets a second line with its fix:
//
//   ✓ panel address: 127.0.0.1:8080
//   ✗ Traffic Stats API 127.0.0.1:25413: nothing accepts connections
//       fix: start Hysteria2 (systemctl start hysteria-server) and check trafficStats.listen in ...
//   1 of 13 checks failed
//
// It changes nothing: the database is opened read-only (as an immutable file
// when no server has it open, so that not even SQLite's side files appear)
// and never migrated, the Hysteria2 configuration and the environment are
// only read, and the service is only asked for its state. No secret is
// printed: tokens are compared, never shown. Folders are judged for the user
// running the command. The readers' own failures may add log lines on
// standard error; the checklist goes to standard output.
//
// Not thread-safe; runs as the whole process.
#pragma once

#include <string>

namespace kelto {

// Runs every check and prints the list. `port_text` is the -p option; empty
// takes KELTO_UI_PORT, as the service unit passes it. Returns the exit
// status: 0 when every check passed, 1 otherwise.
int runDoctor(const std::string& port_text);

}  // namespace kelto
