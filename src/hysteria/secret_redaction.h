// File: hysteria/secret_redaction.h
//
// What counts as a secret in Hysteria2's configuration and in log text, how
// a URL is written without its secrets, and how free text (log lines, the
// comments of the configuration) is masked. Shared by the sanitized
// configuration export and the log masking.
//
//   isSecretKey("X-Auth-Token")                          // true
//   sanitizeURLValue("https://u:p@h/x?token=1&a=2")
//     // "https://%3Credacted%3E@h/x?a=2&token=%3Credacted%3E"
//   redactSecretsInText(R"(req={"password":"x y"} via socks5://bob:pa ss@h)")
//     // R"(req={"password": "<redacted>"} via socks5://%3Credacted%3E@h)"
//
// Thread-safe: the patterns are compiled once and only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// What a secret value is replaced by.
inline constexpr std::string_view kRedactedMarker = "<redacted>";

// True when the lower-cased key contains one of the secret fragments
// ("password", "token", "apikey", "cookie", ...).
bool isSecretKey(std::string_view key);

// A URL without its secrets.
//
// Text that parses as an absolute URL: the user information becomes the
// user name "<redacted>" without password, every query value of a secret
// key becomes "<redacted>" (the query is then written again in its standard
// form, keys sorted, and pairs that form cannot read are left out; an
// unreadable pair whose text looks secret, such as "token=x;y=1", is reason
// enough for that), and the URL is written back, trimmed, in its standard
// form. The fragment is kept.
//
// Text that starts (outer white space aside) with a scheme and "://" but
// does not parse ("http://admin:s3cr%t@h/", "socks5://bob:pa ss@h") is
// masked as text: everything between "://" and the last "@" becomes
// "%3Credacted%3E", and so does the value of every "&"- or ";"-separated
// query pair after it whose key, as written or decoded, is secret. When
// that makes it parse, it is written as above; otherwise the masked text
// comes back trimmed, or the text unchanged when nothing was masked.
//
// Any other text (no scheme, no "//" after it, not a URL at all) comes back
// unchanged and untrimmed.
std::string sanitizeURLValue(std::string_view text);

// `text` with its URLs and credential assignments masked; empty text comes
// back unchanged. No match reaches across a line break ("\n" or "\r"), so
// each line is masked as if it stood alone. Two passes, in this order:
//  1. URLs: a scheme (a letter, then letters, digits, "+", "." or "-") and
//     "://", then everything up to white space, a quote, "<", ">", a
//     backtick or a backslash before one of those, goes through
//     sanitizeURLValue, its trailing punctuation (splitTrailingPunctuation)
//     kept outside. User information with blanks in it is taken whole: when
//     the text after "://" holds a ":" before its first blank, the URL runs
//     on over blanks to the last "@" before a "/", "?", "#", quote, "<",
//     ">", backtick or line end.
//  2. Assignments: a name (letters, digits, "_" and "-") containing one of
//     isSecretKey's fragments in any letter case, an optional closing quote
//     of that name (", ' or \"), blanks, "=" or ":", blanks, then a value:
//     - a quoted string, "..." or '...' with backslash escapes, or \"...\"
//       (a string inside a JSON string; \\ and \\\" inside it belong to the
//       value), up to its closing quote or the end of the line: the text
//       inside the quotes becomes "<redacted>", the quotes stay;
//     - otherwise a run of characters other than white space, "&", ",",
//       ";", quotes, "<", ">", backticks and a backslash before one of
//       those: it becomes "<redacted>", its trailing punctuation kept.
//     An authorization scheme before the value ("Bearer x", "Basic x",
//     "Digest x") is masked with it. The name and its closing quote stay;
//     the separator becomes ": " when it was a colon (and an unquoted value
//     holds no "="), "=" otherwise. Values that already are "<redacted>"
//     or its percent-encoded form, and empty quoted strings, stay as they
//     are.
// Runs in time linear in the length of the text.
std::string redactSecretsInText(std::string_view text);

struct TrailingPunctuation {
  std::string_view rest;  // the text without its tail
  std::string_view tail;  // the trailing run of ".,;:)]}!?" characters
};

// Splits the trailing run of the characters .,;:)]}!? off `text`.
TrailingPunctuation splitTrailingPunctuation(std::string_view text);

}  // namespace kelto
