// File: util/fault_point.h
//
// Named places where a test build can stop the process dead, so that a crash
// test knows exactly where the process died: inside a transaction after so
// many rows, just before its commit, just after it.
//
//   FaultPoint("accounting.user_written");   // once per user written
//
// Two definitions exist and the link picks one. The one in kelto_core
// (fault_point.cc) does nothing; kelto-admin and every other program get it.
// The test-only executable kelto-admin-faults links fault_point_kill.cc
// instead, which reads KELTO_FAULT=<name>[:<n>] once and, the n-th time (1
// when not given) the point called <name> is reached, writes one line to
// standard error and raises SIGKILL on the process: no destructor, no
// rollback, no flush runs afterwards.
//
// The fault build also lets a crash test bring a fixed job forward instead
// of waiting half a minute for it: FaultSchedule(job, schedule) is
// `schedule` everywhere else, and there, with
// KELTO_FAULT_SCHEDULE=<job>=<schedule> (e.g. "CronHandleAccount=@every 2s"),
// the given schedule for that job. A malformed setting stops the fault build
// at start as a malformed KELTO_FAULT does.
//
// Thread-safe. Names are lowercase words joined by dots and underscores,
// "<area>.<what just happened>".
#pragma once

#include <string>
#include <string_view>

namespace kelto {

void FaultPoint(std::string_view name);

std::string FaultSchedule(std::string_view job, std::string_view schedule);

}  // namespace kelto
