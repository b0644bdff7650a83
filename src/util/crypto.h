// File: util/crypto.h
//
// Stateless primitives for passwords and secrets: bcrypt hashing ($2a$, cost
// 10), HMAC-SHA256 digests in hex, AES-GCM sealing in the "v1:" text form,
// Base64 key decoding and random strings from the 62-character alphabet.
// Every random draw comes from the system's cryptographic source.
//
// Thread-safe: all functions may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto {

using Bytes = std::vector<uint8_t>;

// Fixed errors of this file.
inline constexpr FixedError kAdminPasswordRejected{
    "пароль администратора не удовлетворяет контракту: от 6 до 64 символов, не более 72 байт "
    "в UTF-8, без управляющих символов и U+FEFF"};
inline constexpr FixedError kEmptyKey{"empty key"};
inline constexpr FixedError kUnsupportedCiphertextVersion{"unsupported ciphertext version"};
inline constexpr FixedError kInvalidCiphertext{"invalid ciphertext"};
// The cipher's own error for a wrong key, an altered or a truncated text.
inline constexpr FixedError kMessageAuthenticationFailed{"cipher: message authentication failed"};
inline constexpr FixedError kRandomLengthNotPositive{"random string length must be positive"};

// bcrypt hash ("$2a$10$…", 60 characters) of a password that passes
// IsValidAdminPassword, used exactly as given (no trimming). Errors:
// kAdminPasswordRejected, a failure of the random source or of bcrypt.
Result<std::string> HashPassword(std::string_view password);

// True when `hash` is a "$2a$", "$2b$" or "$2y$" bcrypt hash of `password`.
// Any other hash, a malformed one, or a password holding a NUL byte (which
// bcrypt cannot take) answers false.
bool VerifyPassword(std::string_view password, std::string_view hash);

// HMAC-SHA256 of `message` keyed with the bytes of `key`, as 64 lower-case
// hex characters.
std::string HmacSHA256Hex(std::string_view message, std::string_view key);

// Lower-case hex of `bytes`, two characters a byte.
std::string EncodeHex(std::span<const uint8_t> bytes);

// Standard padded Base64 of `bytes`.
std::string EncodeBase64(const Bytes& bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding.
std::string EncodeBase64Url(const Bytes& bytes);
// Decodes standard padded Base64; fails on any other text, including blanks
// or line breaks inside, missing or misplaced "=" and non-zero bits in the
// unused tail of the last character, so every text has one decoding.
Result<Bytes> DecodeBase64(std::string_view text);

// Trimmed standard Base64 that must decode to exactly `expected_length`
// bytes. Errors: kEmptyKey, the decoder's error,
// "invalid key length: expected %d, got %d".
Result<Bytes> DecodeBase64Key(std::string_view text, size_t expected_length);

// "v1:" + Base64(nonce(12) || ciphertext || tag(16)), no associated data.
// AES-128/192/256-GCM by the key length (16, 24 or 32 bytes). Errors:
// "crypto/aes: invalid key size N", a failure of the random source.
Result<std::string> EncryptAESGCM(std::string_view plaintext, const Bytes& key);

// Opens a sealed text. Errors: kUnsupportedCiphertextVersion, the Base64
// error, the key-size error, kInvalidCiphertext (fewer bytes than a nonce),
// kMessageAuthenticationFailed (wrong key, altered or truncated text).
Result<std::string> DecryptAESGCM(std::string_view sealed, const Bytes& key);

// `length` characters drawn uniformly from a-z A-Z 0-9. Errors:
// kRandomLengthNotPositive, a failure of the random source.
Result<std::string> RandomString(int length);

// `length` bytes from the system's cryptographic source. Errors: a failure of
// the random source.
Result<Bytes> RandomBytes(size_t length);

// Constant-time comparison of two texts; different lengths never match.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kelto
