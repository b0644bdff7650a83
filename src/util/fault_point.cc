// The definition every shipped program links: a fault point does nothing.
// This file must define nothing but what fault_point_kill.cc defines as well,
// so that a program that links that file (kelto-admin-faults) never pulls
// this member out of kelto_core.
#include "util/fault_point.h"

namespace kelto {

void FaultPoint(std::string_view) {}

std::string FaultSchedule(std::string_view, std::string_view schedule) {
  return std::string(schedule);
}

}  // namespace kelto
