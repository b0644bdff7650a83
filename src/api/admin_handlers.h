// File: api/admin_handlers.h
//
// Administrator endpoints: login (public) and the signed-in administrator's
// profile, password change and security flag (behind the token and role
// guards, which store the identity as "adminClaims").
//
//   initAuthRouter(public_api);      // POST /auth/login, POST /auth/login/totp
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

// With a second factor enrolled, the right password answers code 20001
// "second factor required" with {challenge, expiresIn} and no token.
//
// POST /auth/login/totp with {"challenge", "code"}: what Login answers
// without a second factor. A wrong code answers FailDomain(
// "second_factor_invalid", "wrong code"); an unknown, expired or used
// challenge, or its fifth wrong code, FailDomain(
// "second_factor_challenge_ended", "sign in again").
void LoginTotp(http::Context& c);

// GET /admin/me: {id, username, roles, forcePasswordChange}.
void AdminMe(http::Context& c);

// POST /admin/change-password with {"oldPassword", "newPassword"}: no data.
void AdminChangePassword(http::Context& c);

// GET /admin/security: {forcePasswordChange}.
void AdminSecurity(http::Context& c);

// Registers Login and LoginTotp on the public API group: the group's rate
// limit applies to each.
void initAuthRouter(const http::RouteGroup& public_api);

// Registers the profile endpoints on the protected API group.
void initAdminRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
