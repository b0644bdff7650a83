// File: http/message.h
//
// One HTTP request as the handlers see it, whole (its body already read),
// and the answer they fill in. Plain values: the server (http/server.h)
// builds the request from the wire and writes the answer; handlers and tests
// never see the library underneath.
//
//   http::Request request;
//   request.method = "GET";
//   request.SetTarget("/api/peers?pageNum=2");   // path and params from it
//   request.headers.emplace("User-Agent", "console");
//
//   http::Response response;
//   response.set_content(R"({"ok":true})", "application/json");
//
// Header names compare without regard to case; a header may repeat.
//
// Not thread-safe; a request and its answer belong to one handler at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelto::http {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header name -> value, sorted by name without regard to case (the order in
// which an answer writes them).
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// Query parameter name -> value, decoded; equal names keep URL order.
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  Params params;       // the target's query parameters
  Headers headers;
  std::string body;
  // The body was longer than its route reads (http/router.h, RouteOptions)
  // and `body` holds only its first bytes (none when its announced length was
  // past the limit); the connection closes after the answer.
  bool body_cut = false;
  std::string remote_addr;  // "127.0.0.1", "::1"
  int remote_port = 0;
  // The connection comes from a trusted reverse proxy (http/trusted_proxies.h),
  // so its X-Forwarded-For and X-Real-IP headers name the client. False: the
  // headers are the client's own claims and are ignored.
  bool remote_is_trusted_proxy = false;

  // Sets `target`, and `path` and `params` from it.
  void SetTarget(std::string_view raw_target);

  bool has_header(std::string_view name) const;
  // Replaces every value of the header with `value`.
  void set_header(std::string_view name, std::string_view value);
  // The first value of the header; empty when absent.
  std::string get_header_value(std::string_view name) const;
  // The first value of the query parameter; empty when absent.
  std::string get_param_value(std::string_view name) const;
};

struct Response {
  int status = -1;  // -1 until a handler sets it; written as 200
  Headers headers;
  std::string body;
  // When not empty, sent in place of `body` without a copy: bytes that stay
  // valid until the answer is written (the files built into the executable).
  std::string_view borrowed_body;

  // Replaces every value of the header with `value`.
  void set_header(std::string_view name, std::string_view value);
  std::string get_header_value(std::string_view name) const;
  // Sets the body and its Content-Type.
  void set_content(std::string content, std::string_view content_type);
};

// The Content-Type of a plain text answer.
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// Percent-decodes `text`; with `plus_is_space` a '+' becomes a blank (query
// parameters). A '%' not followed by two hexadecimal digits stays as it is.
std::string DecodeUrl(std::string_view text, bool plus_is_space);

// The parameters of a query string ("a=1&b=&c"): names and values decoded,
// a name without '=' has the empty value, empty pieces are skipped.
Params ParseQuery(std::string_view query);

}  // namespace kelto::http
