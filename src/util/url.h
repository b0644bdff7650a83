// File: util/url.h
//
// URLs in the generic syntax "scheme:[//[user[:password]@]host[:port]]path
// [?query][#fragment]", parsed into their parts and written back, plus the
// percent-encoding of each part and the "key=value&..." query form.
//
//   Url url = TRY(ParseUrl("https://u:p@example.com:8443/a%2Fb?x=1#top"));
//   url.host;       // "example.com:8443"
//   url.path;       // "/a/b" (decoded); url.raw_path keeps "/a%2Fb"
//   url.user.reset();
//   url.String();   // "https://example.com:8443/a%2Fb?x=1#top"
//
// Ordinary URLs come back from String() byte for byte as they were parsed;
// parts written in an unusual but valid escaping may come back in the
// canonical one. Parsing is linear in the length of the text and never
// recurses.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto {

// The user information before the host. The password is absent when the
// text had no ':' ("user@host"), and empty for "user:@host".
struct UrlUser {
  std::string username;                 // decoded
  std::optional<std::string> password;  // decoded
};

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  // What follows "scheme:" when it does not start with '/' ("a@b" of
  // "mailto:a@b"), written as is. When set, no other part but the query and
  // the fragment is used.
  std::string opaque;
  std::optional<UrlUser> user;
  // Decoded host with its port, IPv6 literals in brackets: "h", "h:80",
  // "[::1]:443", "[fe80::1%eth0]".
  std::string host;
  std::string path;      // decoded
  std::string raw_path;  // as written; empty when the canonical escaping of path is what was written
  bool omit_host = false;    // "scheme:/path" without the "//" of an (empty) authority
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;     // without the '?', never decoded
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written; empty when the canonical escaping of fragment is what was written

  // The path as it goes into the URL: raw_path when it is a valid escaping
  // of path, otherwise the canonical escaping of path.
  std::string EscapedPath() const;
  // The same for the fragment.
  std::string EscapedFragment() const;
  // The whole URL; see the file comment.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Errors: any ASCII control
// byte; "missing protocol scheme" for a text starting with ':'; a first path
// segment with ':' in a reference without scheme; user information with
// bytes outside the allowed set; a bracketed host without ']', or whose
// content is no IPv6 address; a port that is not all digits; a bad %
// escape. Error texts never quote the input, which may hold secrets.
Result<Url> ParseUrl(std::string_view text);

// The parts of a URL, each with its own set of bytes left unencoded.
enum class UrlPart {
  kUserInfo,        // unreserved and $&+,;=
  kHost,            // unreserved and !$&'()*+,;=:[]<>"
  kPath,            // unreserved and $&+,/:;=@
  kQueryComponent,  // unreserved only; ' ' becomes '+'
  kFragment,        // unreserved and $&+,/:;=?@!()*
};

// Percent-encodes every byte of `text` that `part` does not keep, as %XX
// with upper-case hex digits.
std::string UrlEscape(std::string_view text, UrlPart part);

// Decodes %XX escapes (and '+' as ' ' for kQueryComponent). Errors: a '%'
// not followed by two hex digits; in kHost, an escape of an ASCII byte other
// than %25, or an ASCII byte that the host part never holds.
Result<std::string> UrlUnescape(std::string_view text, UrlPart part);

// Calls `each(key, value)` with the raw (still escaped) text of every
// non-empty piece of a query between '&'s, split at its first '='; a piece
// without '=' has the empty value.
template <typename Each>
void ForEachQueryPiece(std::string_view query, Each each) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t equals = piece.find('=');
    each(piece.substr(0, equals),
         equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
  }
}

// A query as keys, each with its values in the order they came.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Splits "a=1&b=2&a=3" into {a: [1, 3], b: [2]}. A pair without '=' has
// the empty value; empty pairs, pairs holding ';' and pairs with a bad
// escape are skipped. Keys and values are decoded as query components.
QueryValues ParseQuery(std::string_view raw_query);

// The standard query form: keys in ascending byte order, "key=value" pairs
// joined by '&', a key with several values repeated once per value, keys and
// values escaped as query components.
std::string EncodeQuery(const QueryValues& values);

}  // namespace kelto
