// File: util/totp.h
//
// Time-based one-time codes as authenticator apps compute them: HMAC-SHA1
// over the big-endian count of 30-second steps since the Unix epoch,
// dynamic truncation, the last 6 decimal digits. Base32 (the RFC 4648
// alphabet, upper case, no padding) is how apps take the key.
//
//   Bytes key = TRY(RandomBytes(kTotpKeyBytes));
//   std::string shown = EncodeBase32(key);              // "JBSWY3DP..."
//   std::string code = TotpCode(key, TotpStepAt(now));  // "287082"
//
// Thread-safe: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/crypto.h"

namespace kelto {

inline constexpr size_t kTotpKeyBytes = 20;
inline constexpr int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;

// The step a time in whole seconds since the epoch falls in (rounded down,
// also before the epoch).
int64_t TotpStepAt(int64_t unix_seconds);

// The code of `counter` under `key`: `digits` decimal digits (1 to 9) with
// leading zeros. HMAC-SHA1 only: that is what the apps compute.
std::string HotpCode(const Bytes& key, uint64_t counter, int digits = kTotpDigits);
inline std::string TotpCode(const Bytes& key, int64_t step, int digits = kTotpDigits) {
  return HotpCode(key, static_cast<uint64_t>(step), digits);
}

// The step among step-1, step and step+1 whose code is `code` (compared in
// constant time), or nullopt. `code` must be exactly kTotpDigits digits.
std::optional<int64_t> MatchTotpStep(const Bytes& key, std::string_view code, int64_t step);

// Upper-case RFC 4648 base32 without padding.
std::string EncodeBase32(const Bytes& bytes);
// Reads base32 in either case; blanks, hyphens and "=" padding are skipped. nullopt on
// any other character or on trailing bits that are not zero.
std::optional<Bytes> DecodeBase32(std::string_view text);

}  // namespace kelto
