// File: service/log_text.h
//
// Masking of log text before it leaves the system: URLs lose their user
// information and secret query values, and credential assignments
// ("token=...", "password: ...") lose their values.
//
//   SanitizeLogText("login password=hunter2; from https://u:p@h/")
//     // "login password=<redacted>; from https://%3Credacted%3E@h/"
//
// Thread-safe: the patterns are compiled once and only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace kelto::service {

// `text` with its URLs and credential assignments masked; empty text comes
// back unchanged. Two passes, in this order:
//  1. every URL (a scheme of a letter then letters, digits, "+", "." or "-",
//     then "://" and everything up to white space, a quote, "<", ">" or a
//     backtick) goes through the URL redaction of hysteria/secret_redaction.h,
//     trailing punctuation kept outside of it;
//  2. every assignment whose name (letters, digits, "_" and "-") contains one
//     of access_token, token, secret, password, passwd, passphrase,
//     credential, api_key / apikey, authorization or signature, in any letter
//     case, followed by "=" or ":" and a value, has its value replaced by
//     "<redacted>" (trailing punctuation kept); the separator becomes ": "
//     when the assignment used a colon and no equals sign, "=" otherwise.
//     An authorization scheme before the value ("Bearer x", "Basic x",
//     "Digest x") is masked with it. Values that already are "<redacted>" or
//     its percent-encoded form stay.
// Runs in time linear in the length of the text.
std::string SanitizeLogText(std::string_view text);

struct TrailingPunctuation {
  std::string_view rest;  // the text without its tail
  std::string_view tail;  // the trailing run of ".,;:)]}!?" characters
};

// Splits the trailing run of the characters .,;:)]}!? off `text`.
TrailingPunctuation splitTrailingPunctuation(std::string_view text);

}  // namespace kelto::service
