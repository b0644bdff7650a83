// File: api/admin_claims.h
//
// The identity the token guard stored on the request as "adminClaims".
//
// Thread-safe: reads only the given context.
#pragma once

#include <optional>

#include "http/context.h"
#include "model/account.h"

namespace kelto::api {

// The AccountBo under "adminClaims"; nullopt when the value is missing or of
// another type.
std::optional<AccountBo> adminClaimsFromContext(const http::Context& c);

}  // namespace kelto::api
