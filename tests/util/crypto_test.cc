/*
 * Tests the crypto helpers: bcrypt hashing and checking, HMAC-SHA256 hex digests, strict Base64
 * and key decoding, AES-GCM sealing in the "v1:" text layout, random alphanumeric strings and
 * whole-text comparison. HashPassword applies the admin password rule from util/credential.h
 * before hashing, so its rejections reuse that rule's limits. Failures come back as Result values
 * and are matched with error().Is against fixed errors, or through ErrorText when the exact
 * message matters. The bcrypt sanity check calls the system crypt_r directly to prove the foreign
 * hashes are genuine.
 */
#include "util/crypto.h"

#include <crypt.h>

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/credential.h"

namespace kelto {
namespace {

// The 62 characters RandomString may emit, also used as replacements when tampering with sealed
// text.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Reads pairs of hex digits into bytes; a trailing odd digit is dropped because the loop needs i +
// 1 < size, and a non-hex pair makes std::stoi throw.
Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Copies characters byte for byte, so NULs and high bytes survive.
Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A key of `length` bytes all equal to `fill`; different fills give different keys of the same
// size.
Bytes Key(size_t length, uint8_t fill) { return Bytes(length, fill); }

// The error text of a failed result, or "ok" when it succeeded.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.has_value() ? "ok" : result.error().message();
}

std::string RepeatText(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text.append(piece);
  return text;
}

// Passwords: the rule is checked before any hashing, the text is hashed
// exactly as given, and only bcrypt hashes of the three accepted markers are
// ever compared.

TEST(HashPassword, RejectsPasswordsOutsideTheRule) {
  // Each row breaks a different clause of the rule; the 64 two-byte characters pass the character
  // count but reach 128 bytes, above the byte cap.
  const std::string kCases[] = {
      "short",                     // 5 characters
      RepeatText("\xC3\xA9", 64),  // 64 characters but 128 bytes
      "secret\tword",              // control character
      "\xEF\xBB\xBF" "secret",     // U+FEFF
      "",
  };
  for (const std::string& password : kCases) {
    SCOPED_TRACE(password);
    Result<std::string> hash = HashPassword(password);
    ASSERT_FALSE(hash.has_value());
    // A rule violation surfaces as the fixed kAdminPasswordRejected error, not as a hashing
    // failure.
    EXPECT_TRUE(hash.error().Is(kAdminPasswordRejected));
  }
}

TEST(HashPassword, RejectionMessageCarriesTheLimits) {
  Result<std::string> hash = HashPassword("abcde");
  ASSERT_FALSE(hash.has_value());
  // The expected message is built from the exported limits, so changing a limit updates both sides
  // together.
  EXPECT_EQ(hash.error().message(),
            fmt::format("пароль администратора не удовлетворяет контракту: от {} до {} символов, "
                        "не более {} байт в UTF-8, без управляющих символов и U+FEFF",
                        kAdminPasswordMinLength, kAdminPasswordMaxLength, kAdminPasswordMaxBytes));
}

TEST(HashPassword, HashesTheTextWithItsBlanks) {
  const std::string password = "  s3cret pass ";
  Result<std::string> hash = HashPassword(password);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  // The 60 characters and the $2a$10$ prefix pin the variant marker and a cost of 10.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;

  // Leading and trailing blanks are part of the password: dropping either side fails.
  EXPECT_TRUE(VerifyPassword(password, *hash));
  EXPECT_FALSE(VerifyPassword("s3cret pass", *hash));
  EXPECT_FALSE(VerifyPassword("  s3cret pass", *hash));
  // A NUL cannot reach bcrypt; a password that only starts with the right
  // one must not match.
  EXPECT_FALSE(VerifyPassword(password + std::string("\0x", 2), *hash));
}

TEST(HashPassword, SaltsEveryHash) {
  Result<std::string> first = HashPassword("same-password");
  Result<std::string> second = HashPassword("same-password");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Each call draws a fresh salt, so the same password yields different hash text.
  EXPECT_NE(*first, *second);
}

// A published bcrypt vector at cost 5; for ASCII passwords the three
// markers compute the same hash.
constexpr std::string_view kVectorPassword = "U*U";
// Everything after the four-character marker; substr(3) below drops the cost field "05$".
constexpr std::string_view kVectorHashBody = "05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

TEST(VerifyPassword, AcceptsTheThreeBcryptMarkers) {
  // The same body under each marker must verify, and a one-character change of the password must
  // not.
  for (std::string_view marker : {"$2a$", "$2b$", "$2y$"}) {
    std::string hash = std::string(marker) + std::string(kVectorHashBody);
    SCOPED_TRACE(hash);
    EXPECT_TRUE(VerifyPassword(kVectorPassword, hash));
    EXPECT_FALSE(VerifyPassword("U*V", hash));
  }
}

TEST(VerifyPassword, RefusesOtherFormatsWithoutError) {
  // Every entry must make VerifyPassword return false rather than fail. The altered bcrypt texts
  // are the vector with its last character dropped, with one added, and with the cost field
  // replaced by 99.
  const std::string kHashes[] = {
      "",
      "$2a",
      "$2a$",
      // The system library would check these, but they are not ours.
      "$2x$" + std::string(kVectorHashBody),
      "$6$saltsalt$jCP90RmSIIja2o9FRs25ASQaR1lMN6uKHmNcHaoNCpAXgV3n5NfAlQdZQcvMVQO1BTCOFF0LzoHFZBt9"
      "E45NW0",
      "$1$saltsalt$2HM3oGhH6VPi/5dxZ798f/",
      // Malformed or altered bcrypt texts.
      "$2a$05$CCCC",
      "$2a$05$" + std::string(kVectorHashBody.substr(3, 52)),
      "$2a$" + std::string(kVectorHashBody) + "x",
      "$2a$99$" + std::string(kVectorHashBody.substr(3)),
      "U*U",
  };
  const std::string_view kPasswords[] = {"secret1", kVectorPassword};
  // Both passwords are tried on every hash, so each foreign hash meets the password it really
  // encodes and must still be refused.
  for (const std::string& hash : kHashes) {
    for (std::string_view password : kPasswords) {
      SCOPED_TRACE(hash + " / " + std::string(password));
      EXPECT_FALSE(VerifyPassword(password, hash));
    }
  }
  // Sanity: the foreign hashes above are real hashes of "secret1" and "U*U".
  auto data = std::make_unique<crypt_data>();
  // kHashes[4] is the $6$ entry and kHashes[3] the $2x$ one; one crypt_data buffer serves both
  // calls.
  EXPECT_STREQ(crypt_r("secret1", kHashes[4].c_str(), data.get()), kHashes[4].c_str());
  EXPECT_STREQ(crypt_r("U*U", kHashes[3].c_str(), data.get()), kHashes[3].c_str());
}

TEST(HmacSHA256Hex, MatchesKnownDigests) {
  struct Case {
    std::string message;
    std::string key;
    std::string_view digest;
  };
  // The empty-key row shows a zero-length key is accepted and yields a digest; the check after the
  // loop shows the key changes the result.
  const Case kCases[] = {
      // RFC 4231, test case 2.
      {"what do ya want for nothing?", "Jefe",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231, test case 6: a key longer than the block.
      {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(131, '\xaa'),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"abc", "", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // Digests compare as 64 lowercase hex characters for the 32-byte output.
    EXPECT_EQ(HmacSHA256Hex(c.message, c.key), c.digest);
  }
  EXPECT_NE(HmacSHA256Hex("abc", "k1"), HmacSHA256Hex("abc", "k2"));
}

TEST(Base64, EncodesAndDecodesStandardVectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  // The rows cover every remainder of length mod 3; the last maps to '+' and '/', confirming the
  // standard alphabet rather than the URL-safe one.
  const Case kCases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(EncodeBase64(FromText(c.plain)), c.encoded);
    Result<Bytes> decoded = DecodeBase64(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, FromText(c.plain));
  }
}

TEST(Base64, RejectsAnythingButCanonicalPaddedText) {
  // Only canonical text decodes: length a multiple of four, at most two padding characters and
  // only at the end, no whitespace, no '-' or '_', and zero unused bits, so "Zh==" fails though it
  // differs from "Zg==" only in discarded bits.
  const std::string_view kRejected[] = {
      "Zg",         "Zg=",        "Zm8",       "Zm9vY",     "Zg==Zg==", "Z===", "====",
      "=Zg=",       "Zm=v",       "Zm9v\n",    "\nZm9v",    "Zm 9v",    "Zm9v ",
      "Zm9-",       "Zm9_",       "Zm9v!A==",
      "Zh==",       // unused bits set after one byte
      "Zm9=",       // unused bits set after two bytes
  };
  for (std::string_view text : kRejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeBase64(text).has_value());
  }
}

TEST(DecodeBase64Key, ChecksBlankTextAndLength) {
  const std::string key32 = EncodeBase64(Key(32, 7));
  // ASCII blanks around the text are trimmed before decoding; 32 bytes encode to 44 characters.
  Result<Bytes> ok = DecodeBase64Key(" \t" + key32 + "\n", 32);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, Key(32, 7));

  // A length mismatch names the expected size first, then the decoded one.
  EXPECT_EQ(ErrorText(DecodeBase64Key(EncodeBase64(Key(24, 7)), 32)),
            "invalid key length: expected 32, got 24");
  EXPECT_EQ(ErrorText(DecodeBase64Key(key32, 24)), "invalid key length: expected 24, got 32");

  // Blank-only text, including a lone no-break space, yields kEmptyKey rather than a decode error.
  for (std::string_view blank : {"", "   ", "\n\t ", "\xC2\xA0"}) {
    Result<Bytes> empty = DecodeBase64Key(blank, 32);
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().Is(kEmptyKey));
  }

  Result<Bytes> invalid = DecodeBase64Key("not base64!", 32);
  ASSERT_FALSE(invalid.has_value());
  // Bad Base64 fails with another error, before any length check.
  EXPECT_FALSE(invalid.error().Is(kEmptyKey));
  EXPECT_EQ(invalid.error().message().find("invalid key length"), std::string::npos);
}

// Sealing: "v1:" + Base64(nonce || ciphertext || tag), opened only with the
// same key and only when nothing was changed.

TEST(AesGcm, OpensPublishedVectorsInTheSealedLayout) {
  // GCM test cases 2, 8 and 14: zero key, zero nonce, 16 zero bytes.
  struct Case {
    size_t key_length;
    std::string_view ciphertext_and_tag;
  };
  // Each row is a 16-byte ciphertext followed by its 16-byte tag for 16-, 24- and 32-byte keys.
  const Case kCases[] = {
      {16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {24, "98e7247c07f0fe411c267e4384b0f6002ff58d80033927ab8ef4d4587514f0fb"},
      {32, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key_length);
    // Twelve zero bytes stand first as the nonce, matching the nonce, ciphertext, tag order of the
    // sealed layout.
    Bytes raw(12, 0);
    Bytes body = FromHex(c.ciphertext_and_tag);
    raw.insert(raw.end(), body.begin(), body.end());
    Result<std::string> plain = DecryptAESGCM("v1:" + EncodeBase64(raw), Key(c.key_length, 0));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, std::string(16, '\0'));
  }
}

TEST(AesGcm, SealsWithFreshNonceAndOpens) {
  for (size_t key_length : {16u, 24u, 32u}) {
    SCOPED_TRACE(key_length);
    const Bytes key = Key(key_length, 0x5a);
    Result<std::string> first = EncryptAESGCM("peer secret", key);
    Result<std::string> second = EncryptAESGCM("peer secret", key);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(first->starts_with("v1:"));
    EXPECT_TRUE(second->starts_with("v1:"));
    // Two seals of the same text differ because each draws a new nonce, yet both open to the
    // original.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(ErrorText(DecryptAESGCM(*first, key)), "ok");
    EXPECT_EQ(DecryptAESGCM(*first, key).value(), "peer secret");
    EXPECT_EQ(DecryptAESGCM(*second, key).value(), "peer secret");
  }
}

TEST(AesGcm, SealedLengthFollowsThePlaintextLength) {
  const Bytes key = Key(32, 1);
  for (size_t n : {0u, 1u, 2u, 3u, 24u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string plaintext(n, 'x');
    Result<std::string> sealed = EncryptAESGCM(plaintext, key);
    ASSERT_TRUE(sealed.has_value());
    // Sealed length is 3 for "v1:" plus padded Base64 of n + 12 nonce + 16 tag bytes; for n = 5
    // that is 3 + 4 * ((5 + 30) / 3) = 3 + 4 * 11 = 47.
    EXPECT_EQ(sealed->size(), 3 + 4 * ((n + 28 + 2) / 3));
    EXPECT_EQ(DecryptAESGCM(*sealed, key).value(), plaintext);
  }
}

TEST(AesGcm, KeepsBinaryPlaintext) {
  const Bytes key = Key(32, 9);
  // NUL and 0xFF pass through unchanged, so the plaintext is handled as bytes.
  const std::string plaintext("a\0b\xff", 4);
  Result<std::string> sealed = EncryptAESGCM(plaintext, key);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(DecryptAESGCM(*sealed, key).value(), plaintext);
}

TEST(AesGcm, OtherKeyFailsAuthentication) {
  Result<std::string> sealed = EncryptAESGCM("secret", Key(32, 1));
  ASSERT_TRUE(sealed.has_value());
  Result<std::string> opened = DecryptAESGCM(*sealed, Key(32, 2));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(kMessageAuthenticationFailed));
  // The exact message is pinned as well as the fixed error.
  EXPECT_EQ(opened.error().message(), "cipher: message authentication failed");
}

TEST(AesGcm, AnyChangedCharacterFails) {
  const Bytes key = Key(32, 3);
  // 5 + 28 = 33 bytes, so the text ends without padding; 6 + 28 = 34 gives
  // "==" with four unused bits in the last character and 7 + 28 = 35 "="
  // with two. Every other character of the alphabet is tried in every place.
  for (std::string_view plaintext : {"hello", "hello!", "hello!!"}) {
    Result<std::string> sealed = EncryptAESGCM(plaintext, key);
    ASSERT_TRUE(sealed.has_value());
    // Starting at 3 skips the "v1:" prefix; any change in the Base64 body, including padding or
    // unused bits, must fail either in the strict decoder or at the tag check.
    for (size_t i = 3; i < sealed->size(); ++i) {
      for (char replacement : std::string(kAlphabet) + "+/=") {
        if ((*sealed)[i] == replacement) continue;
        std::string altered = *sealed;
        altered[i] = replacement;
        SCOPED_TRACE(altered);
        EXPECT_FALSE(DecryptAESGCM(altered, key).has_value());
      }
    }
  }
}

TEST(AesGcm, RejectsShortAndForeignTexts) {
  const Bytes key = Key(32, 4);
  struct Case {
    std::string sealed;
    const FixedError* error;
  };
  // Anything not starting with exactly "v1:" is kUnsupportedCiphertextVersion, even valid Base64.
  // A body shorter than the 12-byte nonce is kInvalidCiphertext; from 12 bytes on, a short or
  // wrong tag is kMessageAuthenticationFailed, and 28 bytes is a nonce and a tag around an empty
  // ciphertext that does not authenticate.
  const Case kCases[] = {
      {"", &kUnsupportedCiphertextVersion},
      {"v1", &kUnsupportedCiphertextVersion},
      {"v2:" + EncodeBase64(Bytes(40, 1)), &kUnsupportedCiphertextVersion},
      {EncodeBase64(Bytes(40, 1)), &kUnsupportedCiphertextVersion},
      {"V1:" + EncodeBase64(Bytes(40, 1)), &kUnsupportedCiphertextVersion},
      {"v1:", &kInvalidCiphertext},
      {"v1:" + EncodeBase64(Bytes(11, 1)), &kInvalidCiphertext},
      // A nonce but less than a tag after it.
      {"v1:" + EncodeBase64(Bytes(12, 1)), &kMessageAuthenticationFailed},
      {"v1:" + EncodeBase64(Bytes(27, 1)), &kMessageAuthenticationFailed},
      {"v1:" + EncodeBase64(Bytes(28, 1)), &kMessageAuthenticationFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sealed);
    Result<std::string> opened = DecryptAESGCM(c.sealed, key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(*c.error)) << opened.error().message();
  }
  // Not Base64 after the prefix: the decoder's own error.
  Result<std::string> garbage = DecryptAESGCM("v1:***", key);
  ASSERT_FALSE(garbage.has_value());
  // A null origin() shows the failure is none of the fixed ciphertext errors above.
  EXPECT_EQ(garbage.error().origin(), nullptr);
}

TEST(AesGcm, RejectsKeysOfOtherSizes) {
  Result<std::string> sealed = EncryptAESGCM("secret", Key(32, 5));
  ASSERT_TRUE(sealed.has_value());
  // Only 16, 24 and 32 bytes are accepted; sealing and opening both report the given size in the
  // same message.
  for (size_t length : {0u, 15u, 20u, 33u, 64u}) {
    SCOPED_TRACE(length);
    const std::string expected = fmt::format("crypto/aes: invalid key size {}", length);
    EXPECT_EQ(ErrorText(EncryptAESGCM("secret", Key(length, 5))), expected);
    EXPECT_EQ(ErrorText(DecryptAESGCM(*sealed, Key(length, 5))), expected);
  }
}

TEST(RandomString, DrawsFromTheAlphabet) {
  for (int length : {1, 12, 18, 24, 64}) {
    SCOPED_TRACE(length);
    Result<std::string> text = RandomString(length);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), static_cast<size_t>(length));
    EXPECT_EQ(text->find_first_not_of(kAlphabet), std::string::npos) << *text;
  }
  // Two 24-character draws out of 62^24 possibilities should never collide.
  EXPECT_NE(RandomString(24).value(), RandomString(24).value());
}

TEST(RandomString, UsesEveryCharacterEvenly) {
  // 4000 expected draws per character; a plain modulo without discarding
  // high bytes would give the first eight characters about 4800.
  constexpr int kLength = 62 * 4000;
  Result<std::string> text = RandomString(kLength);
  ASSERT_TRUE(text.has_value());
  std::map<char, int> counts;
  for (char c : *text) ++counts[c];
  // All 62 characters must appear; the window of 400 around 4000 is about six standard deviations
  // for 248000 fair draws, so a fair generator passes and the biased 4800 lands far outside.
  EXPECT_EQ(counts.size(), 62u);
  for (char c : kAlphabet) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_GT(counts[c], 3600);
    EXPECT_LT(counts[c], 4400);
  }
}

TEST(RandomString, RejectsLengthsBelowOne) {
  for (int length : {0, -1, -100}) {
    Result<std::string> text = RandomString(length);
    ASSERT_FALSE(text.has_value());
    // Zero and negatives yield kRandomLengthNotPositive rather than an empty string.
    EXPECT_TRUE(text.error().Is(kRandomLengthNotPositive));
    EXPECT_EQ(text.error().message(), "random string length must be positive");
  }
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Texts of different lengths are unequal even when one is a prefix of the other; the NUL row
  // shows the whole view is compared, not text up to the first NUL.
  const Case kCases[] = {
      {"", "", true},       {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "ab", false},
      {"ab", "abc", false}, {"", "a", false},      {std::string_view("a\0b", 3), "a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace kelto
