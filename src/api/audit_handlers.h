// File: api/audit_handlers.h
//
// The audit log of the administrator API:
//   GET  /api/audit         one page, newest first: query pageNum, pageSize
//                           (1 to 100) and the optional filters action,
//                           admin, from and to (Unix ms, both included)
//   POST /api/audit/export  every matching row as a JSON-lines download
//                           (body: the same filters, all optional)
// A row: {"id", "time" (Unix ms), "admin", "clientIp", "action",
// "targetType", "targetId", "targetName", "outcome" ("ok" or "failed"),
// "summary" (an object)}. An unknown action fails validation with the code
// "oneof" on the field "action".
//
// And the guard that names the administrator and the client address as the
// actor of whatever the rest of the request's chain records.
//
// Thread-safe: handlers keep no state.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

// After AdminHandler: the signed-in administrator and the client's address
// are the actor of the audit rows the request writes.
void AuditActorHandler(http::Context& c);

void PageAudit(http::Context& c);
void ExportAudit(http::Context& c);

void initAuditRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
