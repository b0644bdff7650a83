// File: api/second_factor_handlers.h
//
// The signed-in administrator's second factor, behind the token and role
// guards:
//
//   GET  /admin/totp                 {enabled, pending, recoveryCodesLeft, removedByReset}
//   POST /admin/totp/enrol           {secret, otpauthUrl}, shown this once
//   POST /admin/totp/confirm         {"code"} -> {recoveryCodes}, shown this once
//   POST /admin/totp/disable         {"password", "code"} -> no data
//   POST /admin/totp/notice/dismiss  no data
//
// Refusals are FailDomain items: "second_factor_enabled",
// "second_factor_not_pending", "second_factor_not_enabled",
// "second_factor_invalid" ("wrong code") and "invalid_credentials"
// ("wrong password"). Other failures are Fail with the error's text.
//
// Thread-safe.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

void AdminTotpStatus(http::Context& c);
void AdminTotpEnrol(http::Context& c);
void AdminTotpConfirm(http::Context& c);
void AdminTotpDisable(http::Context& c);
void AdminTotpDismissNotice(http::Context& c);

// Registers the routes above on the protected API group.
void initSecondFactorRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
