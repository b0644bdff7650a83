/*
 * Exercises the peer store against a real SQLite database supplied by the StoreTest fixture. Each
 * test seeds rows with AddPeer, calls the store through SharedPeerTx, WithPeerTx or the free
 * functions, and then reads the peer table back with raw SQL through Value, Column and PeerValue.
 * Failures are checked by error kind: kPeerNotFound, kSystemError or kSqliteNotInitialized.
 * Storage failures are also checked by the SQLite message found in the log after CaptureLog.
 * PeerPageTest adds twelve rows with staggered create times for the paging and filter checks, and
 * the last test runs the calls with no database open.
 */
#include "store/peer_store.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_errors.h"
#include "store/store_fixture.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class PeerStoreTest : public StoreTest {
 protected:
  // Inserts a peer with unique auth id and digest; returns its id.
  int64_t AddPeer(const std::string& name, const std::string& create_time = "",
                  const std::string& remark = "", int64_t disabled = 0) {
    // AuthId and SecretDigest are derived from the name, so distinct names keep all three unique
    // columns (name, auth_id, secret_digest) distinct across seeded peers.
    Peer peer;
    peer.Name = name;
    peer.AuthId = "auth-" + name;
    peer.SecretDigest = "digest-" + name;
    peer.SecretEncrypted = "v1:sealed-" + name;
    peer.Remark = remark;
    peer.Disabled = disabled;
    // With no Id set, SavePeer inserts a row and returns the new id.
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // On failure the expectation records the store's message, and 0 is returned in place of an id
    // so the test can go on.
    if (!id.has_value()) return 0;
    // SavePeer stamps create_time itself, so a fixed time is written afterwards with a raw UPDATE.
    // The newest-first listing and paging tests rely on these values. An empty string keeps the
    // stamped time.
    if (!create_time.empty()) {
      Exec("UPDATE peer SET create_time = '" + create_time +
           "' WHERE id = " + std::to_string(*id));
    }
    return *id;
  }

  // A peer whose Name is unset shows up as "?", so it still appears in a failed comparison instead
  // of dropping out.
  static std::vector<std::string> Names(const std::vector<Peer>& peers) {
    std::vector<std::string> names;
    for (const Peer& peer : peers) names.push_back(peer.Name.value_or("?"));
    return names;
  }

  // The column text is spliced into the SELECT, so callers can pass an expression such as "name ||
  // '|' || remark" and compare several columns as one string.
  std::string PeerValue(const std::string& column, int64_t id) {
    return Value("SELECT " + column + " FROM peer WHERE id = " + std::to_string(id));
  }
};

// GetPeer takes a WHERE condition with ? placeholders plus a value list. Both seeded rows share
// the remark, and the test expects the earlier insert.
TEST_F(PeerStoreTest, GetPeerFindsTheFirstMatchOrTheMissingPeerError) {
  int64_t first = AddPeer("alpha01", "", "shared");
  AddPeer("bravo02", "", "shared");

  Result<Peer> found = SharedPeerTx().GetPeer("remark = ?", {"shared"});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->Id, first);
  EXPECT_EQ(found->Name, "alpha01");
  EXPECT_EQ(found->AuthId, "auth-alpha01");
  EXPECT_EQ(found->SecretEncrypted, "v1:sealed-alpha01");
  // Fields AddPeer never sets come back with the column defaults: three devices and a zero quota.
  EXPECT_EQ(found->MaxDevices, 3);
  EXPECT_EQ(found->QuotaBytes, 0);
  EXPECT_THAT(found->CreateTime.value_or(""), MatchesRegex(kTimestampRegex));

  Result<Peer> missing = SharedPeerTx().GetPeer("name = ?", {"nobody"});
  ASSERT_FALSE(missing.has_value());
  // A missing peer is reported as kPeerNotFound, which IsNotFound accepts and which is distinct
  // from kAdminNotFound. Its message is "wrong password", not one that names the peer.
  EXPECT_TRUE(missing.error().Is(kPeerNotFound));
  EXPECT_FALSE(missing.error().Is(kAdminNotFound));
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "wrong password");

  // Values are parameters: a quote in a name is just a character.
  Result<Peer> injected = SharedPeerTx().GetPeer("name = ?", {"x' OR '1'='1"});
  ASSERT_FALSE(injected.has_value());
  EXPECT_TRUE(injected.error().Is(kPeerNotFound));

  // An "or" in a condition stays inside its own parentheses.
  Result<Peer> either = SharedPeerTx().GetPeer("name = ? or name = ?", {"bravo02", "alpha01"});
  ASSERT_TRUE(either.has_value());
  // Both rows match, and alpha01, the earlier insert, is returned even though bravo02 is the first
  // value in the list.
  EXPECT_EQ(either->Name, "alpha01");
}

// SavePeer without an Id inserts and fills unset fields with defaults. A clash on any unique
// column fails the save and adds no row.
TEST_F(PeerStoreTest, SavePeerInsertsWithDefaultsAndReportsTakenUniqueValues) {
  Peer minimal;
  minimal.Name = "minimal";
  minimal.AuthId = "auth-minimal";
  minimal.SecretDigest = "digest-minimal";
  Result<int64_t> id = SharedPeerTx().SavePeer(minimal);
  ASSERT_TRUE(id.has_value());
  // The concatenation reads four columns as one value. In SQLite a NULL operand makes the whole
  // result NULL, so the trailing empty field shows that secret_ciphertext is stored as an empty
  // string.
  EXPECT_EQ(Value("SELECT quota_bytes || '|' || max_devices || '|' || disabled || '|' || "
                  "secret_ciphertext FROM peer WHERE name = 'minimal'"),
            "0|3|0|");
  EXPECT_EQ(PeerValue("name", *id), "minimal");

  // Each case clashes on exactly one unique column and keeps the other two fresh, so the logged
  // constraint names which column was hit.
  struct Case {
    const char* name;
    std::string peer_name, auth_id, digest;
    const char* logged;
  };
  const Case kCases[] = {
      {"name", "minimal", "other-auth", "other-digest", "UNIQUE constraint failed: peer.name"},
      {"auth id", "other", "auth-minimal", "other-digest", "UNIQUE constraint failed: peer.auth_id"},
      {"digest", "other", "other-auth", "digest-minimal",
       "UNIQUE constraint failed: peer.secret_digest"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log capture starts before each save, so the expected message is checked against that
    // attempt.
    CaptureLog();
    Peer duplicate;
    duplicate.Name = c.peer_name;
    duplicate.AuthId = c.auth_id;
    duplicate.SecretDigest = c.digest;
    Result<int64_t> again = SharedPeerTx().SavePeer(duplicate);
    ASSERT_FALSE(again.has_value());
    // A constraint violation comes back as the generic kSystemError. The SQLite wording is checked
    // in the log.
    EXPECT_TRUE(again.error().Is(kSystemError));
    EXPECT_THAT(LogText(), HasSubstr(c.logged));
  }
  // None of the three failed inserts left a row behind.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "1");
}

// With an Id set, SavePeer updates that row when it exists and inserts under that id when it does
// not. Either way it returns the id.
TEST_F(PeerStoreTest, SavePeerWithAnIdWritesThatRow) {
  int64_t id = AddPeer("keeper1");
  // An old update_time is planted so the test can tell that the save refreshed it.
  Exec("UPDATE peer SET update_time = '2000-01-01 00:00:00'");
  Peer change;
  change.Id = id;
  change.Remark = "changed";
  change.QuotaBytes = 500;
  Result<int64_t> saved = SharedPeerTx().SavePeer(change);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, id);
  // Name stays "keeper1" although change.Name is unset, so unset fields are not written over.
  EXPECT_EQ(PeerValue("name || '|' || remark || '|' || quota_bytes", id), "keeper1|changed|500");
  EXPECT_NE(PeerValue("update_time", id), "2000-01-01 00:00:00");

  // No row has id 777, so this save inserts one under the given id.
  Peer fresh;
  fresh.Id = 777;
  fresh.Name = "fresh01";
  fresh.AuthId = "auth-fresh01";
  fresh.SecretDigest = "digest-fresh01";
  saved = SharedPeerTx().SavePeer(fresh);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, 777);
  EXPECT_EQ(PeerValue("name", 777), "fresh01");
}

// UpdatePeer writes a ColumnValues map to every listed id. Plain values are bound as parameters,
// and ColumnValue::Expr supplies an SQL expression with its own parameters, worked out against the
// current row.
TEST_F(PeerStoreTest, UpdatePeerWritesColumnsAndExpressionsAndStampsUpdateTime) {
  int64_t first = AddPeer("first01");
  int64_t second = AddPeer("second2");
  int64_t untouched = AddPeer("other03");
  // Baseline: download_bytes 5 and an old update_time on all three rows.
  Exec("UPDATE peer SET update_time = '2000-01-01 00:00:00', download_bytes = 5");

  // An empty map changes nothing, update_time included.
  ColumnValues none;
  // The empty map is not given an update_time entry, and no row changes.
  ASSERT_TRUE(SharedPeerTx().UpdatePeer({first}, none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(PeerValue("update_time", first), "2000-01-01 00:00:00");

  // With the baseline of 5, the expression "download_bytes + ?" bound to 1000 leaves 1005 in each
  // updated row.
  ColumnValues columns = {
      {"download_bytes", ColumnValue::Expr("download_bytes + ?", {1000})},
      {"remark", "note"},
  };
  // Id 9999 has no row. It is passed over and does not fail the call.
  ASSERT_TRUE(SharedPeerTx().UpdatePeer({first, second, 9999}, columns));
  EXPECT_TRUE(columns.contains("update_time"));  // the caller's map gains it
  for (int64_t id : {first, second}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(PeerValue("download_bytes || '|' || remark", id), "1005|note");
    EXPECT_THAT(PeerValue("update_time", id), MatchesRegex(kTimestampRegex));
    EXPECT_NE(PeerValue("update_time", id), "2000-01-01 00:00:00");
  }
  // The unlisted row keeps its 5, its empty remark and its old stamp.
  EXPECT_EQ(PeerValue("download_bytes || '|' || remark || '|' || update_time", untouched),
            "5||2000-01-01 00:00:00");

  // Column names become statement text, so unknown ones are refused before
  // anything runs.
  const char* kBadColumns[] = {"no_such_column", "remark = 'x', name", "name; DROP TABLE peer"};
  for (const char* bad : kBadColumns) {
    SCOPED_TRACE(bad);
    CaptureLog();
    // The valid remark entry in the same map is not written either: remark stays "note", as
    // checked below.
    ColumnValues rejected = {{bad, "x"}, {"remark", "should not be written"}};
    Status status = SharedPeerTx().UpdatePeer({first}, rejected);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(kSystemError));
    EXPECT_THAT(LogText(), HasSubstr("unknown column"));
    EXPECT_EQ(PeerValue("remark", first), "note");
  }
}

// Renaming first01 to a name already taken breaks the unique constraint. The call returns
// kSystemError, and the SQLite message appears in the log.
TEST_F(PeerStoreTest, UpdatePeerReportsStorageFailures) {
  int64_t first = AddPeer("first01");
  AddPeer("second2");
  CaptureLog();
  ColumnValues columns = {{"name", "second2"}};
  Status status = SharedPeerTx().UpdatePeer({first}, columns);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("UNIQUE constraint failed: peer.name"));
}

// Id 4242 has no row and is ignored. An empty id list succeeds and deletes nothing.
TEST_F(PeerStoreTest, DeletePeerRemovesOnlyTheGivenIds) {
  int64_t first = AddPeer("first01");
  int64_t second = AddPeer("second2");
  int64_t third = AddPeer("third03");
  ASSERT_TRUE(DeletePeer({first, third, 4242}));
  EXPECT_THAT(Column("SELECT id FROM peer"), ElementsAre(std::to_string(second)));
  ASSERT_TRUE(DeletePeer({}));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "1");
}

// StampPeerConnections takes (id, time) pairs and writes last_connection_at and update_time for
// each pair, all in one transaction.
TEST_F(PeerStoreTest, StampPeerConnectionsWritesTheWholeListInOneTransaction) {
  int64_t first = AddPeer("first01");
  int64_t second = AddPeer("second2");
  int64_t untouched = AddPeer("other03");
  Exec("UPDATE peer SET update_time = '2000-01-01 00:00:00'");

  // In order: the second entry of `first` is the one kept; an id without a
  // row is passed over without failing the rest.
  ASSERT_TRUE(StampPeerConnections({{first, 100}, {4242, 5}, {second, 200}, {first, 150}}));
  // first is stamped with 100 and then 150 in the same call; the later pair wins.
  EXPECT_EQ(PeerValue("last_connection_at", first), "150");
  EXPECT_EQ(PeerValue("last_connection_at", second), "200");
  for (int64_t id : {first, second}) {
    EXPECT_THAT(PeerValue("update_time", id), MatchesRegex(kTimestampRegex));
    EXPECT_NE(PeerValue("update_time", id), "2000-01-01 00:00:00");
  }
  // The row left out of the list keeps 0 and its old stamp, and no row was created for 4242.
  EXPECT_EQ(PeerValue("last_connection_at || '|' || update_time", untouched),
            "0|2000-01-01 00:00:00");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "3");

  // An empty list succeeds.
  ASSERT_TRUE(StampPeerConnections({}));

  // One refused row undoes the stamps written before it in the same call.
  Exec("CREATE TRIGGER refuse_second BEFORE UPDATE OF last_connection_at ON peer "
       "WHEN OLD.name = 'second2' BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  CaptureLog();
  Status refused = StampPeerConnections({{first, 300}, {untouched, 300}, {second, 300}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("stamp refused"));
  // Both rows keep the values from before the failed call: 150 and 0.
  EXPECT_EQ(PeerValue("last_connection_at", first), "150");
  EXPECT_EQ(PeerValue("last_connection_at", untouched), "0");
}

// ListPeer returns the matching rows ordered by create_time, newest first. hidden1 is the newest
// row but is left out by its remark.
TEST_F(PeerStoreTest, ListPeerNewestFirst) {
  AddPeer("middle1", "2024-02-01 00:00:00", "listed");
  AddPeer("oldest1", "2024-01-01 00:00:00", "listed");
  AddPeer("newest1", "2024-03-01 00:00:00", "listed");
  AddPeer("hidden1", "2024-04-01 00:00:00", "other");
  Result<std::vector<Peer>> listed = ListPeer("remark = ?", {"listed"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(Names(*listed), ElementsAre("newest1", "middle1", "oldest1"));

  // The always-true condition with no values lists every row.
  Result<std::vector<Peer>> all = ListPeer("1 = 1", {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(PeerStoreTest, NamedLookupsFindTheirPeer) {
  int64_t alpha = AddPeer("alpha01");
  int64_t bravo = AddPeer("bravo02");

  PeerTx& tx = SharedPeerTx();
  struct Case {
    const char* name;
    std::function<Result<Peer>()> lookup;
    std::optional<int64_t> expected_id;  // nullopt: kPeerNotFound
  };
  // GetPeerByNameExcept(name, id) finds a peer with that name whose id differs from id. Passing 0
  // finds alpha01, and passing alpha's own id finds nothing. Name matching is case-sensitive, as
  // "ALPHA01" shows.
  const Case kCases[] = {
      {"by id", [&] { return tx.GetPeerById(bravo); }, bravo},
      {"by auth id", [&] { return tx.GetPeerByAuthId("auth-alpha01"); }, alpha},
      {"by name", [&] { return tx.GetPeerByName("bravo02"); }, bravo},
      {"by digest", [&] { return tx.GetPeerBySecretDigest("digest-bravo02"); }, bravo},
      {"name, any peer", [&] { return tx.GetPeerByNameExcept("alpha01", 0); }, alpha},
      {"name, another peer", [&] { return tx.GetPeerByNameExcept("alpha01", bravo); }, alpha},
      {"name, only itself", [&] { return tx.GetPeerByNameExcept("alpha01", alpha); }, std::nullopt},
      {"unknown id", [&] { return tx.GetPeerById(4242); }, std::nullopt},
      {"name is exact", [&] { return tx.GetPeerByName("ALPHA01"); }, std::nullopt},
      {"quoted value stays a value", [&] { return tx.GetPeerByAuthId("x' OR '1'='1"); },
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Peer> found = c.lookup();
    if (!c.expected_id.has_value()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().Is(kPeerNotFound));
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->Id, c.expected_id);
  }

  // Auth ids that match no peer are skipped, so three ids yield two peers.
  Result<std::vector<Peer>> listed = ListPeersByAuthIds({"auth-bravo02", "auth-nobody", "auth-alpha01"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  Result<std::vector<Peer>> all = ListAllPeers();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
}

// ForEachPeer hands over peers in the same order as ListAllPeers and stops at the first error the
// visitor returns.
TEST_F(PeerStoreTest, WalkOverAllPeersKeepsTheListOrderAndStopsAtTheFirstError) {
  for (const char* name : {"walk001", "walk002", "walk003", "walk004"}) AddPeer(name);
  Result<std::vector<Peer>> all = ListAllPeers();
  ASSERT_TRUE(all.has_value());

  std::vector<int64_t> walked;
  ASSERT_TRUE(ForEachPeer([&](const Peer& peer) -> Status {
                walked.push_back(peer.Id.value_or(0));
                return Ok();
              }).has_value());
  std::vector<int64_t> listed;
  for (const Peer& peer : *all) listed.push_back(peer.Id.value_or(0));
  EXPECT_EQ(walked, listed);

  // The visitor's own error comes back unchanged, and no peer after the one
  // that failed is handed over.
  walked.clear();
  Status stopped = ForEachPeer([&](const Peer& peer) -> Status {
    walked.push_back(peer.Id.value_or(0));
    // Failing on the second peer should end the walk with exactly two visits.
    if (walked.size() == 2) return Error("visitor gave up");
    return Ok();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "visitor gave up");
  EXPECT_EQ(walked.size(), 2u);
}

TEST_F(PeerStoreTest, NamedWritesTouchOnlyTheirColumnsAndRows) {
  int64_t first = AddPeer("first01");
  int64_t second = AddPeer("second2");
  int64_t untouched = AddPeer("other03");
  Exec("UPDATE peer SET download_bytes = 5, upload_bytes = 6, update_time = '2000-01-01 00:00:00'");
  // Eight columns joined into one string, so a single comparison checks that only the intended
  // columns changed.
  const std::string kState =
      "name || '|' || remark || '|' || quota_bytes || '|' || download_bytes || '|' || "
      "upload_bytes || '|' || disabled || '|' || banned_until || '|' || last_connection_at";

  // Only the present fields are written; id and time stamps of the record
  // are never taken from it.
  Peer fields;
  // The record names untouched in Id and a 1999 CreateTime, yet the write goes to first and
  // neither value is used.
  fields.Id = untouched;
  fields.Remark = "changed";
  fields.QuotaBytes = 100;
  fields.CreateTime = "1999-01-01 00:00:00";
  ASSERT_TRUE(SharedPeerTx().UpdatePeerFields(first, fields));
  // Traced: name is kept, remark and quota come from the record, traffic stays at the 5/6
  // baseline, and the other fields stay 0.
  EXPECT_EQ(PeerValue(kState, first), "first01|changed|100|5|6|0|0|0");
  EXPECT_NE(PeerValue("create_time", first), "1999-01-01 00:00:00");
  EXPECT_NE(PeerValue("update_time", first), "2000-01-01 00:00:00");
  // No present field: nothing written, update_time included.
  ASSERT_TRUE(SharedPeerTx().UpdatePeerFields(second, Peer{}));
  EXPECT_EQ(PeerValue("update_time", second), "2000-01-01 00:00:00");

  // Id 4242 has no row and is ignored.
  ASSERT_TRUE(SharedPeerTx().SetPeerDisabled({first, second, 4242}, 1));
  ASSERT_TRUE(SharedPeerTx().BanPeerUntil({second}, 1700));
  ASSERT_TRUE(StampPeerConnections({{first, 1800}}));
  ASSERT_TRUE(SharedPeerTx().ResetPeerTraffic({second}));
  EXPECT_EQ(PeerValue(kState, first), "first01|changed|100|5|6|1|0|1800");
  // second: remark empty, quota 0, traffic reset from 5/6 to 0/0, disabled, banned until 1700,
  // never stamped.
  EXPECT_EQ(PeerValue(kState, second), "second2||0|0|0|1|1700|0");

  // Additions happen inside the statement, on the transaction's connection.
  ASSERT_TRUE(WithPeerTx([&](PeerTx&) -> Status {
    std::shared_ptr<Database> db = CurrentDatabase();
    return db->WithConnection([&](Connection& conn) -> Status {
      TRY(AddPeerTrafficOn(conn, first, 10, 20));
      return AddPeerTrafficOn(conn, first, 1, 2);
    });
  }));
  // 5 + 10 + 1 = 16 downloaded and 6 + 20 + 2 = 28 uploaded.
  EXPECT_EQ(PeerValue(kState, first), "first01|changed|100|16|28|1|0|1800");
  // The third row is untouched by every named write above, stamp included.
  EXPECT_EQ(PeerValue(kState, untouched), "other03||0|5|6|0|0|0");
  EXPECT_EQ(PeerValue("update_time", untouched), "2000-01-01 00:00:00");
}

// Adds twelve seeded peers for paging and filter tests. Row i gets create day i + 1, a remark that
// alternates between even and odd rows, and the disabled flag on its first three rows.
class PeerPageTest : public PeerStoreTest {
 protected:
  void SetUp() override {
    PeerStoreTest::SetUp();
    // p01 is the oldest, p12 the newest; four names contain "ab" in some case.
    const char* kNames[] = {"p01",    "p02",    "xAbx03", "p04",    "p05",    "p06",
                            "ab07",   "p08",    "p09",    "zzAB10", "p11",    "p12aB"};
    for (int i = 0; i < 12; ++i) {
      AddPeer(kNames[i], fmt::format("2024-01-{:02} 00:00:00", i + 1),
              i % 2 == 0 ? "even row" : "odd row", i < 3 ? 1 : 0);
    }
  }

  // A failed page comes back as a single "error: ..." entry so a mismatch shows the message. total
  // is left alone in that case.
  std::vector<std::string> PageNames(const PeerPageQuery& query, int64_t* total = nullptr) {
    Result<PeerPage> page = PagePeer(query);
    if (!page.has_value()) return {"error: " + page.error().message()};
    if (total != nullptr) *total = page->total;
    return Names(page->peers);
  }
};

// The cases show a page size of 10 and the first page when the values are absent, zero or
// negative. total counts all twelve rows whichever page is asked for.
TEST_F(PeerPageTest, DefaultsAndPaging) {
  struct Case {
    const char* name;
    std::optional<int64_t> page_num, page_size;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> kFirstTen = {"p12aB", "p11", "zzAB10", "p09", "p08",
                                              "ab07",  "p06", "p05",    "p04", "xAbx03"};
  // Pages of five from the newest: page 2 holds rows 6 to 10 of the newest-first order, and page 4
  // starts past the twelve rows, so it is empty.
  const Case kCases[] = {
      {"absent", std::nullopt, std::nullopt, kFirstTen},
      {"zero and zero", 0, 0, kFirstTen},
      {"negative", -3, -1, kFirstTen},
      {"second page", 2, 10, {"p02", "p01"}},
      {"pages of five", 2, 5, {"ab07", "p06", "p05", "p04", "xAbx03"}},
      {"past the end", 4, 5, {}},
      {"huge page number", std::numeric_limits<int64_t>::max(), 10, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PeerPageQuery query;
    query.page_num = c.page_num;
    query.page_size = c.page_size;
    int64_t total = -1;
    EXPECT_EQ(PageNames(query, &total), c.expected);
    EXPECT_EQ(total, 12);
  }
}

// Each case checks the page and the total together. The total counts every match, not just the
// rows on the page.
TEST_F(PeerPageTest, FiltersAndTheirTotals) {
  struct Case {
    const char* name;
    PeerPageQuery query;
    std::vector<std::string> expected;
    int64_t total;
  };
  PeerPageQuery by_name;
  by_name.name = "ab";
  PeerPageQuery empty_name;
  empty_name.name = "";
  PeerPageQuery disabled;
  disabled.disabled = 1;
  PeerPageQuery by_remark;
  by_remark.remark = "EVEN";
  by_remark.page_size = 3;
  PeerPageQuery combined;
  combined.name = "AB";
  combined.remark = "odd";
  combined.disabled = 0;
  PeerPageQuery wildcard;
  wildcard.name = "p_1";
  PeerPageQuery no_match;
  no_match.name = "nothing";
  // The name filter matches a substring in any letter case, and "_" matches any one character. So
  // "p_1" finds p01 and p11, but not p12aB. The remark "EVEN" matches the six "even row" peers; in
  // pages of three the newest are p11, p09 and ab07. Combined: of the four "ab" names, only zzAB10
  // and p12aB have an odd-row remark and are enabled.
  const Case kCases[] = {
      {"name in any letter case", by_name, {"p12aB", "zzAB10", "ab07", "xAbx03"}, 4},
      {"empty name does not filter",
       empty_name,
       {"p12aB", "p11", "zzAB10", "p09", "p08", "ab07", "p06", "p05", "p04", "xAbx03"},
       12},
      {"disabled", disabled, {"xAbx03", "p02", "p01"}, 3},
      {"remark, paged", by_remark, {"p11", "p09", "ab07"}, 6},
      {"all filters together", combined, {"p12aB", "zzAB10"}, 2},
      {"underscore is a wildcard", wildcard, {"p11", "p01"}, 2},
      {"no match", no_match, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int64_t total = -1;
    EXPECT_EQ(PageNames(c.query, &total), c.expected);
    EXPECT_EQ(total, c.total);
  }
}

// A start time later than every row and an end time of 1 still return the same twelve rows and the
// same total, so neither bound is applied as a filter.
TEST_F(PeerPageTest, StartAndEndTimesDoNotFilter) {
  PeerPageQuery plain;
  plain.page_size = 20;
  PeerPageQuery timed = plain;
  timed.start_time = 4102444800000;  // 2100-01-01, after every row
  timed.end_time = 1;
  int64_t plain_total = 0;
  int64_t timed_total = 0;
  std::vector<std::string> expected = PageNames(plain, &plain_total);
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(PageNames(timed, &timed_total), expected);
  EXPECT_EQ(timed_total, plain_total);
}

// With the table dropped, paging fails with kSystemError and returns no partial page, and the
// SQLite message is logged.
TEST_F(PeerPageTest, StorageFailureGivesSystemErrorAndNoPage) {
  Exec("DROP TABLE peer");
  CaptureLog();
  Result<PeerPage> page = PagePeer({});
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("no such table: peer"));
}

// WithPeerTx runs its callback in one transaction. It commits when the callback returns Ok and
// rolls back otherwise, returning the callback's error as it is.
TEST_F(PeerStoreTest, WithPeerTxCommitsOrRollsBack) {
  // A failure after an insert leaves no peer behind and comes back unchanged.
  Status failed = WithPeerTx([&](PeerTx& tx) -> Status {
    Peer peer;
    peer.Name = "rolled1";
    peer.AuthId = "auth-rolled1";
    peer.SecretDigest = "digest-rolled1";
    TRY(tx.SavePeer(peer));
    // The transaction sees its own insert.
    Result<Peer> seen = tx.GetPeer("name = ?", {"rolled1"});
    if (!seen.has_value()) return Fail("own insert not visible");
    return Fail("stop here");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "stop here");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "0");

  // A duplicate in the middle of a batch undoes the whole batch.
  AddPeer("taken01");
  CaptureLog();
  // batch01 is inserted, then taken01 clashes with the existing row, so the rollback removes
  // batch01 too.
  Status batch = WithPeerTx([&](PeerTx& tx) -> Status {
    for (const char* name : {"batch01", "taken01"}) {
      Peer peer;
      peer.Name = name;
      peer.AuthId = std::string("batch-auth-") + name;
      peer.SecretDigest = std::string("batch-digest-") + name;
      TRY(tx.SavePeer(peer));
    }
    return Ok();
  });
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(batch.error().Is(kSystemError));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer WHERE name = 'batch01'"), "0");
  EXPECT_THAT(LogText(), HasSubstr("UNIQUE constraint failed: peer.name"));

  // Success commits every step, updates included.
  int64_t taken = std::stoll(Value("SELECT id FROM peer WHERE name = 'taken01'"));
  Status committed = WithPeerTx([&](PeerTx& tx) -> Status {
    Peer peer;
    peer.Name = "commit1";
    peer.AuthId = "auth-commit1";
    peer.SecretDigest = "digest-commit1";
    TRY(tx.SavePeer(peer));
    // upload_bytes starts at 0 for taken01, so adding 7 leaves "7" once committed.
    ColumnValues columns = {{"upload_bytes", ColumnValue::Expr("upload_bytes + ?", {7})}};
    TRY(tx.UpdatePeer({taken}, columns));
    return Ok();
  });
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer WHERE name = 'commit1'"), "1");
  EXPECT_EQ(PeerValue("upload_bytes", taken), "7");
}

// InitSqliteDBAt fails because the folder does not exist. After that, WithPeerTx returns
// kSqliteNotInitialized without calling its callback, and SharedPeerTx and StampPeerConnections
// fail the same way.
TEST_F(TempDbTest, PeerOperationsWithoutADatabase) {
  // A failed open leaves no process-wide database.
  CaptureLog();
  ASSERT_FALSE(InitSqliteDBAt(dir_ + "/missing-folder/kelto-admin.db").has_value());
  bool ran = false;
  Status status = WithPeerTx([&](PeerTx&) -> Status {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(kSqliteNotInitialized));
  EXPECT_FALSE(ran);
  Result<Peer> peer = SharedPeerTx().GetPeer("1 = 1", {});
  ASSERT_FALSE(peer.has_value());
  EXPECT_TRUE(peer.error().Is(kSqliteNotInitialized));
  Status stamped = StampPeerConnections({{1, 1}});
  ASSERT_FALSE(stamped.has_value());
  EXPECT_TRUE(stamped.error().Is(kSqliteNotInitialized));
}

}  // namespace
}  // namespace kelto
