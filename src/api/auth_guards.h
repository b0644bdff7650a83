// File: api/auth_guards.h
//
// The sign-in guards of the protected API: JWTHandler checks the bearer
// token and the administrator behind it and stores the token's AccountBo
// under "adminClaims"; AdminHandler then requires the role "admin". Both
// answer a rejection with the API envelope (HTTP 200):
//
//   {"code":50401,"type":"no","message":"token expired",
//    "errors":[{"code":"session_expired","message":"token expired"}],"data":null}
//
// and end the chain.
//
// Thread-safe: the token and the administrator row are read on every
// request; nothing is cached here.
#pragma once

#include <string>

#include "http/context.h"
#include "util/error.h"

namespace kelto::api {

// "session_expired" for an expired token (kTokenExpired), "token_invalid" for
// every other token-check error.
std::string tokenErrorCode(const Error& err);

// Rejections, in the order checked:
//   no Authorization header                 → 50401 unauthorized / "unauthorized"
//   not "Bearer", one blank and a token     → 50401 token_invalid / "authentication failed"
//   ParseToken fails                        → 50401 tokenErrorCode / the error's text
//   the administrator cannot be loaded      → 50000 with the storage error's text
//   the row's status is present and not 1   → 50401 account_disabled /
//                                             "this account has been disabled"
//   the row's token version differs         → 50401 session_expired / "authentication failed"
void JWTHandler(http::Context& c);

// The part of JWTHandler that needs nothing but the request's header: a
// bearer token is present, its signature valid and its times current. It
// answers the first three rejections above exactly as JWTHandler does, and
// stores nothing. The server runs it before reading a large body, so that
// nobody without a token can make it hold one; JWTHandler still runs in full
// once the body is read.
void BearerTokenHeaderGuard(http::Context& c);

// Rejections: no "adminClaims" → 50401 unauthorized / "unauthorized"; a value
// that is not an AccountBo → 50401 token_invalid / "authentication failed";
// roles without "admin" → 50403 "permission denied".
void AdminHandler(http::Context& c);

}  // namespace kelto::api
