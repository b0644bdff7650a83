// File: api/frontend.h
//
// The web console built into the executable, served under a base path:
//
//   GET        <base>                the index page, told its base
//   GET        <base>favicon.ico     the icon
//   GET, HEAD  <base>assets/...      static files, with ranges and validators;
//                                    a directory lists its entries
//   any        (no route matched)    the exact file of that name in the tree,
//                                    else 404 with the plain text "404"
//
// The console routes its pages after '#', so a page reload always asks for
// the base path; no other path is ever answered with the index page.
//
//   http::Router engine;
//   api::InitFrontend(engine, "/");
//
// Not thread-safe; called once during start-up. `tree` must outlive the
// router.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"
#include "web/builtin_tree.h"

namespace kelto::api {

// Registers the console's routes and the router's fallback.
void InitFrontend(http::Router& engine, std::string_view base,
                  const web::BuiltinTree& tree = web::DistTree());

// The index page for `base`: every "/__dynamic_base__/" becomes B + "/", and
// before the first "</head>" a script sets window.__dynamic_base__ to B, where
// B is `base`, or the empty text when `base` is "/".
std::string ReplaceRelativePaths(std::string_view page, std::string_view base);

}  // namespace kelto::api
