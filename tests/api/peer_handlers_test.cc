// The peer API end to end: the full route table on a real database file,
// served on loopback, with the Hysteria2 stand-in answering the online and
// kick calls and making the authentication calls.
#include "api/peer_handlers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/stand_in_fixture.h"
#include "http/router.h"
#include "http/server.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"
#include "service/admission/hysteria2_auth.h"
#include "sim.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "store/store_fixture.h"
#include "support/process.h"
#include "util/rate_limiter.h"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

// Adds request helpers to the fixture's served API, plus a way to continue the test on a second,
// newly migrated database.
class PeerApiTest : public testing::StandInTest {
 protected:
  // Closes this installation's database and opens a fresh one beside it,
  // with its own administrator; its peer keys are generated on first use.
  void SwitchToFreshInstallation() {
    // The current database is closed before another is opened at dir_/other.db; migrations run
    // before the config write, since the new file starts with no tables.
    ASSERT_TRUE(CloseSqliteDB().has_value());
    std::string other = dir_ + "/other.db";
    ASSERT_TRUE(InitSqliteDBAt(other).has_value());
    ASSERT_TRUE(runMigrations().has_value());
    // The new database starts without config, so kStandInSecret is stored again, and an
    // administrator is added so that authenticated calls keep working.
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, kStandInSecret).has_value());
    AddAdministrator();
  }

  // Posts the content as the multipart field "file" with the given filename; with no answer it
  // records a failure and returns null json, and a body that is not JSON parses to a discarded
  // value, so the callers' field checks fail instead of throwing.
  json Import(const std::string& content, const std::string& filename = "peers.json") {
    httplib::MultipartFormDataItems items = {{"file", content, filename, "application/json"}};
    httplib::Result answer = Client().Post("/api/peer-import", Auth(), items);
    if (!answer) {
      ADD_FAILURE() << "import: no answer";
      return json();
    }
    return json::parse(answer->body, nullptr, false);
  }

  // The upper-case "TRUE" still yields secrets in the export test below, so the flag is matched
  // without regard to case.
  httplib::Result Export(bool with_secrets) {
    return Client().Post(with_secrets ? "/api/peer-export?includeSecrets=TRUE"
                                      : "/api/peer-export",
                         Auth(), "", "application/json");
  }

  // Creates a peer through the API; its PeerVo.
  json Create(const std::string& name, const std::string& extra = "") {
    // Literal braces are doubled for fmt; extra is spliced in before the closing brace, so it must
    // begin with a comma.
    json answer = Call("POST", "/api/peers",
                       fmt::format(R"({{"name":"{}","quotaBytes":-1,"expiresAt":0,)"
                                   R"("maxDevices":3,"disabled":0{}}})",
                                   name, extra));
    EXPECT_EQ(answer["code"], 20000) << answer.dump();
    return answer["data"];
  }

  // "1 = 1" as the condition selects every peer; on failure it records the error and returns an
  // empty list.
  std::vector<Peer> AllPeers() {
    Result<std::vector<Peer>> peers = ListPeer("1 = 1", {});
    EXPECT_TRUE(peers.has_value());
    return peers.value_or(std::vector<Peer>{});
  }

};

// Binding and validation answer before any service call, with the path id
// read before the body.
TEST_F(PeerApiTest, ValidationMessages) {
  // Every case expects code 50001 and a non-empty errors list, with the message choosing among
  // three causes: a body that does not bind, failed rules, or a bad path id.
  json alpha = Create("alpha01");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string message;      // envelope message
    std::string item_code;    // first item's code
    std::string item_field;   // first item's field
  };
  const std::string bind = "запрос не разобран: проверьте формат и типы полей";
  const std::string rules = "проверка данных не пройдена";
  const std::string path = "идентификатор пира в адресе некорректен";
  // A number sent as text ("-1") is a binding failure, not a rule failure, while maxDevices 0
  // fails the rules just as a missing maxDevices does.
  const std::vector<Case> cases = {
      {"list without pageSize", "GET", "/api/peers?pageNum=1", "", rules, "", "pageSize"},
      {"create without maxDevices", "POST", "/api/peers",
       R"({"name":"beta0001","quotaBytes":-1,"expiresAt":0,"disabled":0})", rules, "", "maxDevices"},
      {"create with maxDevices 0", "POST", "/api/peers",
       R"({"name":"beta0001","quotaBytes":-1,"expiresAt":0,"maxDevices":0,"disabled":0})", rules,
       "", "maxDevices"},
      {"create with a full stop in the name", "POST", "/api/peers",
       R"({"name":"beta.001","quotaBytes":-1,"expiresAt":0,"maxDevices":1,"disabled":0})", rules,
       "peer_name", "name"},
      {"create with a number as text", "POST", "/api/peers",
       R"({"name":"beta0001","quotaBytes":"-1","expiresAt":0,"maxDevices":1,"disabled":0})", bind,
       "body_invalid", ""},
      {"letters as path id, bad body unread", "PATCH", "/api/peers/abc", "{not json", path,
       "body_invalid", "id"},
      {"zero path id", "GET", "/api/peers/0", "", path, "body_invalid", "id"},
      {"negative path id", "PATCH", "/api/peers/-3/kick", R"({"bannedUntil":1})", path,
       "body_invalid", "id"},
      {"kick without bannedUntil", "PATCH",
       fmt::format("/api/peers/{}/kick", alpha["id"].get<int64_t>()), "{}", rules, "",
       "bannedUntil"},
      {"secret too short", "PATCH", fmt::format("/api/peers/{}", alpha["id"].get<int64_t>()),
       R"({"secret":"abc"})", rules, "", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = Call(c.method, c.target, c.body);
    EXPECT_EQ(answer["code"], 50001) << answer.dump();
    EXPECT_EQ(answer["message"], c.message);
    ASSERT_TRUE(answer["errors"].is_array() && !answer["errors"].empty()) << answer.dump();
    if (!c.item_code.empty()) {
      EXPECT_EQ(answer["errors"][0]["code"], c.item_code);
    }
    // value("field", "") treats a missing field as "", which the binding case expects.
    EXPECT_EQ(answer["errors"][0].value("field", ""), c.item_field) << answer.dump();
  }
}

TEST_F(PeerApiTest, CreateChangeAndReadThroughTheApi) {
  // The remark is stored with its surrounding spaces removed, and the answer carries no secret.
  json alpha = Create("alpha01", R"(,"remark":"  office  ")");
  EXPECT_EQ(alpha["name"], "alpha01");
  EXPECT_EQ(alpha["remark"], "office");
  EXPECT_EQ(alpha["maxDevices"], 3);
  EXPECT_EQ(alpha["online"], false);
  EXPECT_FALSE(alpha.contains("secret"));
  EXPECT_THAT(alpha["createTime"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  int64_t id = alpha["id"];
  Create("gamma01");

  // Taken name, reported as a field failure.
  json taken = Call("POST", "/api/peers",
                    R"({"name":"gamma01","quotaBytes":-1,"expiresAt":0,"maxDevices":3,"disabled":0})");
  // A taken name is an error envelope whose first item is peer_name_taken on the name field, with
  // the name quoted in the message.
  EXPECT_EQ(taken["code"], 50000);
  EXPECT_EQ(taken["errors"][0]["code"], "peer_name_taken");
  EXPECT_EQ(taken["errors"][0]["field"], "name");
  EXPECT_EQ(taken["message"], "пир с именем \"gamma01\" уже существует");

  // The body's id is ignored; a blank name keeps the name; an empty remark
  // clears the note.
  json changed = Call("PATCH", fmt::format("/api/peers/{}", id),
                      R"({"id":999,"name":"   ","remark":"","maxDevices":5})");
  EXPECT_EQ(changed["code"], 20000) << changed.dump();
  json read = Call("GET", fmt::format("/api/peers/{}", id))["data"];
  EXPECT_EQ(read["name"], "alpha01");
  EXPECT_EQ(read["remark"], "");
  EXPECT_EQ(read["maxDevices"], 5);

  // Renaming onto an existing name is refused in the same way as creating with it.
  json rename = Call("PATCH", fmt::format("/api/peers/{}", id), R"({"name":"gamma01"})");
  EXPECT_EQ(rename["errors"][0]["code"], "peer_name_taken");

  // Listing: disabled filter and the online state of a reachable stand-in.
  Call("PATCH", fmt::format("/api/peers/{}", id), R"({"disabled":1})");
  // Filtering on disabled=1 leaves only alpha01, and onlineState is "ok" because the online call
  // succeeded.
  json page = Call("GET", "/api/peers?pageNum=1&pageSize=20&disabled=1")["data"];
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["records"][0]["name"], "alpha01");
  EXPECT_EQ(page["onlineState"], "ok");

  // Reading an unknown id fails, while release-kick and reset-traffic on the same id still answer
  // success.
  json missing = Call("GET", "/api/peers/987654");
  EXPECT_EQ(missing["code"], 50000);
  EXPECT_EQ(missing["message"], "wrong password");
  EXPECT_EQ(Call("PATCH", "/api/peers/987654/release-kick")["code"], 20000);
  EXPECT_EQ(Call("PATCH", "/api/peers/987654/reset-traffic")["code"], 20000);
}

// The backup that users rely on: exported with secrets from one
// installation, imported into another whose peer keys differ, and the same
// secrets authenticate there.
TEST_F(PeerApiTest, ExportWithSecretsRestoresIntoAnotherInstallation) {
  Create("alpha01", R"(,"secret":"alpha-secret-1","remark":"a <b> & c")");
  Create("beta0001");  // a generated secret
  // The chosen secret must admit a connection before the export, so a failure after the import
  // points at the import.
  ASSERT_TRUE(sim_->Connect("alpha-secret-1").ok);

  httplib::Result file = Export(true);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200);
  // The export is a download: binary content type, an attachment named PeerExport- followed by 14
  // digits and .json.
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file->get_header_value("Content-Transfer-Encoding"), "binary");
  EXPECT_THAT(file->get_header_value("Content-Disposition"),
              MatchesRegex("attachment; filename=PeerExport-[0-9]{14}\\.json"));
  // Same layout as the file codec: no trailing newline, four-space indents, and HTML-escaped
  // texts.
  EXPECT_NE(file->body.back(), '\n');
  EXPECT_THAT(file->body, HasSubstr("\n    {\n        \"id\": "));
  EXPECT_THAT(file->body, HasSubstr(R"("remark": "a \u003cb\u003e \u0026 c")"));
  json records = json::parse(file->body);
  ASSERT_EQ(records.size(), 2u);
  // Records come newest first, so beta0001, created last, is record 0; its generated secret is
  // kept to test admission after the import.
  EXPECT_EQ(records[0]["name"], "beta0001");  // newest first
  std::string beta_secret = records[0]["secret"];
  EXPECT_EQ(records[1]["secret"], "alpha-secret-1");
  std::vector<std::string> auth_ids = {records[0]["authId"], records[1]["authId"]};
  std::string key_before = GetConfig(kConfigPeerSecretKey)->Value.value_or("");

  SwitchToFreshInstallation();
  json imported = Import(file->body);
  EXPECT_EQ(imported["code"], 20000) << imported.dump();

  // The fresh installation's peer secret key differs from the old one, which is what makes the
  // admissions below depend on the import and not on copied key material.
  EXPECT_NE(GetConfig(kConfigPeerSecretKey)->Value.value_or(""), key_before);
  std::vector<Peer> peers = AllPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_THAT((std::vector<std::string>{*peers[0].AuthId, *peers[1].AuthId}),
              UnorderedElementsAreArray(auth_ids));
  for (const std::string& secret : {std::string("alpha-secret-1"), beta_secret}) {
    sim::ConnectResult admitted = sim_->Connect(secret);
    EXPECT_TRUE(admitted.ok) << secret << ": " << admitted.error;
  }
  // An unknown secret is still refused, so the admissions above are not simply accepting
  // everything.
  EXPECT_FALSE(sim_->Connect("not-a-secret-of-anyone").ok);
}

// Without secrets, re-imported into the same installation: every peer kept
// as it was and each one's sessions ended, because each record updates it.
TEST_F(PeerApiTest, ExportWithoutSecretsReimportedKeepsAndDisconnectsEveryPeer) {
  Create("alpha01", R"(,"secret":"alpha-secret-1")");
  Create("beta0001", R"(,"secret":"beta-secret-22","quotaBytes":1000)");
  httplib::Result file = Export(false);
  ASSERT_TRUE(file);
  // Without secrets the word "secret" appears nowhere in the file, neither as a key nor as a
  // value.
  EXPECT_THAT(file->body, ::testing::Not(HasSubstr("secret")));
  std::vector<Peer> before = AllPeers();

  // The upper-case PEERS.JSON is accepted, so the .json extension check ignores case.
  json imported = Import(file->body, "PEERS.JSON");
  EXPECT_EQ(imported["code"], 20000) << imported.dump();

  std::vector<Peer> after = AllPeers();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    Peer expected = before[i];
    // Only UpdateTime may change: the rest of each view and the stored SecretDigest must stay
    // equal, with peers listed in the same order.
    expected.UpdateTime = after[i].UpdateTime;
    EXPECT_EQ(service::ToPeerVo(after[i]), service::ToPeerVo(expected));
    EXPECT_EQ(after[i].SecretDigest, before[i].SecretDigest);
  }
  EXPECT_TRUE(sim_->Connect("alpha-secret-1").ok);
  std::vector<std::string> kicked;
  // Kicks() returns batches; they are flattened so that both authIds must have been kicked, in any
  // order.
  for (const auto& batch : sim_->Kicks()) kicked.insert(kicked.end(), batch.begin(), batch.end());
  EXPECT_THAT(kicked, UnorderedElementsAreArray({*before[0].AuthId, *before[1].AuthId}));
}

// Every refused file leaves the peers exactly as they were.
TEST_F(PeerApiTest, RefusedImportsChangeNothing) {
  // After each refused file, the peer count and alpha01's view must be unchanged.
  Create("alpha01", R"(,"secret":"alpha-secret-1")");
  std::vector<Peer> before = AllPeers();
  // record(i) names peers with five-digit padding (peer00001), and records(count) joins count of
  // them into one list.
  auto record = [](int i) {
    return fmt::format(R"({{"name":"peer{:05}","quotaBytes":-1,"expiresAt":0,"maxDevices":1,"disabled":0}})", i);
  };
  auto records = [&](int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + record(i);
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string content;
    std::string filename;
    int code;
    std::string message;
  };
  // The limits in these cases: 2 MiB + 1 bytes is too big, 5001 records exceeds 5000, a duplicate
  // is reported by 1-based position (record #3 repeats #1), and the wrong extension is the only
  // case with code 50001.
  const std::vector<Case> cases = {
      {"too big", std::string(2 * 1024 * 1024 + 1, ' '), "peers.json", 50000, "the file is too big"},
      {"wrong extension", "[]", "peers.txt", 50001, "импорт принимает только файлы .json"},
      {"bad UTF-8", "[\xff]", "peers.json", 50000, "content contains invalid UTF-8 or UTF-16"},
      {"two documents", "[] []", "peers.json", 50000,
       "json file must contain exactly one JSON document"},
      {"unknown key", R"([{"name":"gamma001","colour":"red"}])", "peers.json", 50000,
       "content Unmarshal err"},
      {"no records", "[]", "peers.json", 50000, "peer import: файл не содержит ни одной записи"},
      {"5001 records", records(5001), "peers.json", 50000,
       "peer import: слишком много записей: 5001 (максимум 5000)"},
      {"duplicate names", "[" + record(1) + "," + record(2) + "," + record(1) + "]", "peers.json",
       50000, "peer import: запись #3: имя \"peer00001\" дублирует запись #1"},
      {"reserved name", R"([{"name":"bootstrap-admin-peer","maxDevices":1}])", "peers.json", 50000,
       "peer import: запись #1: имя \"bootstrap-admin-peer\" зарезервировано установщиком и не "
       "может быть импортировано"},
      // Valid as a file, but the second record reuses the secret of the
      // existing peer: the first record's new peer goes with the rollback.
      {"fails in the middle of the transaction",
       R"([{"name":"gamma001","secret":"gamma-secret-1","quotaBytes":-1},)"
       R"({"name":"delta001","secret":"alpha-secret-1","quotaBytes":-1}])",
       "peers.json", 50000, "system error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = Import(c.content, c.filename);
    EXPECT_EQ(answer["code"], c.code) << answer.dump().substr(0, 400);
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
    std::vector<Peer> now = AllPeers();
    ASSERT_EQ(now.size(), before.size());
    // Only alpha01 exists, so element 0 is the whole table.
    EXPECT_EQ(service::ToPeerVo(now[0]), service::ToPeerVo(before[0]));
  }
}

// alpha is matched by authId and, with a new secret, gets a fresh 18-character authId; beta is
// matched by name because the file's authId is unknown, and takes that authId; the newcomer
// matches nothing and is created.
TEST_F(PeerApiTest, ImportMatchesByAuthIdThenByNameAndRenewsAuthIdOnANewSecret) {
  json alpha = Create("alpha01", R"(,"secret":"alpha-secret-1")");
  json beta = Create("beta0001", R"(,"secret":"beta-secret-22")");
  std::string alpha_auth = alpha["authId"];
  std::string beta_auth = beta["authId"];
  std::string file = fmt::format(
      R"([{{"authId":"{}","name":"alpha-renamed","secret":"alpha-secret-2","maxDevices":0}},)"
      R"({{"authId":"imported-id.1","name":"beta0001","quotaBytes":-1}},)"
      R"({{"name":"newcomer","quotaBytes":-1,"secret":"newcomer-secret"}}])",
      alpha_auth);
  json answer = Import(file);
  ASSERT_EQ(answer["code"], 20000) << answer.dump();

  Result<Peer> renamed = SharedPeerTx().GetPeer("id = ?", {alpha["id"].get<int64_t>()});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->Name, "alpha-renamed");
  EXPECT_EQ(renamed->MaxDevices, 3);  // 0 in the file means the default
  EXPECT_NE(renamed->AuthId, alpha_auth);
  EXPECT_EQ(renamed->AuthId->size(), 18u);
  Result<Peer> by_name = SharedPeerTx().GetPeer("id = ?", {beta["id"].get<int64_t>()});
  EXPECT_EQ(by_name->AuthId, "imported-id.1");
  EXPECT_TRUE(sim_->Connect("beta-secret-22").ok);  // no secret in the record: kept
  EXPECT_TRUE(sim_->Connect("newcomer-secret").ok);
  // alpha's old secret no longer admits, and the kicks cover the two updated peers but not the
  // newcomer.
  EXPECT_FALSE(sim_->Connect("alpha-secret-1").ok);
  std::vector<std::string> kicked;
  for (const auto& batch : sim_->Kicks()) kicked.insert(kicked.end(), batch.begin(), batch.end());
  EXPECT_THAT(kicked, UnorderedElementsAreArray({alpha_auth, beta_auth}));
}

TEST_F(PeerApiTest, ExportWithSecretsFailsWholeOnASecretThatCannotBeOpened) {
  Create("alpha01");
  json beta = Create("beta0001");
  // The ciphertext column is overwritten directly in the store, so that exporting with secrets
  // cannot decrypt beta0001's secret.
  ColumnValues damaged = {{"secret_ciphertext", ColumnValue("v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}};
  ASSERT_TRUE(SharedPeerTx().UpdatePeer({beta["id"].get<int64_t>()}, damaged).has_value());
  httplib::Result file = Export(true);
  ASSERT_TRUE(file);
  json answer = json::parse(file->body);
  // The whole export fails, naming the peer, rather than producing a file without that record.
  EXPECT_EQ(answer["code"], 50000);
  EXPECT_THAT(answer["message"].get<std::string>(),
              HasSubstr("не удалось расшифровать секрет пира \"beta0001\""));
  // Without secrets nothing is decrypted, so both records are still exported.
  httplib::Result plain = Export(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::parse(plain->body).size(), 2u);
}

// A disconnect that fails never loses the saved change.
TEST_F(PeerApiTest, DisconnectFailureKeepsTheChange) {
  // With the fault set, the disconnect call fails on each change below, while the database change
  // must still be applied.
  json alpha = Create("alpha01", R"(,"secret":"alpha-secret-1")");
  int64_t id = alpha["id"];
  sim_->SetFault(sim::ApiFault::kStatus500);

  // The answer reports peer_disconnect_failed, yet the peer is stored as disabled.
  json disabled = Call("PATCH", fmt::format("/api/peers/{}", id), R"({"disabled":1})");
  EXPECT_EQ(disabled["errors"][0]["code"], "peer_disconnect_failed");
  EXPECT_EQ(SharedPeerTx().GetPeer("id = ?", {id})->Disabled, 1);

  json page = Call("GET", "/api/peers?pageNum=1&pageSize=10")["data"];
  // Listing still answers with every record and marks the online state "unavailable" instead of
  // failing.
  EXPECT_EQ(page["onlineState"], "unavailable");
  EXPECT_EQ(page["records"].size(), 1u);

  json deleted = Call("DELETE", fmt::format("/api/peers/{}", id));
  // A delete whose disconnect fails keeps the peer; once the fault is cleared, the same delete
  // succeeds and empties the table.
  EXPECT_EQ(deleted["errors"][0]["code"], "peer_disconnect_failed");
  EXPECT_EQ(AllPeers().size(), 1u);

  sim_->SetFault(sim::ApiFault::kNone);
  EXPECT_EQ(Call("DELETE", fmt::format("/api/peers/{}", id))["code"], 20000);
  EXPECT_TRUE(AllPeers().empty());
}

TEST_F(PeerApiTest, ClientConfigGivesTheShareLink) {
  // KELTO_DOMAIN is unset, so the link's host and sni come from KELTO_PUBLIC_HOST.
  ScopedEnv host("KELTO_PUBLIC_HOST", "vpn.example.org");
  ScopedEnv port("KELTO_PUBLIC_PORT", "8443");
  ScopedEnv domain("KELTO_DOMAIN", std::nullopt);
  json alpha = Create("alpha01", R"(,"secret":"a@b:c/d e")");
  json answer = Call("GET", fmt::format("/api/peers/{}/client-config", alpha["id"].get<int64_t>()));
  // The secret is percent-encoded in the link's user part (@ as %40, : as %3A, / as %2F, space as
  // %20), and the peer name is the fragment.
  EXPECT_EQ(answer["data"]["url"],
            "hysteria2://a%40b%3Ac%2Fd%20e@vpn.example.org:8443/?insecure=0&sni=vpn.example.org#alpha01");

  // A port that is not a plain number is refused with a message naming the variable.
  ScopedEnv no_port("KELTO_PUBLIC_PORT", "443x");
  json refused = Call("GET", fmt::format("/api/peers/{}/client-config", alpha["id"].get<int64_t>()));
  EXPECT_EQ(refused["message"], "KELTO_PUBLIC_PORT must be a valid port");
}

}  // namespace
}  // namespace kelto
