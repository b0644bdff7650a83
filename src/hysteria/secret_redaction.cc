#include "hysteria/secret_redaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include "util/strings.h"
#include "util/url.h"

namespace kelto {

namespace {

// Matched as substrings of the lower-cased key, so "X-Auth-Token",
// "clientSecretFile" and "db_password2" are all secret.
constexpr std::array<std::string_view, 18> kSecretKeyFragments = {
    "password",  "passwd",     "passphrase",    "secret",      "token",     "credential",
    "apikey",    "api_key",    "privatekey",    "private_key", "accesskey", "access_key",
    "secretkey", "secret_key", "authorization", "cookie",      "bearer",    "signature",
};

// True when a non-empty "&"-separated pair of `raw_query` is one that the
// query form skips and its text contains a secret fragment.
bool HasUnreadableSecretPair(std::string_view raw_query) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (!pair.empty() && ParseQuery(pair).empty() && isSecretKey(pair)) return true;
  }
  return false;
}

}  // namespace

bool isSecretKey(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::any_of(kSecretKeyFragments.begin(), kSecretKeyFragments.end(),
                     [&](std::string_view fragment) {
                       return lower.find(fragment) != std::string::npos;
                     });
}

std::string sanitizeURLValue(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::string(text);
  Result<Url> parsed = ParseUrl(trimmed);
  if (!parsed.has_value() || parsed->scheme.empty()) return std::string(text);
  Url& url = *parsed;

  if (url.user.has_value()) {
    url.user = UrlUser{.username = std::string(kRedactedMarker), .password = std::nullopt};
  }

  QueryValues query = ParseQuery(url.raw_query);
  bool replaced = false;
  for (auto& [key, values] : query) {
    if (!isSecretKey(key)) continue;
    values.assign(1, std::string(kRedactedMarker));
    replaced = true;
  }
  // The query form skips pairs it cannot read ("token=x;y=1", a bad
  // escape). Left in an untouched query such a pair would show its secret,
  // so one that looks secret makes the query re-encoded without it.
  if (!replaced) replaced = HasUnreadableSecretPair(url.raw_query);
  // An untouched query keeps its own order and escaping.
  if (replaced) url.raw_query = EncodeQuery(query);

  return url.String();
}

}  // namespace kelto
