/*
 * Tests administrator token issuing, token checking and login against a migrated store with a
 * pinned clock. GenToken and ParseToken pass an identity through an HS256 token whose key is read
 * from config. ParseToken is also fed tokens built directly with libjwt: forged, tampered or
 * malformed ones. Sign and DecodePart work below the service, building and reading raw tokens so
 * exact headers and claims can be checked and altered. AdminTokenTest stores the key and pins the
 * clock before each test. AdminLoginTest adds one administrator on top of that, so Login, the
 * token it returns and the columns it stamps are checked together.
 */
#include "service/admins/admin_auth.h"

#include <jwt.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/admin_test_support.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/store_errors.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {
namespace {

using nlohmann::json;

// Written to config by each AdminTokenTest SetUp; Sign uses the same text, so a forged token
// verifies only where the test means it to.
constexpr const char* kJwtSecret = "token-signing-key-for-tests-0123456789";

// 2023-11-14 22:13:20.700 UTC: the issue time of the tokens below.
constexpr int64_t kIssuedAtMs = 1700000000700;
// kIssuedAtMs with its 700 ms dropped: tokens carry whole seconds, so iat and nbf read 1700000000.
constexpr int64_t kIssuedAt = 1700000000;
// One day after issue: 1700000000 + 86400 = 1700086400.
constexpr int64_t kExpiresAt = kIssuedAt + 24 * 60 * 60;

// Signs `claims` with libjwt directly, the way a forger holding (or guessing)
// a key would; JWT_ALG_NONE signs nothing.
std::string Sign(const json& claims, jwt_alg_t alg, const std::string& key) {
  jwt_t* raw = nullptr;
  EXPECT_EQ(jwt_new(&raw), 0);
  // Owning the pointer at once frees the token on every path, including after a failed
  // expectation.
  std::unique_ptr<jwt_t, decltype(&jwt_free)> jwt(raw, jwt_free);
  EXPECT_EQ(jwt_add_grants_json(jwt.get(), claims.dump().c_str()), 0);
  // The none algorithm takes no key, so it is set with a null key and zero length.
  if (alg == JWT_ALG_NONE) {
    EXPECT_EQ(jwt_set_alg(jwt.get(), alg, nullptr, 0), 0);
  } else {
    EXPECT_EQ(jwt_set_alg(jwt.get(), alg, reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size())),
              0);
  }
  // The text returned by libjwt is copied and then released with std::free; a null result yields
  // an empty token after the failed expectation.
  char* text = jwt_encode_str(jwt.get());
  EXPECT_NE(text, nullptr);
  std::string token = text != nullptr ? text : "";
  std::free(text);
  return token;
}

// The claims a token of ours carries, issued at kIssuedAt.
json GoodClaims() {
  // Mirrors the claims GenToken emits, so each failing row below changes or drops exactly one
  // claim of a token that would otherwise pass.
  return json{
      {"admin",
       {{"id", 7}, {"username", "rootadmin"}, {"roles", {"admin"}}, {"deleted", 0},
        {"tokenVersion", 3}}},
      {"iss", "kelto-admin"},
      {"exp", kExpiresAt},
      {"nbf", kIssuedAt},
      {"iat", kIssuedAt},
  };
}

// An identity for tests that need just some valid token; only the id varies.
AccountBo Account(int64_t id) {
  return AccountBo{.Id = id, .Username = "rootadmin", .Roles = {"admin"}, .Deleted = 0,
                   .TokenVersion = 1};
}

// Decodes one Base64url part of a compact token.
json DecodePart(const std::string& token, int index) {
  size_t start = 0;
  // Each pass skips one more dot, so index 0 is the header, 1 the payload and 2 the signature.
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::string part = token.substr(start, token.find('.', start) - start);
  // Maps the url-safe alphabet back to standard Base64 before DecodeBase64.
  for (char& ch : part) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (part.size() % 4 != 0) part += '=';
  Result<Bytes> bytes = DecodeBase64(part);
  EXPECT_TRUE(bytes.has_value()) << part;
  // Returning null after a failed decode lets the comparisons that follow fail instead of parsing
  // garbage.
  if (!bytes.has_value()) return nullptr;
  return json::parse(std::string(bytes->begin(), bytes->end()));
}

class AdminTokenTest : public AdminAuthTest {
 protected:
  void SetUp() override {
    // The key must be in config before GenToken or ParseToken reads it, and the clock is pinned so
    // iat, nbf and exp are known.
    AdminAuthTest::SetUp();
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, kJwtSecret).has_value());
    SetNowMs(kIssuedAtMs);
  }
};

TEST_F(AdminTokenTest, RoundTripCarriesTheIdentityInAnHs256Token) {
  AccountBo account{.Id = 42, .Username = "alice_admin", .Roles = {"admin"}, .Deleted = 0,
                    .TokenVersion = 5};
  Result<std::string> token = GenToken(account);
  ASSERT_TRUE(token.has_value()) << token.error().message();

  // The header is compared whole, so an extra field or another algorithm fails here.
  EXPECT_EQ(DecodePart(*token, 0), (json{{"alg", "HS256"}, {"typ", "JWT"}}));
  json payload = DecodePart(*token, 1);
  EXPECT_EQ(payload["iss"], "kelto-admin");
  EXPECT_EQ(payload["admin"], (json{{"id", 42}, {"username", "alice_admin"}, {"roles", {"admin"}},
                                    {"deleted", 0}, {"tokenVersion", 5}}));

  // The same service reads back every field of the identity it wrote.
  Result<AccountBo> parsed = ParseToken(*token);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->Id, 42);
  EXPECT_EQ(parsed->Username, "alice_admin");
  EXPECT_EQ(parsed->Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(parsed->Deleted, 0);
  EXPECT_EQ(parsed->TokenVersion, 5);
}

TEST_F(AdminTokenTest, TimesAreWholeSecondsAndTheTokenDiesAtExp) {
  Result<std::string> token = GenToken(Account(1));
  ASSERT_TRUE(token.has_value());
  json payload = DecodePart(*token, 1);
  // GenToken truncates the 700 ms rather than rounding up.
  EXPECT_EQ(payload["iat"], kIssuedAt);
  EXPECT_EQ(payload["nbf"], kIssuedAt);
  EXPECT_EQ(payload["exp"], kExpiresAt);

  struct Case {
    const char* name;
    int64_t now_ms;
    std::string result;
  };
  // Bounds in milliseconds: nbf at 1700000000000 is accepted and one millisecond earlier is not;
  // exp at 1700086400000 is already expired, so a token holds for nbf <= now < exp. A token not
  // yet valid reads as a plain authentication failure, not as expired.
  const Case kCases[] = {
      {"just before nbf", kIssuedAt * 1000 - 1, "authentication failed"},
      {"at nbf", kIssuedAt * 1000, ""},
      {"last millisecond", kExpiresAt * 1000 - 1, ""},
      {"exactly at exp", kExpiresAt * 1000, "token expired"},
      {"a day later", (kExpiresAt + 86400) * 1000, "token expired"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetNowMs(c.now_ms);
    EXPECT_EQ(ResultText(ParseToken(*token)), c.result);
  }
  SetNowMs(kExpiresAt * 1000);
  // The text alone could match another error with the same message; checking the fixed error pins
  // the kind.
  EXPECT_TRUE(FailedWith(ParseToken(*token), kTokenExpired));
}

TEST_F(AdminTokenTest, ForeignOrMalformedTokensFailAuthentication) {
  auto without = [](const char* claim) {
    json claims = GoodClaims();
    claims.erase(claim);
    return claims;
  };
  auto with = [](const char* claim, json value) {
    json claims = GoodClaims();
    claims[claim] = std::move(value);
    return claims;
  };
  // The reference token that must pass, checked after the loop.
  const std::string good = Sign(GoodClaims(), JWT_ALG_HS256, kJwtSecret);
  // The payload of another identity under the signature of this one.
  json other = GoodClaims();
  // Different identity, different key: the payload differs while both tokens stay well formed.
  other["admin"]["id"] = 8;
  const std::string other_token = Sign(other, JWT_ALG_HS256, "another-key");
  const size_t first_dot = good.find('.');
  const size_t second_dot = good.find('.', first_dot + 1);
  // Splices the good header, the other token's payload (from its first dot up to its last) and the
  // good signature, giving header.otherPayload.goodSignature; only the signature check can catch
  // it.
  const std::string swapped = good.substr(0, first_dot) +
                              other_token.substr(other_token.find('.'),
                                                 other_token.rfind('.') - other_token.find('.')) +
                              good.substr(second_dot);

  struct Case {
    const char* name;
    std::string token;
  };
  // Every row must read as authentication failed, not expired; the HS384 and HS512 rows carry the
  // right key, so only HS256 is accepted, and nbf one second ahead fails against the pinned clock.
  const Case kCases[] = {
      {"HS512 with the right key", Sign(GoodClaims(), JWT_ALG_HS512, kJwtSecret)},
      {"HS384 with the right key", Sign(GoodClaims(), JWT_ALG_HS384, kJwtSecret)},
      {"algorithm none", Sign(GoodClaims(), JWT_ALG_NONE, "")},
      {"algorithm none with a signature part", Sign(GoodClaims(), JWT_ALG_NONE, "") + "abc"},
      {"another key", Sign(GoodClaims(), JWT_ALG_HS256, "some-other-key")},
      {"other issuer", Sign(with("iss", "someone-else"), JWT_ALG_HS256, kJwtSecret)},
      {"issuer in another case", Sign(with("iss", "Kelto-Admin"), JWT_ALG_HS256, kJwtSecret)},
      {"no issuer", Sign(without("iss"), JWT_ALG_HS256, kJwtSecret)},
      {"no exp", Sign(without("exp"), JWT_ALG_HS256, kJwtSecret)},
      {"exp as text", Sign(with("exp", std::to_string(kExpiresAt)), JWT_ALG_HS256, kJwtSecret)},
      {"nbf in the future", Sign(with("nbf", kIssuedAt + 1), JWT_ALG_HS256, kJwtSecret)},
      {"admin not an object", Sign(with("admin", "rootadmin"), JWT_ALG_HS256, kJwtSecret)},
      {"id as text",
       Sign(with("admin", {{"id", "7"}, {"roles", {"admin"}}}), JWT_ALG_HS256, kJwtSecret)},
      {"payload swapped under the signature", swapped},
      {"trailing NUL and garbage", good + std::string(1, '\0') + "x"},
      {"empty", ""},
      {"not a token", "not-a-token"},
      {"three empty parts", ".."},
      {"bearer prefix left on", "Bearer " + good},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<AccountBo> parsed = ParseToken(c.token);
    ASSERT_FALSE(parsed.has_value());
    // The fixed error is checked rather than the message, so the check holds whatever text the
    // message carries.
    EXPECT_TRUE(parsed.error().Is(kAuthenticationFailed)) << parsed.error().message();
  }
  // The same claims signed properly pass, so each row fails for its own fault.
  EXPECT_EQ(ResultText(ParseToken(good)), "");
}

// Expiry is told apart first: a client whose token is both expired and
// otherwise faulty is asked to log in again.
TEST_F(AdminTokenTest, ExpiredTokenOfAnotherIssuerStillReadsAsExpired) {
  json claims = GoodClaims();
  // exp equal to iat is 1700000000000 ms, before the pinned 1700000000700, so expiry is reported
  // even though the issuer is also foreign.
  claims["exp"] = kIssuedAt;
  claims["iss"] = "someone-else";
  EXPECT_EQ(ResultText(ParseToken(Sign(claims, JWT_ALG_HS256, kJwtSecret))), "token expired");
}

TEST_F(AdminTokenTest, KeyIsUsedAsStoredAndABlankOrMissingKeyIsASystemError) {
  // Blanks around the stored key are part of it.
  ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, " padded-key ").has_value());
  // Made under the padded key and reused below once the key is blanked or removed.
  Result<std::string> token = GenToken(Account(1));
  ASSERT_TRUE(token.has_value());
  // Only the exact padded text verifies; the trimmed key counts as a different key.
  EXPECT_EQ(ResultText(ParseToken(Sign(GoodClaims(), JWT_ALG_HS256, " padded-key "))), "");
  EXPECT_EQ(ResultText(ParseToken(Sign(GoodClaims(), JWT_ALG_HS256, "padded-key"))),
            "authentication failed");

  // Empty and whitespace-only keys count as no key: both issuing and checking fail as a system
  // error rather than blaming the client's token.
  for (const char* blank : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(Quote(blank));
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, blank).has_value());
    Result<std::string> generated = GenToken(Account(1));
    ASSERT_FALSE(generated.has_value());
    EXPECT_TRUE(generated.error().Is(kSystemError));
    Result<AccountBo> parsed = ParseToken(*token);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Is(kSystemError));
  }

  // Deleting the row entirely gives the same system error.
  Exec("DELETE FROM config WHERE key = 'JWT_SECRET'");
  EXPECT_EQ(ResultText(GenToken(Account(1))), "system error");
  EXPECT_EQ(ResultText(ParseToken(*token)), "system error");
}

TEST(EffectiveTokenVersion, ZeroOrLessCountsAsOne) {
  struct Case {
    std::optional<int64_t> stored;
    int64_t effective;
  };
  // A missing version or any stored version at or below zero maps to 1; positive values pass
  // through.
  const Case kCases[] = {{std::nullopt, 1}, {-4, 1}, {0, 1}, {1, 1}, {2, 2}, {90, 90}};
  for (const Case& c : kCases) {
    // -999 only labels the nullopt row in the trace.
    SCOPED_TRACE(c.stored.value_or(-999));
    AdminUser admin;
    admin.TokenVersion = c.stored;
    EXPECT_EQ(EffectiveTokenVersion(admin), c.effective);
  }
}

class AdminLoginTest : public AdminTokenTest {
 protected:
  void SetUp() override {
    AdminTokenTest::SetUp();
    // A stored version of 0 exercises the at-or-below-zero rule through login, and the forced
    // change flag must reach LoginResult.
    admin_id_ = AddAdmin("rootadmin", {.force_password_change = 1, .token_version = 0});
  }

  int64_t admin_id_ = 0;
};

TEST_F(AdminLoginTest, IssuesATokenForTheRowAndStampsTheLogin) {
  // Five ms after issue, so the stamp 1700000000705 is told apart from the token's whole-second
  // times.
  SetNowMs(kIssuedAtMs + 5);
  Result<LoginResult> login = Login("rootadmin", kPassword);
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_TRUE(login->force_password_change);

  Result<AccountBo> account = ParseToken(login->token);
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_EQ(account->Id, admin_id_);
  EXPECT_EQ(account->Username, "rootadmin");
  EXPECT_EQ(account->Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(account->Deleted, 0);
  EXPECT_EQ(account->TokenVersion, 1) << "a stored version of 0 counts as 1";

  // last_login_at keeps milliseconds, unlike the token times.
  EXPECT_EQ(AdminColumn(admin_id_, "last_login_at"), std::to_string(kIssuedAtMs + 5));
  EXPECT_EQ(AdminColumn(admin_id_, "token_version"), "0") << "login does not touch the version";
}

TEST_F(AdminLoginTest, EveryRefusalReadsAsAWrongPassword) {
  // status 0 marks the account as disabled.
  AddAdmin("sleepyadmin", {.status = 0});
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  // All six refusals share the wrong-password error. The padded password fails because the
  // password is compared untrimmed.
  const Case kCases[] = {
      {"wrong password", "rootadmin", "not-the-password"},
      {"password padded by blanks", "rootadmin", std::string(" ") + kPassword + " "},
      {"unknown user", "nobody-here", kPassword},
      {"username in another case", "RootAdmin", kPassword},
      // The handler trims; the service compares the username exactly.
      {"username padded by blanks", " rootadmin", kPassword},
      {"disabled account", "sleepyadmin", kPassword},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<LoginResult> login = Login(c.username, c.password);
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(login.error().Is(kWrongPassword)) << login.error().message();
  }
  // No refused attempt writes the login time; the column keeps its initial 0.
  EXPECT_EQ(AdminColumn(admin_id_, "last_login_at"), "0");
}

TEST_F(AdminLoginTest, StorageFailureOfTheLookupIsNotAWrongPassword) {
  // Renaming the table makes the lookup fail in storage; that must surface as a system error, not
  // be folded into the wrong-password reply.
  Exec("ALTER TABLE admin_user RENAME TO admin_user_gone");
  Result<LoginResult> login = Login("rootadmin", kPassword);
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().Is(kSystemError)) << login.error().message();
}

TEST_F(AdminLoginTest, BlankSigningKeyFailsTheLoginAndWritesNothing) {
  // A blank key fails token creation, and the login time stays unwritten.
  ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, " ").has_value());
  EXPECT_EQ(ResultText(Login("rootadmin", kPassword)), "system error");
  EXPECT_EQ(AdminColumn(admin_id_, "last_login_at"), "0");
}

TEST_F(AdminLoginTest, FailedStampIsLoggedAndTheLoginStillSucceeds) {
  // A trigger aborting every update makes the last_login_at write fail while reads still work.
  Exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON admin_user "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Capture starts before Login so its log line is collected.
  CaptureLog();
  Result<LoginResult> login = Login("rootadmin", kPassword);
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_TRUE(ParseToken(login->token).has_value());
  std::string log = LogText();
  // The expected line carries the admin id and ends with the error text system error.
  EXPECT_NE(log.find("не удалось записать время входа администратора " +
                     std::to_string(admin_id_) + ": system error"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kelto
