// Subscription tokens: their form, where peers get them (creation, import,
// start-up), how they are found and that they go with their peer.
#include "service/subscription/subscription_service.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/peers/peer_service.h"
#include "service/peers/peer_transfer.h"
#include "store/config_store.h"
#include "store/peer_secret_store.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"

namespace kelto::service {
namespace {

using ::testing::Each;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Each case is traced by its token text, so a failing row names the exact string. A well-formed
// token is 43 URL-safe base64 characters. 43 × 6 = 258 bits, which is two more than 32 bytes hold,
// so the last character's value must be a multiple of 4. 'A', 'E', 'w' and 'Q' meet that; 'B' and
// '_' do not.
TEST(SubscriptionToken, OnlyTheTextsATokenCanBeAreWellFormed) {
  const std::string body(42, 'a');
  struct Case {
    std::string token;
    bool well_formed;
  };
  const Case kCases[] = {
      {body + "A", true},
      {body + "E", true},   // last character's low bits clear
      {body + "w", true},
      {"-_" + std::string(40, 'Z') + "Q", true},
      {body + "B", false},  // would carry bits past the 32 bytes
      {body + "_", false},
      {body, false},
      {body + "AA", false},
      {std::string(42, '+') + "A", false},  // standard alphabet, not URL-safe
      {std::string(42, '/') + "A", false},
      {body.substr(1) + "A=", false},
      {"", false},
      {"../../etc/passwd", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(IsWellFormedSubscriptionToken(c.token), c.well_formed);
  }
}

// Surrounding spaces are trimmed, as " 24 " shows. The value must then be a whole number from 1 to
// 168.
TEST(SubscriptionUpdateHoursRule, AcceptsWholeHoursFromOneToAWeek) {
  for (const char* value : {"1", "12", "168", " 24 "}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(ValidateSubscriptionUpdateHours(value).has_value());
  }
  // The twenty-digit value is past the int64 range and must be rejected, not wrapped. Fractions,
  // unit suffixes and the empty string are refused too.
  for (const char* value : {"0", "169", "-1", "1.5", "12h", "", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(ValidateSubscriptionUpdateHours(value).has_value());
  }
  // The error names the configuration key and quotes the rejected value as the user wrote it.
  EXPECT_EQ(ValidateSubscriptionUpdateHours("0").error().message(),
            "SUBSCRIPTION_UPDATE_HOURS: невалидное число часов \"0\": ожидается целое от 1 до 168");
}

class SubscriptionServiceTest : public StoreTest {
 protected:
  // A peer row written around the service, as an older version wrote them.
  void InsertBarePeers(int first, int count) {
    // This builds one multi-row INSERT. For first = 0 and count = 2 it gives ('p0', 'a0',
    // 'd0'),('p1', 'a1', 'd1'). These rows get no subscription token, which is what the backfill
    // test needs.
    std::string sql = "INSERT INTO peer(name, auth_id, secret_digest) VALUES ";
    for (int i = 0; i < count; ++i) {
      // The comma is written before every tuple except the first, so the VALUES list has no
      // leading or trailing separator.
      sql += fmt::format("{}('p{}', 'a{}', 'd{}')", i == 0 ? "" : ",", first + i, first + i,
                         first + i);
    }
    Exec(sql);
  }

  int64_t Create(const std::string& name) {
    Result<PeerVo> created = CreatePeer(PeerCreate{.name = name});
    EXPECT_TRUE(created.has_value()) << created.error().message();
    // On failure this returns 0 so the test goes on past the failed EXPECT. Later lookups with id
    // 0 then fail on their own.
    return created.has_value() ? created->id : 0;
  }

  // This is kept as text because Value returns the query result as a string.
  std::string TokenRows() { return Value("SELECT COUNT(*) FROM peer_subscription_token"); }
};

TEST_F(SubscriptionServiceTest, LinkFindsItsPeerUntilRotated) {
  const int64_t id = Create("alpha01");
  Result<SubscriptionLink> link = GetSubscriptionLink(id);
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_TRUE(IsWellFormedSubscriptionToken(link->token)) << link->token;

  Result<Peer> found = FindPeerBySubscriptionToken(link->token);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->Id, id);

  // Rotation replaces the stored token, so the old token must stop finding the peer.
  Result<SubscriptionLink> rotated = RotateSubscriptionToken(id);
  ASSERT_TRUE(rotated.has_value());
  Result<Peer> old = FindPeerBySubscriptionToken(link->token);
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(old.error().Is(kPeerNotFound));
  EXPECT_EQ(FindPeerBySubscriptionToken(rotated->token)->Id, id);

  // A token whose digest is stored under another prefix is no token: the
  // digest of a secret never matches a subscription lookup.
  Exec(fmt::format("UPDATE peer_subscription_token SET token_digest = '{}' WHERE peer_id = {}",
                   *PeerSecretDigest(rotated->token), id));
  // The row still exists with the same peer_id, so the miss comes only from the digest kind.
  EXPECT_TRUE(FindPeerBySubscriptionToken(rotated->token).error().Is(kPeerNotFound));

  // An id with no peer gives kPeerNotFound from both reading and rotating.
  EXPECT_TRUE(GetSubscriptionLink(987654).error().Is(kPeerNotFound));
  EXPECT_TRUE(RotateSubscriptionToken(987654).error().Is(kPeerNotFound));
}

TEST_F(SubscriptionServiceTest, DeletingAPeerDeletesItsToken) {
  const int64_t gone = Create("alpha01");
  const int64_t kept = Create("bravo02");
  const std::string gone_token = GetSubscriptionLink(gone)->token;
  // Two rows before any deletion shows that CreatePeer issues a token at creation time.
  ASSERT_EQ(TokenRows(), "2");
  ASSERT_TRUE(kelto::DeletePeer({gone}).has_value());
  // group_concat over the remaining rows must be exactly the kept id, so the deleted peer's row is
  // gone and no other row is touched.
  EXPECT_EQ(Value("SELECT group_concat(peer_id) FROM peer_subscription_token"),
            std::to_string(kept));
  EXPECT_TRUE(FindPeerBySubscriptionToken(gone_token).error().Is(kPeerNotFound));
}

TEST_F(SubscriptionServiceTest, ImportedPeersGetTokensAndUpdatedOnesKeepTheirs) {
  const int64_t existing = Create("alpha01");
  const std::string existing_token = GetSubscriptionLink(existing)->token;
  std::vector<PeerExport> records(3);
  records[0].name = "alpha01";
  records[1].name = "bravo02";
  records[2].name = "charlie3";
  records[2].secret = "charlie-secret";
  // Every record gets the same quota value, so only the name and secret differ between them.
  for (PeerExport& record : records) record.quotaBytes = -1;
  // The disconnect of the updated peer has no Hysteria2 to reach here; the
  // import is saved all the same.
  (void)UpsertPeerExport(records);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "3");
  EXPECT_EQ(TokenRows(), "3");
  // alpha01 already existed, so the import updated it. Its token must stay the same.
  EXPECT_EQ(GetSubscriptionLink(existing)->token, existing_token);
  for (const char* name : {"bravo02", "charlie3"}) {
    SCOPED_TRACE(name);
    // The import does not hand back ids here, so the new peers are looked up by name.
    Result<Peer> peer = SharedPeerTx().GetPeerByName(name);
    ASSERT_TRUE(peer.has_value());
    Result<SubscriptionLink> link = GetSubscriptionLink(*peer->Id);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(FindPeerBySubscriptionToken(link->token)->Id, peer->Id);
  }
}

TEST_F(SubscriptionServiceTest, StartUpGivesEveryPeerWithoutOneItsOwnToken) {
  const int64_t had_one = Create("alpha01");
  const std::string had_token = GetSubscriptionLink(had_one)->token;
  InsertBarePeers(0, 2500);

  // There are 2500 bare peers and batches of 1000, which means three batches: 1000, 1000 and 500.
  // A partial last batch must still be processed.
  Result<int64_t> given = BackfillSubscriptionTokens(/*batch_size=*/1000);
  ASSERT_TRUE(given.has_value()) << given.error().message();
  // The count is only the tokens newly given. alpha01 already had one and is not counted.
  EXPECT_EQ(*given, 2500);
  EXPECT_EQ(TokenRows(), "2501");
  // Distinct digests equal row count, so no two peers were given the same token.
  EXPECT_EQ(Value("SELECT COUNT(DISTINCT token_digest) FROM peer_subscription_token"), "2501");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer WHERE id NOT IN "
                  "(SELECT peer_id FROM peer_subscription_token)"),
            "0");
  EXPECT_EQ(GetSubscriptionLink(had_one)->token, had_token);

  // Each backfilled token finds its own peer.
  Result<Peer> last = SharedPeerTx().GetPeerByName("p2499");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(FindPeerBySubscriptionToken(GetSubscriptionLink(*last->Id)->token)->Id, last->Id);

  // Nothing left to do the next time.
  EXPECT_EQ(*BackfillSubscriptionTokens(1000), 0);
  EXPECT_EQ(TokenRows(), "2501");
}

TEST_F(SubscriptionServiceTest, UpdateIntervalFallsBackToTwelveHours) {
  // With no configuration row the interval is 12.
  EXPECT_EQ(*SubscriptionUpdateHours(), 12);
  ASSERT_TRUE(UpsertConfigValue(kConfigSubscriptionUpdateHours, " 48 ").has_value());
  EXPECT_EQ(*SubscriptionUpdateHours(), 48);
  ASSERT_TRUE(UpsertConfigValue(kConfigSubscriptionUpdateHours, "never").has_value());
  // An unparsable stored value falls back to 12 rather than failing the read.
  EXPECT_EQ(*SubscriptionUpdateHours(), 12);
  Exec("DELETE FROM config WHERE key = 'SUBSCRIPTION_UPDATE_HOURS'");
  EXPECT_EQ(*SubscriptionUpdateHours(), 12);
}

}  // namespace
}  // namespace kelto::service
