/*
 * Checks administrator usernames, passwords and peer names against text rules. Usernames and peer
 * names share one trimmed ASCII test that differs only in the allowed symbols; passwords are
 * checked untrimmed, against a byte cap, UTF-8 rules, a code-point count and a control-character
 * filter.
 */
#include "util/credential.h"

#include <string>

#include "util/strings.h"

namespace kelto {
namespace {

bool IsAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when the trimmed `text` holds kCredentialMinLength to
// kCredentialMaxLength characters, each an ASCII letter, a digit or one of
// `symbols`.
bool IsTrimmedWordOf(std::string_view text, std::string_view symbols) {
  std::string trimmed = TrimSpace(text);
  // Only ASCII passes the test below, so bytes and characters agree.
  if (trimmed.size() < static_cast<size_t>(kCredentialMinLength) ||
      trimmed.size() > static_cast<size_t>(kCredentialMaxLength)) {
    return false;
  }
  for (char c : trimmed) {
    if (!IsAsciiAlphanumeric(c) && symbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The last test catches any code point whose low 16 bits are FFFE or FFFF: 0x1FFFF & 0xFFFE gives
// 0xFFFE.
bool IsNoncharacterOrBom(char32_t cp) {
  return cp == 0xFEFF || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// C0 controls, DEL and C1 controls.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool IsValidAdminUsername(std::string_view text) {
  return IsTrimmedWordOf(text, "!@#$%^&*()_+,-./:;<=");
}

bool IsEnvTransportableText(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  for (char32_t cp : DecodeUtf8(text)) {
    if (cp == 0 || IsNoncharacterOrBom(cp)) return false;
  }
  return true;
}

// The byte cap comes first: 64 two-byte Cyrillic letters are 128 bytes and fail here, though their
// 64 code points would pass.
bool IsValidAdminPassword(std::string_view text) {
  if (text.size() > static_cast<size_t>(kAdminPasswordMaxBytes)) return false;
  if (!IsEnvTransportableText(text)) return false;
  size_t count = CountCodePoints(text);
  if (count < static_cast<size_t>(kAdminPasswordMinLength) ||
      count > static_cast<size_t>(kAdminPasswordMaxLength)) {
    return false;
  }
  for (char32_t cp : DecodeUtf8(text)) {
    if (IsControl(cp)) return false;
  }
  return true;
}

// Unlike usernames, peer names allow none of ,./:;<
bool IsValidPeerName(std::string_view text) { return IsTrimmedWordOf(text, "!@#$%^&*()_+-="); }

}  // namespace kelto
