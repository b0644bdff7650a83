// File: util/credential.h
//
// Text rules for administrator usernames and passwords and for peer names.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace kelto {

inline constexpr int kCredentialMinLength = 6;
inline constexpr int kCredentialMaxLength = 32;
inline constexpr int kAdminPasswordMinLength = 6;
inline constexpr int kAdminPasswordMaxLength = 64;
inline constexpr int kAdminPasswordMaxBytes = 72;
inline constexpr std::string_view kCredentialCharset = "a-z A-Z 0-9 !@#$%^&*()_+,-./:;<=";
inline constexpr std::string_view kPeerNameCharset = "a-z A-Z 0-9 !@#$%^&*()_+-=";

// Trimmed text of 6 to 32 characters, each an ASCII letter, a digit or one
// of !@#$%^&*()_+,-./:;<=
bool IsValidAdminUsername(std::string_view text);

// Valid UTF-8 without U+0000, U+FDD0..U+FDEF, U+FEFF and code points whose
// low 16 bits are FFFE or FFFF.
bool IsEnvTransportableText(std::string_view text);

// IsEnvTransportableText, 6 to 64 code points, at most 72 bytes, no code
// point below U+0020 nor in U+007F..U+009F. Not trimmed.
bool IsValidAdminPassword(std::string_view text);

// Trimmed text of 6 to 32 characters from a-z A-Z 0-9 !@#$%^&*()_+-=
bool IsValidPeerName(std::string_view text);

}  // namespace kelto
