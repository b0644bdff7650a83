// File: api/log_handlers.h
//
// The log endpoints of the administrator API:
//   GET  /api/log/logSystem     the newest lines of the application log
//   GET  /api/log/logHysteria2  the newest entries of the Hysteria2 journal
//   POST /api/log/exportLog     either log as a text file (option 0 or 1)
// Messages are masked before they are answered (service/logs/log_text.h).
//
// Thread-safe: handlers keep no state.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

// Query numLine (1 to 300; absent or 0 gives no records). Answers
// {"records": [...], "total": lines in the file}; a missing file gives no
// records and total 0; an unreadable one fails "Unable to read log file".
void LogSystem(http::Context& c);

// Query numLine (1 to 300; absent or 0 means 100). Answers
// {"records": [{"level","msg","time"}...], "total": records}, oldest first;
// fails "Unable to read hysteria journal logs" when the journal can't be read.
void LogHysteria2(http::Context& c);

// Body {"option": 0|1}: 0 downloads the application log as
// kelto-admin-<14-digit stamp>.log, 1 the journal (5000 lines) as
// hysteria2-<stamp>.log, both text/plain and masked.
void ExportLog(http::Context& c);

void initLogRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
