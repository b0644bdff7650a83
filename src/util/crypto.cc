#include "util/crypto.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <system_error>

#include "util/credential.h"
#include "util/strings.h"

namespace kelto {
namespace {

constexpr int kBcryptCost = 10;
constexpr size_t kBcryptSaltBytes = 16;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kSealedPrefix = "v1:";
constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The largest multiple of the alphabet size that fits in a byte; bytes at or
// above it are discarded so that every character is equally likely.
constexpr unsigned kRandomByteLimit = 4 * 62;
static_assert(kRandomAlphabet.size() == 62);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The text of the oldest queued OpenSSL error, or `fallback` when the queue
// is empty. Clears the queue so that later calls start clean.
std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return buffer;
}

Status FillRandom(uint8_t* out, size_t length) {
  if (length > INT_MAX) return Fail(std::string("random source: request too large"));
  if (RAND_bytes(out, static_cast<int>(length)) != 1) {
    return Fail("random source: " + OpenSslError("read failed"));
  }
  return Ok();
}

Result<const EVP_CIPHER*> GcmCipherForKey(const Bytes& key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Base64Error(size_t position) {
  return Error(fmt::format("illegal base64 data at input byte {}", position));
}

bool HasBcryptPrefix(std::string_view hash) {
  return hash.size() >= 4 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// Runs bcrypt over `password` with `setting` (a salt or a whole hash).
// Returns the hash text, or nullopt when bcrypt refuses the setting.
std::optional<std::string> RunBcrypt(const std::string& password, const char* setting) {
  // crypt_data is tens of kilobytes: too large for a request thread's stack.
  // Value-initialised, i.e. zeroed, as crypt_r requires on first use.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), setting, data.get());
  std::optional<std::string> result;
  // On failure crypt_r answers null or a token starting with '*'.
  if (hashed != nullptr && hashed[0] == '$') result.emplace(hashed);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (!IsValidAdminPassword(password)) return Fail(kAdminPasswordRejected);

  uint8_t salt_bytes[kBcryptSaltBytes];
  TRY(FillRandom(salt_bytes, sizeof(salt_bytes)));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt_bytes),
                       sizeof(salt_bytes), setting, sizeof(setting)) == nullptr) {
    return Fail("bcrypt: cannot make a salt: " + std::generic_category().message(errno));
  }

  std::string password_text(password);
  std::optional<std::string> hash = RunBcrypt(password_text, setting);
  const int bcrypt_errno = errno;
  OPENSSL_cleanse(password_text.data(), password_text.size());
  if (!hash.has_value()) {
    return Fail("bcrypt: hashing failed: " + std::generic_category().message(bcrypt_errno));
  }
  return std::move(*hash);
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (!HasBcryptPrefix(hash)) return false;
  // bcrypt reads the password as a C string; a NUL inside would cut it short
  // and let a longer, different password match.
  if (password.find('\0') != std::string_view::npos) return false;

  std::string password_text(password);
  std::string hash_text(hash);
  std::optional<std::string> computed = RunBcrypt(password_text, hash_text.c_str());
  OPENSSL_cleanse(password_text.data(), password_text.size());
  return computed.has_value() && ConstantTimeEquals(*computed, hash);
}

std::string HmacSHA256Hex(std::string_view message, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // HMAC() is given real pointers even for empty inputs: a null key pointer
  // means something else to OpenSSL than an empty key.
  static const unsigned char kNoKey[1] = {0};
  const unsigned char* key_bytes =
      key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* message_bytes =
      message.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), message_bytes, message.size(),
           digest, &digest_length) == nullptr) {
    // Only an allocation failure inside OpenSSL gets here; an empty digest
    // can never match a stored one.
    ERR_clear_error();
    return std::string();
  }
  return EncodeHex(std::span<const uint8_t>(digest, digest_length));
}

std::string EncodeHex(std::span<const uint8_t> bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

std::string EncodeBase64(const Bytes& bytes) {
  if (bytes.empty()) return std::string();
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string EncodeBase64Url(const Bytes& bytes) {
  std::string text = EncodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<Bytes> DecodeBase64(std::string_view text) {
  // EVP_DecodeBlock forgives blanks around the text and never checks where
  // "=" stands, so the text is checked here first.
  const size_t size = text.size();
  size_t padding = 0;
  for (size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (c == '=') {
      // "=" may only fill the last one or two places of the last group.
      size_t group_end = (i / 4 + 1) * 4;
      bool in_last_group = group_end == size;
      size_t place = i % 4;
      bool fits = in_last_group && (place == 3 || (place == 2 && text[size - 1] == '='));
      if (!fits) return Fail(Base64Error(i));
      padding = group_end - i;
      break;
    }
    if (Base64Value(c) < 0) return Fail(Base64Error(i));
  }
  if (size % 4 != 0) return Fail(Base64Error(size - size % 4));
  if (size == 0) return Bytes();

  // The last character before the padding must not carry bits beyond the
  // decoded bytes; otherwise two texts would open to the same bytes.
  if (padding > 0) {
    size_t last = size - padding - 1;
    int value = Base64Value(text[last]);
    int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((value & unused_mask) != 0) return Fail(Base64Error(last));
  }

  if (size > INT_MAX) return Fail(Base64Error(0));
  Bytes bytes(size / 4 * 3);
  int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(size));
  if (decoded < 0 || static_cast<size_t>(decoded) != bytes.size()) {
    ERR_clear_error();
    return Fail(Base64Error(0));
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  bytes.resize(bytes.size() - padding);
  return bytes;
}

Result<Bytes> DecodeBase64Key(std::string_view text, size_t expected_length) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(kEmptyKey);
  Bytes key = TRY(DecodeBase64(trimmed));
  if (key.size() != expected_length) {
    return Fail(
        fmt::format("invalid key length: expected {}, got {}", expected_length, key.size()));
  }
  return key;
}

Result<std::string> EncryptAESGCM(std::string_view plaintext, const Bytes& key) {
  const EVP_CIPHER* cipher = TRY(GcmCipherForKey(key));
  if (plaintext.size() > INT_MAX - kNonceBytes - kTagBytes) {
    return Fail(std::string("plaintext too long"));
  }

  Bytes sealed(kNonceBytes + plaintext.size() + kTagBytes);
  uint8_t* nonce = sealed.data();
  uint8_t* body = nonce + kNonceBytes;
  uint8_t* tag = body + plaintext.size();
  TRY(FillRandom(nonce, kNonceBytes));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return Fail("aes-gcm: " + OpenSslError("out of memory"));
  int length = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &length,
                           reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1 &&
         static_cast<size_t>(length) == plaintext.size();
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &length) == 1 && length == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!ok) return Fail("aes-gcm: " + OpenSslError("sealing failed"));

  return std::string(kSealedPrefix) + EncodeBase64(sealed);
}

Result<std::string> DecryptAESGCM(std::string_view sealed, const Bytes& key) {
  if (!sealed.starts_with(kSealedPrefix)) return Fail(kUnsupportedCiphertextVersion);
  Bytes raw = TRY(DecodeBase64(sealed.substr(kSealedPrefix.size())));
  const EVP_CIPHER* cipher = TRY(GcmCipherForKey(key));
  if (raw.size() < kNonceBytes) return Fail(kInvalidCiphertext);
  // A remainder shorter than the tag cannot be authentic.
  if (raw.size() < kNonceBytes + kTagBytes) return Fail(kMessageAuthenticationFailed);
  if (raw.size() > INT_MAX) return Fail(kMessageAuthenticationFailed);

  const uint8_t* nonce = raw.data();
  const uint8_t* body = nonce + kNonceBytes;
  const size_t body_size = raw.size() - kNonceBytes - kTagBytes;
  const uint8_t* tag = body + body_size;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return Fail("aes-gcm: " + OpenSslError("out of memory"));
  bool ok = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
  if (!ok) return Fail("aes-gcm: " + OpenSslError("opening failed"));

  std::string plaintext(body_size, '\0');
  int length = 0;
  if (body_size > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                           body, static_cast<int>(body_size)) == 1 &&
         static_cast<size_t>(length) == body_size;
  }
  // The tag is only checked by the final step; until it passes, the bytes
  // above are not to be trusted or returned.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                           const_cast<uint8_t*>(tag)) == 1 &&
       EVP_DecryptFinal_ex(
           ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + body_size, &length) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Fail(kMessageAuthenticationFailed);
  }
  return plaintext;
}

Result<std::string> RandomString(int length) {
  if (length < 1) return Fail(kRandomLengthNotPositive);
  const size_t wanted = static_cast<size_t>(length);
  std::string result;
  result.reserve(wanted);
  Bytes pass(wanted);
  while (result.size() < wanted) {
    TRY(FillRandom(pass.data(), pass.size()));
    for (uint8_t byte : pass) {
      if (byte >= kRandomByteLimit) continue;
      result.push_back(kRandomAlphabet[byte % kRandomAlphabet.size()]);
      if (result.size() == wanted) break;
    }
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return result;
}

Result<Bytes> RandomBytes(size_t length) {
  Bytes bytes(length);
  TRY(FillRandom(bytes.data(), bytes.size()));
  return bytes;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelto
