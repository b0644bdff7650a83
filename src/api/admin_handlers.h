// File: api/admin_handlers.h
//
// Administrator endpoints: login (public) and the signed-in administrator's
// profile, password change and security flag (behind the token and role
// guards, which store the identity as "adminClaims").
//
//   initAuthRouter(public_api);      // POST /auth/login
//   initAdminRouter(protected_api);  // GET /admin/me, POST /admin/change-password,
//                                    // GET /admin/security
//
// Every handler answers in the API envelope.
//
// Thread-safe.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::api {

// POST /auth/login with {"username", "pass"}: {tokenType "Bearer",
// accessToken, forcePasswordChange}. Unknown user, disabled account and
// wrong password all answer FailDomain("invalid_credentials",
// "wrong password").
void Login(http::Context& c);

// GET /admin/me: {id, username, roles, forcePasswordChange}.
void AdminMe(http::Context& c);

// POST /admin/change-password with {"oldPassword", "newPassword"}: no data.
void AdminChangePassword(http::Context& c);

// GET /admin/security: {forcePasswordChange}.
void AdminSecurity(http::Context& c);

// Registers Login on the public API group.
void initAuthRouter(const http::RouteGroup& public_api);

// Registers the profile endpoints on the protected API group.
void initAdminRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
