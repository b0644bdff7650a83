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
// Every answer of these routes tells the browser not to frame the page
// (X-Frame-Options, frame-ancestors), to send no Referer from it, and the
// console's Content-Security-Policy (ContentSecurityPolicy below).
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

// The Content-Security-Policy of the console whose index page is `page` (as
// served, with its base script). Everything comes from the panel's own
// origin; scripts are its files and the inline scripts of `page`, each
// allowed by the SHA-256 of its text ('sha256-<Base64>'), so the policy
// follows the page built into the executable. Styles may also be inline:
// the component library injects its styles as <style> elements at run time.
// Images may be data: URIs (the QR codes). No plugins, no other <base>, no
// framing.
std::string ContentSecurityPolicy(std::string_view page);

}  // namespace kelto::api
