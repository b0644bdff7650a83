// The URL redaction on arbitrary bytes. Besides not crashing:
// - text that is neither an absolute URL nor starts with "scheme://" comes
//   back exactly as it went in;
// - for an absolute URL, and for a "scheme://" text that masking made
//   readable, the result (outer white space aside) is again an absolute URL
//   whose user information is the bare marker and whose query has no secret
//   key with any other value, nor an unreadable pair that looks secret;
// - for a "scheme://" text that stays unreadable, the result is the trimmed
//   text with everything between "://" and the last "@" (if any) masked,
//   and every query pair after it with a secret key masked;
// - redacting the result once more gives that same trimmed text, so the
//   written form is a fixed point;
// - a secret planted in the user information or in a secret query value of
//   a URL around the input never comes out.
// Inputs starting with a byte below 0x20 plant a secret: the byte picks
// the form, the rest is the text around it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hysteria/secret_redaction.h"
#include "util/strings.h"
#include "util/url.h"

namespace {

using kelto::isSecretKey;
using kelto::kRedactedMarker;
using kelto::ParseQuery;
using kelto::ParseUrl;
using kelto::QueryValues;
using kelto::Result;
using kelto::sanitizeURLValue;
using kelto::TrimSpace;
using kelto::Url;
using kelto::UrlPart;
using kelto::UrlUnescape;

constexpr std::string_view kEncodedMarker = "%3Credacted%3E";

[[noreturn]] void Fault(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "url_redaction_fuzz: %s\n  input:  %.*s\n  output: %.*s\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(output.size()),
               output.data());
  std::abort();
}

bool IsAbsoluteUrl(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return false;
  Result<Url> url = ParseUrl(trimmed);
  return url.has_value() && !url->scheme.empty();
}

// The length of "scheme://" at the start of `text`, 0 without one; written
// here without the code under test.
size_t SchemeAndSlashes(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return 0;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return colon + 3;
}

// The secrets that the query of `url` still shows, if any.
bool QueryShowsSecret(const Url& url) {
  const QueryValues query = ParseQuery(url.raw_query);
  for (const auto& [key, values] : query) {
    if (isSecretKey(key) && values != std::vector<std::string>{std::string(kRedactedMarker)}) {
      return true;
    }
  }
  std::string_view rest = url.raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!pair.empty() && ParseQuery(pair).empty() && isSecretKey(pair)) return true;
  }
  return false;
}

// The checks on a result that reads as an absolute URL.
void CheckReadable(std::string_view input, std::string_view output) {
  const std::string trimmed = TrimSpace(output);
  Result<Url> url = ParseUrl(trimmed);
  if (!url.has_value() || url->scheme.empty()) {
    Fault("the redacted URL does not read back as an absolute URL", input, output);
  }
  if (url->user.has_value() &&
      (url->user->username != kRedactedMarker || url->user->password.has_value())) {
    Fault("user information survived", input, output);
  }
  if (QueryShowsSecret(*url)) Fault("a secret query value survived", input, output);
}

// The checks on a result that is masked text: `output` is the trimmed text
// of a "scheme://" URL that does not read.
void CheckMaskedText(std::string_view input, std::string_view output) {
  const size_t authority = SchemeAndSlashes(output);
  if (authority == 0 || SchemeAndSlashes(TrimSpace(input)) != authority ||
      output.substr(0, authority) != std::string_view(TrimSpace(input)).substr(0, authority)) {
    Fault("the scheme of an unreadable URL changed", input, output);
  }
  size_t at = output.rfind('@');
  size_t query_from = authority;
  if (at != std::string_view::npos && at >= authority) {
    std::string_view user = output.substr(authority, at - authority);
    if (!user.empty() && user != kEncodedMarker) Fault("user information survived", input, output);
    query_from = at;
  }
  size_t question = output.find('?', query_from);
  if (question == std::string_view::npos) return;
  std::string_view query = output.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    size_t next = query.find_first_of("&;");
    std::string_view pair = query.substr(0, next);
    size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size()) {
      std::string_view key = pair.substr(0, equals);
      Result<std::string> decoded = UrlUnescape(key, UrlPart::kQueryComponent);
      bool secret = isSecretKey(key) || (decoded.has_value() && isSecretKey(*decoded));
      if (secret && pair.substr(equals + 1) != kEncodedMarker) {
        Fault("a secret query value survived", input, output);
      }
    }
    if (next == std::string_view::npos) break;
    query.remove_prefix(next + 1);
  }
}

// What the text around a planted secret may hold: no 'Q', so that the
// secret's "Q7" can come from nowhere else, and no '%', whose escapes could
// decode to one.
std::string Around(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == 'Q') c = 'q';
    if (c == '%') c = '_';
  }
  return out;
}

void CheckPlanted(std::string_view input) {
  const std::string secret = "Q7se.cr!et-Z9";
  const std::string rest = Around(input.substr(1));
  std::string url;
  switch (static_cast<unsigned char>(input[0]) % 5) {
    case 0: url = "http://user:" + secret + "@" + rest; break;
    case 1: url = "socks5://" + secret + "%zz@" + rest; break;
    case 2: url = "https://bob:pa ss " + secret + "@" + rest; break;
    case 3: url = "https://host.example/p?x=1&access_token=" + secret + "&" + rest; break;
    default: url = "https://h:port/p?secret=" + secret + ";" + rest; break;
  }
  const std::string out = sanitizeURLValue(url);
  if (out.find(secret) != std::string::npos || out.find("Q7") != std::string::npos) {
    Fault("the planted secret survived", url, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = sanitizeURLValue(input);

  if (IsAbsoluteUrl(input)) {
    CheckReadable(input, once);
  } else if (SchemeAndSlashes(TrimSpace(input)) == 0) {
    if (once != input) Fault("text that is no URL was changed", input, once);
  } else if (once != input) {
    if (IsAbsoluteUrl(once)) {
      CheckReadable(input, once);
    } else {
      if (once != TrimSpace(once)) Fault("masked text was not trimmed", input, once);
      CheckMaskedText(input, once);
    }
  } else {
    // Unchanged: nothing to mask in it.
    CheckMaskedText(input, TrimSpace(input));
  }

  // A changed text comes back trimmed, and stays as it is.
  const std::string expected = once == input ? once : TrimSpace(once);
  const std::string twice = sanitizeURLValue(once);
  if (twice != expected) Fault("redacting twice gave another text", input, twice);

  if (!input.empty() && static_cast<unsigned char>(input[0]) < 0x20) CheckPlanted(input);
  return 0;
}
