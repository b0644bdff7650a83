// File: hysteria/secret_redaction.h
//
// What counts as a secret in Hysteria2's configuration and in log text, and
// how a URL is written without its secrets. Shared by the sanitized
// configuration export and the log masking.
//
//   isSecretKey("X-Auth-Token")                          // true
//   sanitizeURLValue("https://u:p@h/x?token=1&a=2")
//     // "https://%3Credacted%3E@h/x?a=2&token=%3Credacted%3E"
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// What a secret value is replaced by.
inline constexpr std::string_view kRedactedMarker = "<redacted>";

// True when the lower-cased key contains one of the secret fragments
// ("password", "token", "apikey", "cookie", ...).
bool isSecretKey(std::string_view key);

// A URL without its secrets: text that is no absolute URL (no scheme, or not
// a URL at all) comes back unchanged and untrimmed; otherwise the user
// information becomes the user name "<redacted>" without password, every
// query value of a secret key becomes "<redacted>" (the query is then written
// again in its standard form, keys sorted, and pairs that form cannot read
// are left out; an unreadable pair whose text looks secret, such as
// "token=x;y=1", is reason enough for that), and the URL is written back in
// its standard form. The fragment is kept.
std::string sanitizeURLValue(std::string_view text);

}  // namespace kelto
