// The audit log end to end: administrator actions through the API (beside
// the Hysteria2 stand-in, which answers the kicks), the rows they leave, the
// filters and the export, and the transaction rule.
#include "api/audit_handlers.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/stand_in_fixture.h"
#include "service/audit/audit.h"
#include "store/admin_store.h"
#include "store/audit_store.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/peer_store.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each of these strings is sent through the API during the first test and then searched for in the
// dump of every audit row, so they have to stay distinct from any text a row would carry anyway.
constexpr char kPeerSecret[] = "audit-peer-secret-0001";
constexpr char kNewPeerSecret[] = "audit-peer-secret-0002";
constexpr char kPassword[] = "Auditor-pass-1";
constexpr char kNewPassword[] = "Auditor-pass-2";

// Helpers for reading the audit log through the API and for a second administrator who signs in by
// password. The rows written for requests sent with the default token name that administrator as
// root.
class AuditApiTest : public testing::StandInTest {
 protected:
  // Every row, newest first.
  std::vector<json> Rows(const std::string& query = "") {
    // One page of 100 is enough for every test here, which write at most fifteen rows;
    // pageSize=101 is refused below. Any filter in query must start with "&" because it is
    // appended after pageSize.
    json page = Call("GET", "/api/audit?pageNum=1&pageSize=100" + query);
    EXPECT_EQ(page["code"], 20000) << page.dump();
    std::vector<json> rows;
    // A failed call leaves records null, and iterating it yields no rows, so the size checks
    // report the failure instead of a crash.
    for (const json& row : page["data"]["records"]) rows.push_back(row);
    return rows;
  }

  // An administrator who signs in with a password.
  void AddAuditor() {
    // A real hash is needed because the login route has to verify the password. The fixture's own
    // administrator is saved with an empty hash and is only ever used through its token.
    Result<std::string> hash = HashPassword(kPassword);
    ASSERT_TRUE(hash.has_value());
    AdminUser admin;
    admin.Username = "auditor";
    admin.PasswordHash = *hash;
    ASSERT_TRUE(SaveAdminUser(admin).has_value());
  }

  // Sent without the default token, so the only identity the sign-in row can record is the
  // username in the body.
  json Login(const std::string& password) {
    return Call("POST", "/api/auth/login",
                json{{"username", "auditor"}, {"pass", password}}.dump(), false);
  }
};

// Each action leaves one row naming who, from where, what and on what, and
// no row carries a secret, a token or a password.
TEST_F(AuditApiTest, EveryActionLeavesOneRowWithoutSecrets) {
  AddAuditor();
  // This list grows as the test receives tokens, and every one of them must be absent from every
  // row.
  std::vector<std::string> secrets = {kPeerSecret, kNewPeerSecret, kPassword, kNewPassword};

  json signed_in = Login(kPassword);
  ASSERT_EQ(signed_in["code"], 20000) << signed_in.dump();
  const std::string auditor_token = signed_in["data"]["accessToken"];
  secrets.push_back(auditor_token);
  // A wrong password answers 50000 and still leaves a row, sign_in_failed with outcome failed, as
  // the second entry of the expected list.
  EXPECT_EQ(Login("not-the-password")["code"], 50000);
  httplib::Headers as_auditor = {{"Authorization", "Bearer " + auditor_token}};
  // A raw client is used because Call always sends the default token, while this change has to act
  // as the auditor. The unparsed body is only searched for the success code.
  httplib::Result changed = Client().Post(
      "/api/admin/change-password", as_auditor,
      json{{"oldPassword", kPassword}, {"newPassword", kNewPassword}}.dump(), "application/json");
  ASSERT_TRUE(changed);
  EXPECT_THAT(changed->body, HasSubstr("20000"));

  // maxDevices starts at 3 so that the update's summary can be checked below as a change from 3 to
  // 5.
  json created = Call("POST", "/api/peers",
                      json{{"name", "audit01"}, {"secret", kPeerSecret}, {"quotaBytes", -1},
                           {"expiresAt", 0}, {"maxDevices", 3}, {"disabled", 0}}
                          .dump());
  ASSERT_EQ(created["code"], 20000) << created.dump();
  const int64_t id = created["data"]["id"];
  const std::string peer = fmt::format("/api/peers/{}", id);
  // The PATCH changes three fields at once. The summary must show old and new values for remark
  // and maxDevices, but the secret only as "changed".
  EXPECT_EQ(Call("PATCH", peer,
                 json{{"remark", "office"}, {"maxDevices", 5}, {"secret", kNewPeerSecret}}.dump())
                ["code"],
            20000);
  EXPECT_EQ(Call("PATCH", peer + "/kick", R"({"bannedUntil":4102444800000})")["code"], 20000);
  EXPECT_EQ(Call("PATCH", peer + "/release-kick")["code"], 20000);
  EXPECT_EQ(Call("PATCH", peer + "/reset-traffic")["code"], 20000);
  // The rotation returns the new subscription token, which is then added to the secrets so that no
  // row may carry it.
  json rotated = Call("PATCH", peer + "/subscription/rotate");
  ASSERT_EQ(rotated["code"], 20000) << rotated.dump();
  const std::string subscription_token = rotated["data"]["token"];
  ASSERT_FALSE(subscription_token.empty());
  secrets.push_back(subscription_token);
  // The plain export and the export with secrets each leave their own action. The body of the
  // second one is then imported, so the import finds the same peer and reports it under updated.
  ASSERT_TRUE(Client().Post("/api/peer-export", Auth(), "", "application/json"));
  httplib::Result with_secrets =
      Client().Post("/api/peer-export?includeSecrets=true", Auth(), "", "application/json");
  ASSERT_TRUE(with_secrets);
  httplib::MultipartFormDataItems items = {{"file", with_secrets->body, "peers.json",
                                            "application/json"}};
  ASSERT_THAT(Client().Post("/api/peer-import", Auth(), items)->body, HasSubstr("20000"));
  // Retention goes from its stored default of 90 to 30, as the settings_change row checks further
  // down.
  EXPECT_EQ(Call("POST", "/api/config/updateConfigs",
                 R"({"configUpdateDtos":[{"key":"AUDIT_RETENTION_DAYS","value":"30"}]})")["code"],
            20000);
  ASSERT_TRUE(Client().Post("/api/config/exportHysteria2Config", Auth(), "", "application/json"));
  // The delete comes last so that it becomes the newest row.
  EXPECT_EQ(Call("DELETE", peer)["code"], 20000);

  struct Expected {
    std::string action;
    std::string admin;
    std::string outcome;
    std::string target_name;
    std::string summary_key;  // a key the summary must hold ("" for none)
  };
  // The actions in the order the requests were sent, oldest first. Sign-in rows have no target
  // name, and the settings row takes the key as its target name.
  const std::vector<Expected> expected = {
      {"sign_in", "auditor", "ok", "", ""},
      {"sign_in_failed", "auditor", "failed", "", ""},
      {"password_change", "auditor", "ok", "auditor", "password"},
      {"peer_create", "root", "ok", "audit01", "maxDevices"},
      {"peer_update", "root", "ok", "audit01", "remark"},
      {"peer_kick", "root", "ok", "audit01", "bannedUntil"},
      {"peer_release", "root", "ok", "audit01", "bannedUntil"},
      {"peer_traffic_reset", "root", "ok", "audit01", "downloadBytes"},
      {"subscription_rotate", "root", "ok", "audit01", "subscriptionToken"},
      {"peer_export", "root", "ok", "", "peers"},
      {"peer_export_secrets", "root", "ok", "", "peers"},
      {"peer_import", "root", "ok", "", "updated"},
      {"settings_change", "root", "ok", "AUDIT_RETENTION_DAYS", "AUDIT_RETENTION_DAYS"},
      {"hysteria_config_export", "root", "ok", "", ""},
      {"peer_delete", "root", "ok", "audit01", "name"},
  };
  std::vector<json> rows = Rows();
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    // Rows come back newest first, so expected[i] is matched against the row counted from the end.
    // With 15 rows, i = 0 (sign_in) is rows[14].
    const json& row = rows[expected.size() - 1 - i];  // newest first
    SCOPED_TRACE(want.action);
    EXPECT_EQ(row["action"], want.action);
    EXPECT_EQ(row["admin"], want.admin);
    EXPECT_EQ(row["clientIp"], "127.0.0.1");
    EXPECT_EQ(row["outcome"], want.outcome);
    EXPECT_EQ(row["targetName"], want.target_name);
    if (!want.summary_key.empty()) {
      EXPECT_TRUE(row["summary"].contains(want.summary_key)) << row;
    }
    for (const std::string& secret : secrets) {
      EXPECT_THAT(row.dump(), Not(HasSubstr(secret)));
    }
  }
  // What changed, as the update's row tells it.
  const json& update = rows[expected.size() - 5]["summary"];
  EXPECT_EQ(update["remark"], json({{"old", ""}, {"new", "office"}}));
  EXPECT_EQ(update["maxDevices"], json({{"old", 3}, {"new", 5}}));
  EXPECT_EQ(update["secret"], "changed");
  // rows[15 - 13] = rows[2] is expected[12], settings_change. The old value "90" is the default
  // the store holds before this test sets 30.
  EXPECT_EQ(rows[expected.size() - 13]["summary"]["AUDIT_RETENTION_DAYS"],
            json({{"old", "90"}, {"new", "30"}}));
  // rows[11] is expected[3], peer_create, and its targetId is the new peer's id written as a
  // string.
  EXPECT_EQ(rows[expected.size() - 4]["targetId"], std::to_string(id));

  // The export holds the same rows, one JSON object a line, newest first.
  httplib::Result exported = Client().Post("/api/audit/export", Auth(), "{}", "application/json");
  ASSERT_TRUE(exported);
  EXPECT_THAT(exported->get_header_value("Content-Disposition"), HasSubstr(".jsonl"));
  // A body such as "a\nb\n" splits into "a", "b" and a last empty element. That empty element is
  // what shows that the final line also ends with a newline.
  std::vector<std::string> lines = SplitString(exported->body, '\n');
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");  // every line ends with a newline
  lines.pop_back();
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    json line = json::parse(lines[i], nullptr, false);
    // Each line is compared with the row at the same index, which proves the export keeps the
    // page's newest-first order.
    EXPECT_EQ(line, rows[i]) << lines[i];
  }
}

// A change that fails leaves no row, and a row that cannot be written undoes
// the change it describes.
TEST_F(AuditApiTest, AChangeAndItsRowCommitTogether) {
  json created = Call("POST", "/api/peers",
                      R"({"name":"audit02","quotaBytes":-1,"expiresAt":0,"maxDevices":3,"disabled":0})");
  ASSERT_EQ(created["code"], 20000);
  const std::string peer = fmt::format("/api/peers/{}", created["data"]["id"].get<int64_t>());
  // audit03 is created only so that renaming audit02 to audit03 can be refused.
  Call("POST", "/api/peers",
       R"({"name":"audit03","quotaBytes":-1,"expiresAt":0,"maxDevices":3,"disabled":0})");
  ASSERT_EQ(Rows().size(), 2u);

  // Refused by the service: no row.
  EXPECT_NE(Call("PATCH", peer, R"({"name":"audit03"})")["code"], 20000);
  // Three days is refused here, and the retention test below treats 3 as below the minimum.
  EXPECT_EQ(Call("POST", "/api/config/updateConfigs",
                 R"({"configUpdateDtos":[{"key":"AUDIT_RETENTION_DAYS","value":"3"}]})")["code"],
            50000);
  EXPECT_EQ(Rows().size(), 2u);

  // The log cannot be written: the change does not happen either.
  std::shared_ptr<Database> db = CurrentDatabase();
  ASSERT_TRUE(db->WithConnection([](Connection& conn) {
                  return conn.ExecScript("ALTER TABLE audit_log RENAME TO audit_log_gone");
                }).has_value());
  EXPECT_NE(Call("PATCH", peer, R"({"remark":"never"})")["code"], 20000);
  EXPECT_NE(Call("POST", "/api/config/updateConfigs",
                 R"({"configUpdateDtos":[{"key":"AUDIT_RETENTION_DAYS","value":"30"}]})")["code"],
            20000);
  EXPECT_NE(Call("DELETE", peer)["code"], 20000);
  // The peer can still be read, so the delete was undone. Its remark is still empty, and retention
  // is still 90.
  json read = Call("GET", peer)["data"];
  EXPECT_EQ(read["remark"], "");
  EXPECT_EQ(GetConfig(kConfigAuditRetentionDays)->Value, "90");
}

TEST_F(AuditApiTest, FiltersPagesAndRefusesUnknownActions) {
  const int64_t now = NowUnixMillis();
  struct Row {
    std::string action;
    std::string admin;
    int64_t at;
  };
  const std::vector<Row> seeded = {{"peer_create", "anna", now - 5000},
                                   {"peer_update", "anna", now - 4000},
                                   {"peer_update", "boris", now - 3000},
                                   {"settings_change", "boris", now - 2000},
                                   {"peer_update", "anna", now - 1000}};
  // Rows are written straight to the store, one second apart, so the expected times below are
  // known exactly.
  for (const Row& row : seeded) {
    ASSERT_TRUE(AppendAuditEntry({.created_at = row.at, .admin = row.admin,
                                  .action = row.action, .outcome = "ok", .summary = "{}"})
                    .has_value());
  }
  auto times = [&](const std::string& query) {
    std::vector<int64_t> at;
    for (const json& row : Rows(query)) at.push_back(row["time"]);
    return at;
  };
  struct Case {
    std::string query;
    std::vector<int64_t> times;
  };
  // from and to both include their ends, since now-4000 to now-2000 gives three rows. Empty
  // action= and admin= act as if the filter were absent.
  const std::vector<Case> cases = {
      {"", {now - 1000, now - 2000, now - 3000, now - 4000, now - 5000}},
      {"&action=peer_update", {now - 1000, now - 3000, now - 4000}},
      {"&admin=boris", {now - 2000, now - 3000}},
      {"&action=peer_update&admin=anna", {now - 1000, now - 4000}},
      {fmt::format("&from={}&to={}", now - 4000, now - 2000), {now - 2000, now - 3000, now - 4000}},
      {"&action=&admin=", {now - 1000, now - 2000, now - 3000, now - 4000, now - 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(times(c.query), c.times);
  }

  // Page 2 of size 2 skips the two newest rows (now-1000 and now-2000), so it starts at now-3000.
  // total still counts all five rows.
  json second = Call("GET", "/api/audit?pageNum=2&pageSize=2");
  EXPECT_EQ(second["data"]["total"], 5);
  ASSERT_EQ(second["data"]["records"].size(), 2u);
  EXPECT_EQ(second["data"]["records"][0]["time"], now - 3000);

  // An action name outside the known set is a validation error, 50001, reported on the field
  // "action". It is not treated as a filter that matches nothing.
  json unknown = Call("GET", "/api/audit?pageNum=1&pageSize=20&action=peer_destroy");
  EXPECT_EQ(unknown["code"], 50001);
  EXPECT_EQ(unknown["errors"][0]["field"], "action");
  EXPECT_EQ(Call("GET", "/api/audit?pageNum=1&pageSize=101")["code"], 50001);
  // Without a token, Call still sees HTTP 200, and the refusal shows only as code 50401.
  EXPECT_EQ(Call("GET", "/api/audit?pageNum=1&pageSize=20", "", false)["code"], 50401);
}

// The retention job keeps AUDIT_RETENTION_DAYS; a value that is not one is
// read as the default 90.
TEST_F(AuditApiTest, RetentionFollowsTheSetting) {
  const int64_t now = NowUnixMillis();
  constexpr int64_t kDay = 24LL * 3600 * 1000;
  struct Case {
    std::string setting;
    std::vector<int64_t> ages_days;  // of the rows written
    size_t kept;
  };
  // "7" with ages 1, 6, 8 and 40 days keeps 2 rows and deletes 2. " 30 " is trimmed and keeps 1
  // and 29. For "abc" and "3" the default of 90 applies, so a 91-day row goes and the 89-day and
  // 10-day rows stay.
  const std::vector<Case> cases = {
      {"7", {1, 6, 8, 40}, 2},
      {" 30 ", {1, 29, 31}, 2},
      {"abc", {1, 89, 91}, 2},
      {"3", {1, 10, 91}, 2},  // below the minimum: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Deleting everything before now + 1 also removes rows stamped exactly now, so each case
    // starts from an empty log.
    ASSERT_TRUE(DeleteAuditEntriesBefore(now + 1).has_value());
    ASSERT_TRUE(UpsertConfigValue(kConfigAuditRetentionDays, c.setting).has_value());
    for (int64_t age : c.ages_days) {
      ASSERT_TRUE(AppendAuditEntry({.created_at = now - age * kDay, .action = "sign_in",
                                    .outcome = "ok", .summary = "{}"})
                      .has_value());
    }
    // The job is given the same now that the rows were aged from, so the boundaries are exact. It
    // returns how many rows it deleted.
    Result<int64_t> deleted = service::DeleteExpiredAuditEntries(now);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(static_cast<size_t>(*deleted), c.ages_days.size() - c.kept);
    EXPECT_EQ(Rows().size(), c.kept);
  }
}

}  // namespace
}  // namespace kelto
