// File: tests/support/journal_stand_in.h
//
// A stand-in `journalctl` first on PATH for one test: a shell script in a
// temporary folder that records its arguments and prints fixed output with a
// chosen exit status. PATH is restored when the object goes away.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/process.h"

namespace kelto::testing {

class JournalStandIn {
 public:
  JournalStandIn() {
    WriteFile(dir_.Join("journalctl"),
              "#!/bin/sh\n"
              "printf '%s' \"$*\" > '" + dir_.Join("args") + "'\n"
              "cat '" + dir_.Join("output") + "'\n"
              "exit \"$(cat '" + dir_.Join("status") + "')\"\n",
              0755);
    Print("", 0);
    if (const char* old = getenv("PATH")) old_path_ = old;
    setenv("PATH", (dir_.path() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~JournalStandIn() {
    if (old_path_.has_value()) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  JournalStandIn(const JournalStandIn&) = delete;
  JournalStandIn& operator=(const JournalStandIn&) = delete;

  // What the next run prints and its exit status.
  void Print(const std::string& output, int exit_status = 0) {
    WriteFile(dir_.Join("output"), output);
    WriteFile(dir_.Join("status"), std::to_string(exit_status));
  }

  // The arguments of the last run, joined by blanks ("" before any run).
  std::string LastArguments() const {
    return Exists(dir_.Join("args")) ? ReadFile(dir_.Join("args")) : "";
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_path_;
};

}  // namespace kelto::testing
