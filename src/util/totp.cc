/*
 * Computes HOTP and TOTP codes with OpenSSL's HMAC-SHA1 and converts keys to and from base32 text.
 * TotpStepAt turns a time into a step, TotpCode passes that step as the counter to HotpCode, and
 * MatchTotpStep checks a typed code against the neighbouring steps. The base32 encoder and decoder
 * share one alphabet and the same bit-buffer scheme. No state is kept between calls.
 */
#include "util/totp.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace kelto {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

int64_t TotpStepAt(int64_t unix_seconds) {
  int64_t step = unix_seconds / kTotpStepSeconds;
  // Floor division: -1 s gives step -1, and 29 s gives step 0.
  if (unix_seconds % kTotpStepSeconds < 0) --step;
  return step;
}

std::string HotpCode(const Bytes& key, uint64_t counter, int digits) {
  if (digits < 1 || digits > 9) return std::string();
  std::array<unsigned char, 8> message{};
  // Writes the counter big-endian, so counter 1 becomes 00 00 00 00 00 00 00 01.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  // An empty key is passed as a non-null one-byte buffer with length 0, so OpenSSL always gets a
  // valid pointer.
  static const unsigned char kNoKey[1] = {0};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha1(), key.empty() ? kNoKey : key.data(), static_cast<int>(key.size()),
           message.data(), message.size(), digest, &digest_length) == nullptr ||
      digest_length != 20) {
    // Only an allocation failure inside OpenSSL gets here; an empty code
    // matches nothing.
    ERR_clear_error();
    return std::string();
  }
  // Dynamic truncation: the offset is the low four bits of the last byte, 0 to 15. So offset+3 is
  // at most 18 and stays inside the 20-byte digest.
  const unsigned offset = digest[19] & 0x0F;
  // Masking the top bit of the first byte gives a 31-bit value.
  const uint32_t binary = (static_cast<uint32_t>(digest[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                          (static_cast<uint32_t>(digest[offset + 2]) << 8) |
                          static_cast<uint32_t>(digest[offset + 3]);
  uint32_t modulus = 1;
  // At nine digits the modulus is 1000000000, which still fits in uint32_t.
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Left-pads with zeros: a remainder of 7082 with 6 digits becomes "007082".
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::optional<int64_t> MatchTotpStep(const Bytes& key, std::string_view code, int64_t step) {
  if (code.size() != static_cast<size_t>(kTotpDigits)) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Every candidate is computed and compared, so the time taken does not
  // tell which step matched.
  std::optional<int64_t> matched;
  for (int64_t candidate : {step - 1, step, step + 1}) {
    // Negative steps have no code, so at step 0 only steps 0 and 1 are checked.
    if (candidate < 0) continue;
    // The first match in the order step-1, step, step+1 is kept, and the loop goes on after it.
    if (ConstantTimeEquals(TotpCode(key, candidate), code) && !matched) matched = candidate;
  }
  return matched;
}

std::string EncodeBase32(const Bytes& bytes) {
  std::string text;
  // Every 5 bits give one character, rounded up, so 20 key bytes give 32 characters.
  text.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    // Older bits shift out of the top of the buffer, and the mask reads only the bits not yet
    // emitted.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      text.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right, so the single byte 0xFF gives "74".
  if (bits > 0) text.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1F]);
  return text;
}

std::optional<Bytes> DecodeBase32(std::string_view text) {
  Bytes bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == '-') continue;
    const int value = Base32Value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bytes.push_back(static_cast<uint8_t>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  // At most 7 bits remain here, and they must be the zero padding an encoder adds. So "74" decodes
  // to 0xFF, but "75" is rejected.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace kelto
