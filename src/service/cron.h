// File: service/cron.h
//
// The scheduler of the background jobs (traffic accounting, scheduled traffic
// reset, metrics, retention). Started during start-up after the database and
// stopped at shutdown before the database is closed.
//
// Thread-safe.
#pragma once

#include "util/error.h"

namespace kelto {

// Starts the scheduled jobs. Error: the scheduler's start-up failure.
Status InitCron();

// Stops the scheduler, waiting at most 10 seconds for running jobs.
void StopCron();

}  // namespace kelto
