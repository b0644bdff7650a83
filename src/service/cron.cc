#include "service/cron.h"

namespace kelto {

// FIXME: the scheduler arrives with its own change; until then start-up has
// nothing to schedule.
Status InitCron() { return Ok(); }

void StopCron() {}

Status RescheduleResetTraffic(std::string_view) { return Fail("cron scheduler is not running"); }

Status ValidateResetTrafficCron(std::string_view) { return Ok(); }

Result<std::string> storedResetTrafficCron() { return std::string(); }

void CronResetTraffic() {}

}  // namespace kelto
