// The definition every shipped program links: a fault point does nothing.
// This file must define nothing else, so that a program that links its own
// FaultPoint (kelto-admin-faults) never pulls this member out of kelto_core.
#include "util/fault_point.h"

namespace kelto {

void FaultPoint(std::string_view) {}

}  // namespace kelto
