// File: api/routes.h
//
// The route table of the panel. `Router` registers, in this order: the health
// probe; the web console; the machine endpoint group; the public API group;
// the protected API group. Each group carries its guards in a fixed order.
#pragma once

#include "http/router.h"

namespace kelto::api {

void Router(http::Router& engine);

}  // namespace kelto::api
