#include "service/cron.h"

namespace kelto {

// FIXME: the jobs (accounting every 30 s, traffic reset on the stored cron
// schedule, metrics every 10 s, retention) arrive with the scheduler work;
// until then start-up has nothing to schedule.
Status InitCron() { return Ok(); }

void StopCron() {}

}  // namespace kelto
