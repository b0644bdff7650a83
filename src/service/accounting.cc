#include "service/accounting.h"

namespace kelto {

// FIXME: the accounting cycle arrives with its own change.
void CronHandleAccount() {}

Status saveAccountTraffic(int64_t, const std::string&) { return Ok(); }

Status enforcePeerAccess(int64_t, const std::string&) { return Ok(); }

}  // namespace kelto
