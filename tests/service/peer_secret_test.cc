/*
 * Tests secret and auth-id generation, resolvePeerSecret, the HMAC digest from PeerSecretDigest
 * and the "v1:" sealing done by EncryptPeerSecret and DecryptPeerSecret. The store-backed tests
 * run on StoreTest, because both keys live in the config table. The tests show a key is created
 * there on first use and read back as text on every later use. Changing a key with Exec therefore
 * changes the next digest or decryption.
 */
#include "service/peers/peer_secret.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/config_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "util/crypto.h"

namespace kelto {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

bool IsAlphanumeric(const std::string& text) {
  // An empty string counts as not alphanumeric. Passing unsigned char keeps std::isalnum defined
  // for bytes above 127.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isalnum(c); });
}

// Gives the tests below a database for the config keys.
class PeerSecretTest : public StoreTest {};

TEST(PeerSecret, GeneratedSecretsAndAuthIds) {
  Result<std::string> named = GeneratePeerSecret("office01");
  ASSERT_TRUE(named.has_value());
  // The name, a dot and 24 alphanumerics: 8 + 1 + 24 = 33 characters, and the part from index 9 on
  // is the random text.
  EXPECT_EQ(named->size(), 33u);
  EXPECT_THAT(*named, StartsWith("office01."));
  EXPECT_TRUE(IsAlphanumeric(named->substr(9)));

  Result<std::string> bare = GeneratePeerSecret("");
  ASSERT_TRUE(bare.has_value());
  // With an empty name there is no prefix or dot, only the 24 random characters.
  EXPECT_EQ(bare->size(), 24u);
  EXPECT_TRUE(IsAlphanumeric(*bare));

  std::set<std::string> auth_ids;
  // Fifty auth ids of 18 alphanumerics each, all distinct in the set.
  for (int i = 0; i < 50; ++i) {
    Result<std::string> auth_id = NewPeerAuthId();
    ASSERT_TRUE(auth_id.has_value());
    EXPECT_EQ(auth_id->size(), 18u);
    EXPECT_TRUE(IsAlphanumeric(*auth_id)) << *auth_id;
    auth_ids.insert(*auth_id);
  }
  EXPECT_EQ(auth_ids.size(), 50u);
}

TEST(PeerSecret, ResolveTakesTheTrimmedExplicitSecretOrGenerates) {
  struct Case {
    const char* name;
    std::optional<std::string_view> explicit_secret;
    std::string expected;  // empty: a generated "office01.<24>" secret
  };
  // An explicit secret is trimmed of spaces, tabs and line breaks at both ends, and inner
  // whitespace is kept. An absent, blank or empty secret all lead to a generated one.
  const Case kCases[] = {
      {"padded", "  my-secret  ", "my-secret"},
      {"tabs and line breaks", "\tmy secret\n", "my secret"},
      {"kept as is", "exact", "exact"},
      {"absent", std::nullopt, ""},
      {"blank", "   ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> secret = resolvePeerSecret("office01", c.explicit_secret);
    ASSERT_TRUE(secret.has_value());
    // An empty expected value stands for a generated secret, matched by pattern because its random
    // part differs each run.
    if (c.expected.empty()) {
      EXPECT_THAT(*secret, MatchesRegex("office01\\.[a-zA-Z0-9]{24}"));
    } else {
      EXPECT_EQ(*secret, c.expected);
    }
  }
}

TEST_F(PeerSecretTest, DigestIsHmacUnderTheSettingText) {
  Result<std::string> digest = PeerSecretDigest("my-secret");
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  // 64 lowercase hex digits, the length of a SHA-256 result.
  EXPECT_THAT(*digest, MatchesRegex("[0-9a-f]{64}"));

  // The first use created the key; the digest is keyed with its text.
  std::string key = ConfigValue("PEER_SECRET_KEY");
  EXPECT_EQ(key.size(), 48u);
  EXPECT_TRUE(IsAlphanumeric(key));
  Result<std::string> read_key = GetPeerSecretKey();
  ASSERT_TRUE(read_key.has_value());
  EXPECT_EQ(*read_key, key);
  EXPECT_EQ(*digest, HmacSHA256Hex("my-secret", key));
  EXPECT_EQ(PeerSecretDigest("my-secret").value_or(""), *digest);
  // The digest does not trim, so callers must trim before hashing. value_or(*digest) makes a
  // failed call fail this check as well.
  EXPECT_NE(PeerSecretDigest("  my-secret  ").value_or(*digest), *digest);

  // A key set from outside is used as text, never decoded.
  Exec("UPDATE config SET value = 'AAAA' WHERE key = 'PEER_SECRET_KEY'");
  // The key's text is the HMAC key as it stands, whatever it looks like.
  EXPECT_EQ(PeerSecretDigest("my-secret").value_or(""), HmacSHA256Hex("my-secret", "AAAA"));
}

TEST_F(PeerSecretTest, SealingsDifferAndOpenToTheSecret) {
  Result<std::string> first = EncryptPeerSecret("office01.secret");
  Result<std::string> second = EncryptPeerSecret("office01.secret");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(*first, StartsWith("v1:"));
  // Two sealings of the same text differ, so each one brings its own randomness, and both still
  // open to the text.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(DecryptPeerSecret(*first).value_or("<error>"), "office01.secret");
  EXPECT_EQ(DecryptPeerSecret(*second).value_or("<error>"), "office01.secret");
  // The generated key is stored in its Base64 form from the first use on.
  EXPECT_EQ(ConfigValue("PEER_SECRET_ENCRYPTION_KEY").size(), 44u);

  // Under another key the same text no longer opens.
  Exec("UPDATE config SET value = '" + EncodeBase64(Bytes(32, 7)) +
       "' WHERE key = 'PEER_SECRET_ENCRYPTION_KEY'");
  Result<std::string> wrong_key = DecryptPeerSecret(*first);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(wrong_key.error().Is(kMessageAuthenticationFailed));
}

TEST_F(PeerSecretTest, UnknownFormatFailsWithoutReadingTheKey) {
  const std::string kMessage =
      "секрет пира хранится в неизвестном формате: ожидался префикс \"v1:\". KELTO хранит "
      "секреты пиров только зашифрованными";
  // A key that could not be used: the check comes first anyway.
  Exec("UPDATE config SET value = 'short' WHERE key = 'PEER_SECRET_ENCRYPTION_KEY'");
  // Only the exact prefix "v1:" is accepted: no prefix, an empty value, a missing colon, upper
  // case and another version all get the format message.
  for (const char* stored : {"office01.plain-old-secret", "", "v1", "V1:abc", "v2:abc"}) {
    SCOPED_TRACE(stored);
    Result<std::string> opened = DecryptPeerSecret(stored);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), kMessage);
  }
  // With the prefix, the key is needed and its error comes back.
  Result<std::string> keyed = DecryptPeerSecret("v1:AAAA");
  ASSERT_FALSE(keyed.has_value());
  EXPECT_TRUE(keyed.error().Is(kInvalidPeerSecretEncryptionKey));
  Result<std::string> sealed = EncryptPeerSecret("x");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().Is(kInvalidPeerSecretEncryptionKey));
}

}  // namespace
}  // namespace kelto
