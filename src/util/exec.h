// File: util/exec.h
//
// Runs a command line through `bash -c` with the process's own environment
// and collects its standard output and standard error together, in the order
// the command wrote them, within a time limit.
//
//   Result<std::string> version = Exec(ShellQuote(bin) + " version", 5s);
//   Result<ProbeOutput> state = ExecProbe("systemctl is-active hysteria-server", 5s);
//
// The command text is handed to the shell as it is: build it only from text
// of our own, and pass anything else through ShellQuote. The child gets
// /dev/null as its standard input and no descriptor of ours beyond 0, 1 and
// 2. It starts in a process group of its own, with every signal at its
// default disposition and none blocked, whatever this process ignores or
// blocks (the C library's spawn leaves only its own two reserved signals
// ignored, which no program can use). The call returns once the shell has ended and the output pipe is
// closed; a command still going at `time_limit` (or one that writes more than
// kMaxExecOutputBytes) has its whole process group killed with SIGKILL. The
// group is also killed when the command ends normally, so nothing it started
// outlives the call, and the shell is waited for on every path: no zombie is
// left behind.
//
// Thread-safe: each call starts its own child.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// Output a command may write before it is stopped and counted as failed.
inline constexpr size_t kMaxExecOutputBytes = size_t{32} << 20;

// Exit status 0: the combined output. Anything else (the shell cannot be
// started, a non-zero status, ended by a signal, past the time limit, more
// output than kMaxExecOutputBytes): logs "execute command failed cmd:
// <command> err: <cause>" at error level, the cause of a time-out reading
// "timed out after <n> ms", and returns the error "execute command failed
// cmd: <command>"; the output is dropped.
Result<std::string> Exec(std::string_view command, std::chrono::milliseconds time_limit);

struct ProbeOutput {
  std::string output;  // standard output and standard error together
  int exit_status = 0;  // the command's status; -1 when a signal ended it
};

// Runs the command for its status: a non-zero status or a signal is a result,
// not an error. A command that cannot be run at all, or is stopped at the
// time limit or the output limit, is an error: it logs "probe command failed
// cmd: <command> err: <cause>" and returns the error "probe command failed
// cmd: <command>" (meaning empty output, status -1).
Result<ProbeOutput> ExecProbe(std::string_view command, std::chrono::milliseconds time_limit);

// `text` as one single-quoted shell word that the shell reads back unchanged,
// whatever it contains ("a'b" -> 'a'\''b').
std::string ShellQuote(std::string_view text);

}  // namespace kelto
