/*
 * Parses, escapes and rebuilds URLs. ParseUrl strips the fragment, then the scheme, then the
 * query, and splits the rest into authority and path. Each part is percent-decoded by Unescape
 * under a Mode that fixes which bytes it may hold. The written form of path and fragment is kept
 * in raw_path and raw_fragment only when it differs from the canonical escaping. Url::String
 * writes the parts back and uses a kept raw form only while it still decodes to the current value;
 * query text stays raw until ParseQuery decodes it.
 */
#include "util/url.h"
#include "util/strings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

namespace kelto {

namespace {

// The IPv6 zone after "%25" inside brackets is decoded by rules of its own.
enum class Mode { kUserInfo, kHost, kZone, kPath, kQueryComponent, kFragment };

Mode ModeOf(UrlPart part) {
  switch (part) {
    case UrlPart::kUserInfo: return Mode::kUserInfo;
    case UrlPart::kHost: return Mode::kHost;
    case UrlPart::kPath: return Mode::kPath;
    case UrlPart::kQueryComponent: return Mode::kQueryComponent;
    case UrlPart::kFragment: return Mode::kFragment;
  }
  // Reached only for a value outside the listed enumerators.
  return Mode::kQueryComponent;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool Contains(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `c` must be written as %XX in the given part.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Host and zone keep sub-delimiters, ':' and brackets written out, so IPv6 literals and ports
  // survive.
  if ((mode == Mode::kHost || mode == Mode::kZone) && Contains("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (Contains("-_.~", c)) return false;
  // Reserved characters depend on the part. A query component escapes them all and a fragment
  // none. A path escapes only '?', which would start the query.
  if (Contains("$&+,/:;=?@", c)) {
    switch (mode) {
      // ':' separates user from password, so a ':' inside either is escaped.
      case Mode::kUserInfo: return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kQueryComponent: return true;
      case Mode::kFragment: return false;
      case Mode::kPath: return c == '?';
      case Mode::kHost:
      case Mode::kZone: return true;
    }
  }
  // Any other byte is escaped, including every byte at or above 0x80.
  if (mode == Mode::kFragment && Contains("!()*", c)) return false;
  return true;
}

std::string Escape(std::string_view text, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // Only a query component writes a blank as '+'; every other part writes %20. Example: "a
      // b/c" gives "a+b%2Fc".
      out += '+';
    } else {
      out += '%';
      // Uses upper-case hex digits, so byte 0xE9 becomes %E9.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view text, Mode mode) {
  // Validate everything first, so the decoding below cannot fail halfway.
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // An escape needs two hex digits inside the text, so "%4" at the end and "%G1" both fail.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return Fail("invalid URL escape");
      }
      unsigned char value = HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]);
      bool percent = value == '%';
      // In a host name escapes stand only for bytes beyond ASCII; "%25" is
      // the '%' that introduces an IPv6 zone.
      if (mode == Mode::kHost && value < 0x80 && !percent) return Fail("invalid URL escape in host");
      // A zone may escape what it could hold written out (bytes beyond
      // ASCII included, so a zone written by String() reads back), and the
      // blank some systems put in zone names.
      if (mode == Mode::kZone && !percent && value != ' ' && value < 0x80 &&
          ShouldEscape(value, Mode::kHost)) {
        return Fail("invalid URL escape in host");
      }
      i += 3;
      continue;
    }
    // A host may not hold, written out, a byte below 0x80 that its escaping would encode, such as
    // a blank or '/'. Bytes at or above 0x80 pass unchecked.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail("invalid character in host name");
    }
    ++i;
  }

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Needs no bounds checks, because the first pass has already checked every escape.
      out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      // '+' means a blank only in a query component; in a path it stays '+'.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// True when `text` may stand as written for a part in `mode`: every byte is
// either kept by the escaping of that part, a sub-delimiter, '[' or ']', or
// the start of an escape.
bool ValidEncoded(std::string_view text, Mode mode) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // These bytes are accepted as written even where the part's escaping would encode them. '%'
    // passes here and is checked later, when the text is decoded.
    if (Contains("!$&'()*+,;=:@[]%", c)) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes below 0x20 and DEL count as control bytes; bytes at or above 0x80 do not.
    return c < 0x20 || c == 0x7f;
  });
}

// Splits "scheme:rest". A text whose first run of scheme bytes ends in
// something other than ':' has no scheme and is returned whole as the rest.
Status SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' may not begin a scheme, so "1ab:c" has no scheme and is returned
      // whole.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      scheme = ToLowerAscii(text.substr(0, i));
      rest = text.substr(i + 1);
      return Ok();
    }
    // Any other byte before a ':', such as '/' in "/a:b", means there is no scheme.
    break;
  }
  rest = text;
  return Ok();
}

// "" or ':' followed by digits only (":" alone included).
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Accepts digits only, in any number, so ":" and ":99999" both pass.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserInfo(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // '@' and '%' are accepted here. ParseAuthority has already split at the last '@', and
    // Unescape checks the escapes.
    return IsAlnum(c) || Contains("-._:~!$&'()*+,;=%@", c);
  });
}

bool IsIPv6Address(std::string_view text) {
  // Copied so that inet_pton gets a NUL-terminated string.
  std::string address(text);
  in6_addr buffer;
  return inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' closes the literal, and anything after it must be an optional port.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return Fail("invalid port after host");
    std::string_view inside = host.substr(0, close);
    size_t zone = inside.find("%25");
    // The address is the text between '[' and either the zone's "%25" or the end. For
    // "[fe80::1%25eth0]:8080" it is "fe80::1".
    if (!IsIPv6Address(inside.substr(1, zone == std::string_view::npos ? zone : zone - 1))) {
      return Fail("invalid IPv6 address in host");
    }
    if (zone != std::string_view::npos) {
      // Decoded in three pieces with their own rules: "[fe80::1" as host, "%25eth0" as zone
      // (giving "%eth0") and "]:8080" as host. The result is "[fe80::1%eth0]:8080".
      std::string decoded = TRY(Unescape(host.substr(0, zone), Mode::kHost));
      decoded += TRY(Unescape(host.substr(zone, close - zone), Mode::kZone));
      decoded += TRY(Unescape(host.substr(close), Mode::kHost));
      return decoded;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The text after the last ':' must be a port, so "a:b" fails. The port stays part of the host
    // string.
    if (!ValidOptionalPort(host.substr(colon))) return Fail("invalid port after host");
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, Url& url) {
  // The last '@' ends the userinfo, so a user name may itself contain '@'.
  size_t at = authority.rfind('@');
  url.host = TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();

  std::string_view info = authority.substr(0, at);
  if (!ValidUserInfo(info)) return Fail("invalid userinfo");
  UrlUser user;
  // The first ':' splits user from password. Without one there is only a user name, and the
  // password stays unset.
  size_t colon = info.find(':');
  user.username = TRY(Unescape(info.substr(0, colon), Mode::kUserInfo));
  if (colon != std::string_view::npos) {
    user.password = TRY(Unescape(info.substr(colon + 1), Mode::kUserInfo));
  }
  // user is set whenever an '@' was present, even with an empty userinfo such as "//@h".
  url.user = std::move(user);
  return Ok();
}

Status SetPath(std::string_view written, Url& url) {
  url.path = TRY(Unescape(written, Mode::kPath));
  // raw_path is kept only when the written form is not the canonical escaping. "/a%2Fb" decodes to
  // "/a/b", which escapes back to "/a/b", so "/a%2Fb" is stored raw.
  if (Escape(url.path, Mode::kPath) != written) url.raw_path.assign(written);
  return Ok();
}

Status SetFragment(std::string_view written, Url& url) {
  url.fragment = TRY(Unescape(written, Mode::kFragment));
  if (Escape(url.fragment, Mode::kFragment) != written) url.raw_fragment.assign(written);
  return Ok();
}

// `raw` when it is a valid escaping that decodes to `decoded`, otherwise the
// canonical escaping of `decoded`.
std::string EscapedOrRaw(const std::string& raw, const std::string& decoded, Mode mode) {
  // A raw form is used only while it still decodes to the current decoded value. If the path or
  // fragment is assigned after parsing, the old raw form is ignored.
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    Result<std::string> again = Unescape(raw, mode);
    if (again.has_value() && *again == decoded) return raw;
  }
  return Escape(decoded, mode);
}

}  // namespace

std::string UrlEscape(std::string_view text, UrlPart part) { return Escape(text, ModeOf(part)); }

Result<std::string> UrlUnescape(std::string_view text, UrlPart part) {
  return Unescape(text, ModeOf(part));
}

Result<Url> ParseUrl(std::string_view text) {
  // Checked on the whole text first, so no part can hold a control byte.
  if (HasControlByte(text)) return Fail("invalid control character in URL");
  Url url;

  // The first '#' starts the fragment, and any later '#' belongs to it.
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (hash != std::string_view::npos) TRY(SetFragment(text.substr(hash + 1), url));

  // A lone "*" is taken as the path without further parsing.
  if (rest == "*") {
    url.path = "*";
    return url;
  }
  TRY(SplitScheme(rest, url.scheme, rest));

  // A single trailing '?' with no other '?' marks an empty query that String() writes back.
  // Otherwise the first '?' starts the raw query, which is left undecoded.
  if (!rest.empty() && rest.back() == '?' &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // With a scheme and no leading '/', the rest is opaque: "mailto:a@b" gives opaque "a@b".
      url.opaque.assign(rest);
      return url;
    }
    // "a:b/c" without a scheme would read as scheme "a" when written back.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  // Two slashes start an authority, except in "///x" without a scheme, which stays a path.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    TRY(ParseAuthority(authority.substr(0, slash), url));
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    // "file:/x" has a scheme and a single slash, and omit_host records that no "//" was written.
    url.omit_host = true;
  }
  TRY(SetPath(rest, url));
  return url;
}

std::string Url::EscapedPath() const {
  // A "*" path is written bare, without escaping.
  if (raw_path.empty() && path == "*") return "*";
  return EscapedOrRaw(raw_path, path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  return EscapedOrRaw(raw_fragment, fragment, Mode::kFragment);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string escaped_path = EscapedPath();
    if (!scheme.empty() || !host.empty() || user.has_value()) {
      // The empty authority may be left out only where the path cannot be
      // mistaken for one.
      bool omit = omit_host && host.empty() && !user.has_value() && !escaped_path.starts_with("//");
      // Writes "//" unless it is omitted, and only when a host, path or user exists, so "http:"
      // alone stays "http:".
      if (!omit && (!host.empty() || !path.empty() || user.has_value())) out += "//";
      if (user.has_value()) {
        out += Escape(user->username, Mode::kUserInfo);
        if (user->password.has_value()) {
          out += ':';
          out += Escape(*user->password, Mode::kUserInfo);
        }
        out += '@';
      }
      // The host is escaped with host rules. Its sub-delimiters, ':' and brackets stay as written,
      // and a zone's '%' becomes "%25" again.
      out += Escape(host, Mode::kHost);
    }
    // A relative path after a host gets a '/', so host "h" and path "p" give "//h/p".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    // "./" keeps a first segment with ':' from reading as a scheme.
    if (out.empty() &&
        escaped_path.substr(0, escaped_path.find('/')).find(':') != std::string::npos) {
      // With no scheme or authority, path "a:b" becomes "./a:b".
      out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    // The query is written as stored, without escaping.
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  ForEachQueryPiece(raw_query, [&](std::string_view raw_key, std::string_view raw_value) {
    if (raw_key.find(';') != std::string_view::npos ||
        raw_value.find(';') != std::string_view::npos) {
      // A piece with ';' in its key or value is dropped whole.
      return;
    }
    Result<std::string> key = Unescape(raw_key, Mode::kQueryComponent);
    Result<std::string> value = Unescape(raw_value, Mode::kQueryComponent);
    // A piece with a bad escape is skipped, and the rest of the query is still read.
    if (!key.has_value() || !value.has_value()) return;
    // Repeated keys collect their values in the order they are read.
    values[std::move(*key)].push_back(std::move(*value));
  });
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = Escape(key, Mode::kQueryComponent);
    for (const std::string& value : list) {
      // '&' goes before every pair but the first, and a key with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += Escape(value, Mode::kQueryComponent);
    }
  }
  return out;
}

}  // namespace kelto
