// File: util/exec.h
//
// Runs a command line through `bash -c` with the process's own environment
// and collects its standard output and standard error together, in the order
// the command wrote them.
//
//   Result<std::string> version = Exec(ShellQuote(bin) + " version");
//   Result<ProbeOutput> state = ExecProbe("systemctl is-active hysteria-server");
//
// The command text is handed to the shell as it is: build it only from text
// of our own, and pass anything else through ShellQuote. The child gets
// /dev/null as its standard input and no descriptor of ours beyond 0, 1 and
// 2; it is waited for on every path, so no zombie is left behind. There is no
// time limit: the call returns when the command has ended.
//
// Thread-safe: each call starts its own child.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// Exit status 0: the combined output. Anything else (the shell cannot be
// started, a non-zero status, ended by a signal): logs "execute command
// failed cmd: <command> err: <cause>" at error level and returns the error
// "execute command failed cmd: <command>"; the output is dropped.
Result<std::string> Exec(std::string_view command);

struct ProbeOutput {
  std::string output;  // standard output and standard error together
  int exit_status = 0;  // the command's status; -1 when a signal ended it
};

// Runs the command for its status: a non-zero status or a signal is a result,
// not an error. Only a command that cannot be run at all is an error: it logs
// "probe command failed cmd: <command> err: <cause>" and returns the error
// "probe command failed cmd: <command>" (meaning empty output, status -1).
Result<ProbeOutput> ExecProbe(std::string_view command);

// `text` as one single-quoted shell word that the shell reads back unchanged,
// whatever it contains ("a'b" -> 'a'\''b').
std::string ShellQuote(std::string_view text);

}  // namespace kelto
