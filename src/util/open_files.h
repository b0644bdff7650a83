// The process's limit of open files, which caps how many connections it can
// hold: the panel's clients during a reconnect storm, or a benchmark's.
#pragma once

#include <cstdint>

namespace kelto {

// Raises the soft limit of open files to `wanted`, raising the hard limit too
// where the process may (as root); otherwise to the hard limit. Never lowers
// either. Returns the soft limit now in force (0 if it cannot be read).
uint64_t RaiseOpenFileLimit(uint64_t wanted = 65'536);

}  // namespace kelto
