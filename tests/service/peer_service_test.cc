// The peer service over a real database, with the full route table serving
// Hysteria2's authentication call on loopback and the Hysteria2 stand-in
// connecting clients through it, answering the online queries and recording
// the kicks.
#include "service/peers/peer_service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/stand_in_fixture.h"
#include "http/router.h"
#include "http/server.h"
#include "model/peer_error.h"
#include "service/admission/hysteria2_auth.h"
#include "service/peers/peer_secret.h"
#include "sim.h"
#include "store/bootstrap.h"
#include "store/config_store.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "support/process.h"
#include "util/strings.h"

// The request records are written with designated initializers naming only
// the fields a case sets; g++ 12 warns for every optional member left out.
// Pushed and popped, so that the files compiled after this one in the same
// unit keep the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The secret the reconcile cases install. "same secret" rows give exactly this text, padded or
// not.
constexpr char kPeerSecret[] = "online-peer-secret";
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

// The code of the PeerError an error carries, or "<not a peer error: text>".
std::string PeerCode(const Error& err) {
  std::optional<PeerError> peer = AsPeerError(err);
  // Errors that are not PeerErrors still give a readable string, so a mismatch shows the
  // underlying message.
  return peer ? peer->Code : "<not a peer error: " + err.message() + ">";
}

// The code of a failed status, or "" for success.
std::string CodeOf(const Status& status) { return status ? "" : PeerCode(status.error()); }

class PeerServiceTest : public testing::StandInTest {
 protected:
  // Admitted clients come online when a test settles them.
  PeerServiceTest() { online_delay_ = std::chrono::hours(1); }

  // Creates a peer through the service with an explicit secret.
  service::PeerVo Create(const std::string& name, const std::string& secret) {
    Result<service::PeerVo> created = service::CreatePeer({.name = name, .secret = secret});
    // On failure the test goes on with an empty PeerVo, whose id is 0.
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    return created.value_or(service::PeerVo{});
  }

  // The installer peer as start-up writes it: name and auth id
  // "bootstrap-admin-peer".
  int64_t CreateInstallerPeer() {
    // Written straight through the store, because CreatePeer refuses the reserved name (see
    // CreateRefusesMissingReservedAndTakenNames). Its digest and sealed form are both of
    // "installer-secret".
    Peer peer;
    peer.Name = std::string(kBootstrapPeerName);
    peer.AuthId = std::string(kBootstrapPeerName);
    peer.SecretDigest = PeerSecretDigest("installer-secret").value();
    peer.SecretEncrypted = EncryptPeerSecret("installer-secret").value();
    peer.Remark = std::string(kBootstrapPeerRemark);
    peer.QuotaBytes = -1;
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id.value_or(0);
  }

  Peer Load(int64_t id) {
    Result<Peer> peer = SharedPeerTx().GetPeer("id = ?", {id});
    EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error().message());
    return peer.value_or(Peer{});
  }

  // One client connecting with `secret`, brought online at once; true when
  // the panel admitted it.
  bool ConnectOnline(const std::string& secret) {
    sim::ConnectResult result = sim_->Connect(secret);
    // The authentication call itself answers 200 even when it refuses a client, so a non-200
    // status is a transport failure. Admission is carried in result.ok.
    EXPECT_EQ(result.http_status, 200) << result.error;
    sim_->SettleNow();
    return result.ok;
  }

  // The ids of the last /kick the stand-in received.
  std::vector<std::string> LastKick() {
    std::vector<std::vector<std::string>> kicks = sim_->Kicks();
    // Each entry of Kicks is one /kick call's list of auth ids, oldest first; with no kick an
    // empty list comes back.
    return kicks.empty() ? std::vector<std::string>{} : kicks.back();
  }

  int64_t OnlineDevices(const std::string& auth_id) {
    std::map<std::string, int64_t> online = sim_->Online();
    auto it = online.find(auth_id);
    // An auth id missing from the online map has no devices online.
    return it == online.end() ? 0 : it->second;
  }

  // The application log as parsed lines.
  std::vector<nlohmann::json> LogLines() {
    std::vector<nlohmann::json> lines;
    std::string text = LogText();
    // The log holds one JSON object per line. Empty lines are skipped, and a last line without
    // '\n' ends at the text's end.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  // The first log line with this message, or null.
  nlohmann::json LogLine(const std::string& msg) {
    for (nlohmann::json& line : LogLines()) {
      if (line.value("msg", "") == msg) return line;
    }
    // A null JSON value lets callers check is_null() rather than catch a missing line.
    return nullptr;
  }

};

// ---------------------------------------------------------------------------
// Reconciliation decisions.

// The stored state a change is applied to. Expiry offsets are from now (0:
// never).
struct PeerState {
  // Defaults: unlimited quota, no traffic, no expiry, three devices and enabled.
  int64_t quota = -1;
  int64_t download = 0;
  int64_t upload = 0;
  int64_t expires_in = 0;
  int64_t max_devices = 3;
  int64_t disabled = 0;
};

struct ReconcileCase {
  const char* name;
  PeerState before;
  service::PeerChanges changes;  // expires_at as an offset from now (0: never)
  bool reconcile;
  // Set only where the change must give the peer a new auth id.
  bool new_auth_id = false;
};

// The installed peer's secret is kPeerSecret.
const ReconcileCase kReconcileCases[] = {
    // Secret.
    {"same secret", {}, {.secret = kPeerSecret}, true},
    {"same secret with spaces around", {}, {.secret = std::string("  ") + kPeerSecret + "\t"}, true},
    {"other secret", {}, {.secret = "a-different-secret"}, true, true},
    {"blank secret", {}, {.secret = "   "}, false},
    {"empty secret", {}, {.secret = ""}, false},
    // Disabled.
    {"disable", {}, {.disabled = 1}, true},
    {"disable when already disabled", {.disabled = 1}, {.disabled = 1}, true},
    {"re-enable", {.disabled = 1}, {.disabled = 0}, false},
    {"enable when enabled", {}, {.disabled = 0}, false},
    // Device limit.
    {"lower device limit", {}, {.max_devices = 2}, true},
    {"raise device limit", {}, {.max_devices = 5}, false},
    {"equal device limit", {}, {.max_devices = 3}, false},
    // Quota, 900 of 1000 bytes used.
    {"quota lowered below used traffic",
     {.quota = 1000, .download = 600, .upload = 300}, {.quota_bytes = 800}, true},
    {"quota lowered to exactly the used traffic",
     {.quota = 1000, .download = 600, .upload = 300}, {.quota_bytes = 900}, true},
    {"quota lowered but above used traffic",
     {.quota = 1000, .download = 600, .upload = 300}, {.quota_bytes = 901}, false},
    {"quota 0 allows nothing", {}, {.quota_bytes = 0}, true},
    {"quota raised", {.quota = 1000, .download = 600, .upload = 300}, {.quota_bytes = 5000}, false},
    {"quota given unchanged", {.quota = 1000, .download = 600, .upload = 300},
     {.quota_bytes = 1000}, false},
    {"quota lowered on a peer already over quota",
     {.quota = 500, .download = 600, .upload = 300}, {.quota_bytes = 100}, false},
    {"quota lifted on a peer over quota",
     {.quota = 500, .download = 600, .upload = 300}, {.quota_bytes = -1}, false},
    // Expiry.
    {"expiry set in the past", {}, {.expires_at = -kHour}, true},
    {"expiry set in the future", {}, {.expires_at = kDay}, false},
    {"expiry removed", {.expires_in = kDay}, {.expires_at = 0}, false},
    {"expiry brought into the past", {.expires_in = kDay}, {.expires_at = -kHour}, true},
    {"expiry moved on an expired peer", {.expires_in = -kDay}, {.expires_at = -kHour}, false},
    {"quota lowered on an expired peer",
     {.quota = 1000, .download = 900, .expires_in = -kDay}, {.quota_bytes = 10}, false},
    // Neither.
    {"name only", {}, {.name = "renamed-peer"}, false},
    {"remark only", {}, {.remark = "moved to the night shift"}, false},
    {"remark cleared", {}, {.remark = ""}, false},
    {"nothing", {}, {}, false},
};

// Turns an offset into an absolute time but keeps 0 as "never": At(now, -kHour) is now -
// 3'600'000, while At(now, 0) is 0.
int64_t At(int64_t now, int64_t offset) { return offset == 0 ? 0 : now + offset; }

service::PeerChanges AtTime(service::PeerChanges changes, int64_t now) {
  // Only expires_at is stored as an offset in the cases; every other change passes through
  // unchanged.
  if (changes.expires_at.has_value()) changes.expires_at = At(now, *changes.expires_at);
  return changes;
}

// Builds the stored peer from a case's state, with no ban and no last connection.
Peer PeerIn(const PeerState& state, int64_t now) {
  Peer peer;
  peer.Name = "online01";
  peer.AuthId = "abcdefghijklmnopqr";
  peer.SecretDigest = std::string(64, 'a');
  peer.QuotaBytes = state.quota;
  peer.DownloadBytes = state.download;
  peer.UploadBytes = state.upload;
  peer.ExpiresAt = At(now, state.expires_in);
  peer.MaxDevices = state.max_devices;
  peer.Disabled = state.disabled;
  peer.BannedUntil = 0;
  peer.LastConnectionAt = 0;
  return peer;
}

// By the cases, these changes reconcile: any non-blank secret (even the same one), setting
// disabled to 1, a lower device limit, a quota at or below used traffic, and an expiry in the
// past. For example, with 600 + 300 = 900 used, quota 900 reconciles and 901 does not. A quota or
// expiry change on a peer already over quota or expired does not, since its access was already
// denied. Raises, removals, re-enabling, name and remark never reconcile.
TEST(PeerServiceReconcile, DecidesWhichChangesEndLiveSessions) {
  constexpr int64_t kNow = 1'800'000'000'000;
  for (const ReconcileCase& c : kReconcileCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::updateRequiresReconcile(AtTime(c.changes, kNow), kNow,
                                               PeerIn(c.before, kNow)),
              c.reconcile);
  }
}

// The same cases through the real UpdatePeer, with the peer connected
// through the stand-in: exactly the reconciling changes end its sessions,
// under the auth id it had before the change.
TEST_F(PeerServiceTest, UpdateDisconnectsExactlyWhenTheChangeRequiresIt) {
  for (const ReconcileCase& c : kReconcileCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty peer table and cleared admissions, with one client online.
    Exec("DELETE FROM peer");
    TEST_ResetAdmissions();
    service::PeerVo peer = Create("online01", kPeerSecret);
    const std::string old_auth = peer.authId;
    ASSERT_TRUE(ConnectOnline(kPeerSecret));
    ASSERT_EQ(OnlineDevices(old_auth), 1);

    const int64_t now = NowUnixMillis();
    // The before state is written through the store directly, so it triggers no service check and
    // no kick. The expiry is taken relative to the real clock.
    ColumnValues before = {{"quota_bytes", ColumnValue(c.before.quota)},
                           {"download_bytes", ColumnValue(c.before.download)},
                           {"upload_bytes", ColumnValue(c.before.upload)},
                           {"expires_at", ColumnValue(At(now, c.before.expires_in))},
                           {"max_devices", ColumnValue(c.before.max_devices)},
                           {"disabled", ColumnValue(c.before.disabled)}};
    ASSERT_TRUE(SharedPeerTx().UpdatePeer({peer.id}, before).has_value());
    // Only kicks made by this update are compared, so earlier cases' kicks are left out.
    const size_t kicks_before = sim_->Kicks().size();

    Status updated = service::UpdatePeer(peer.id, AtTime(c.changes, now));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();

    std::vector<std::vector<std::string>> kicks = sim_->Kicks();
    std::vector<std::vector<std::string>> new_kicks(kicks.begin() + kicks_before, kicks.end());
    if (c.reconcile) {
      // Exactly one /kick, carrying only the auth id held before the change, even when the change
      // replaces that id.
      EXPECT_THAT(new_kicks, ElementsAre(ElementsAre(old_auth)));
      EXPECT_EQ(OnlineDevices(old_auth), 0);
    } else {
      EXPECT_THAT(new_kicks, IsEmpty());
      EXPECT_EQ(OnlineDevices(old_auth), 1);
    }

    Result<service::PeerVo> after = service::GetPeerVo(peer.id);
    ASSERT_TRUE(after.has_value());
    if (c.new_auth_id) {
      EXPECT_THAT(after->authId, MatchesRegex("[a-zA-Z0-9]{18}"));
      EXPECT_NE(after->authId, old_auth);
    } else {
      EXPECT_EQ(after->authId, old_auth);
    }
    sim_->DisconnectUser(old_auth);
  }
}

TEST_F(PeerServiceTest, ChangedSecretAdmitsOnlyTheNewSecretUnderTheNewAuthId) {
  service::PeerVo peer = Create("office01", kPeerSecret);
  ASSERT_TRUE(service::UpdatePeer(peer.id, {.secret = "  replacement-secret  "}).has_value());
  std::string new_auth = service::GetPeerVo(peer.id)->authId;

  // Neither the old secret nor the untrimmed new text is admitted; only the trimmed new secret is,
  // and under the new auth id.
  EXPECT_FALSE(sim_->Connect(kPeerSecret).ok);
  EXPECT_FALSE(sim_->Connect("  replacement-secret  ").ok);
  sim::ConnectResult admitted = sim_->Connect("replacement-secret");
  EXPECT_TRUE(admitted.ok) << admitted.error;
  EXPECT_EQ(admitted.id, new_auth);

  // The sealed form follows the secret.
  EXPECT_EQ(DecryptPeerSecret(*Load(peer.id).SecretEncrypted).value_or("?"), "replacement-secret");
}

// ---------------------------------------------------------------------------
// The write always comes before the disconnect.

const struct ApiFailure {
  const char* name;
  sim::ApiFault fault;
} kApiFailures[] = {
    {"api answers 500", sim::ApiFault::kStatus500},
    {"api drops the connection", sim::ApiFault::kDrop},
};

TEST_F(PeerServiceTest, UpdateKeepsTheChangeWhenTheDisconnectFails) {
  for (const ApiFailure& failure : kApiFailures) {
    SCOPED_TRACE(failure.name);
    Exec("DELETE FROM peer");
    service::PeerVo peer = Create("office01", kPeerSecret);
    sim_->SetFault(failure.fault);

    // Both changes require reconciling, so the update must try the failing disconnect.
    Status updated =
        service::UpdatePeer(peer.id, {.secret = "another-secret", .max_devices = 1});
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(PeerCode(updated.error()), service::kPeerErrDisconnectFailed);
    // The error names the failed disconnect, but the store already holds the new limit, digest and
    // auth id, so the write came first.
    EXPECT_THAT(updated.error().message(), HasSubstr("изменения сохранены"));
    Peer stored = Load(peer.id);
    EXPECT_EQ(stored.MaxDevices, 1);
    EXPECT_EQ(stored.SecretDigest, PeerSecretDigest("another-secret").value());
    EXPECT_NE(stored.AuthId, peer.authId);

    // A change that ends no session never asks Hysteria2.
    EXPECT_TRUE(service::UpdatePeer(peer.id, {.remark = "still works"}).has_value());
    EXPECT_EQ(Load(peer.id).Remark, "still works");
    sim_->SetFault(sim::ApiFault::kNone);
  }
  EXPECT_THAT(sim_->Kicks(), IsEmpty());

  nlohmann::json line = LogLine("peer state persisted, but hysteria2 session disconnect failed");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["level"], "error");
  // Taken from the first matching line; authIds holds the count of auth ids whose disconnect
  // failed, here 1.
  EXPECT_EQ(line["authIds"], 1);
  EXPECT_THAT(line.value("error", ""), Not(IsEmpty()));
}

TEST_F(PeerServiceTest, DeleteLeavesThePeerDisabledUntilTheDisconnectSucceeds) {
  for (const ApiFailure& failure : kApiFailures) {
    SCOPED_TRACE(failure.name);
    Exec("DELETE FROM peer");
    service::PeerVo peer = Create("office01", kPeerSecret);
    ASSERT_TRUE(ConnectOnline(kPeerSecret));
    sim_->SetFault(failure.fault);

    Status deleted = service::DeletePeer(peer.id);
    // The delete fails on the disconnect, yet the peer remains, now disabled, and its client is
    // still online.
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(PeerCode(deleted.error()), service::kPeerErrDisconnectFailed);
    EXPECT_EQ(Load(peer.id).Disabled, 1);
    EXPECT_EQ(OnlineDevices(peer.authId), 1);
    // Disabled already: no new client gets in meanwhile.
    sim_->SetFault(sim::ApiFault::kNone);
    // Disabled before the kick, so even with the API working again the peer cannot reconnect.
    EXPECT_FALSE(sim_->Connect(kPeerSecret).ok);

    // A retry with the API working kicks the auth id and then removes the peer.
    Status retried = service::DeletePeer(peer.id);
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(OnlineDevices(peer.authId), 0);
    EXPECT_THAT(LastKick(), ElementsAre(peer.authId));
    Result<service::PeerVo> gone = service::GetPeerVo(peer.id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().Is(kPeerNotFound));
  }
}

TEST_F(PeerServiceTest, KickDisconnectsAndBansUntilTheGivenTime) {
  struct Case {
    const char* name;
    // At turns 0 into BannedUntil = 0, which disconnects without banning, so the client can
    // reconnect at once.
    int64_t banned_for;  // from now; 0: no ban
    bool readmitted;
  };
  const Case kCases[] = {
      {"no ban: only disconnects", 0, true},
      {"ban for an hour", kHour, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM peer");
    TEST_ResetAdmissions();
    service::PeerVo peer = Create("office01", kPeerSecret);
    ASSERT_TRUE(ConnectOnline(kPeerSecret));

    const int64_t until = At(NowUnixMillis(), c.banned_for);
    ASSERT_TRUE(service::KickPeer(peer.id, until).has_value());
    EXPECT_EQ(Load(peer.id).BannedUntil, until);
    EXPECT_THAT(LastKick(), ElementsAre(peer.authId));
    EXPECT_EQ(OnlineDevices(peer.authId), 0);
    // The ban is stored before the kick, so an hour's ban also refuses the next connection.
    EXPECT_EQ(sim_->Connect(kPeerSecret).ok, c.readmitted);
    // Drops any readmitted client so the next case starts clean.
    sim_->DisconnectUser(peer.authId);
  }
}

TEST_F(PeerServiceTest, KickKeepsTheBanWhenTheDisconnectFails) {
  service::PeerVo peer = Create("office01", kPeerSecret);
  sim_->SetFault(sim::ApiFault::kStatus500);
  const int64_t until = NowUnixMillis() + kHour;
  Status kicked = service::KickPeer(peer.id, until);
  ASSERT_FALSE(kicked.has_value());
  EXPECT_EQ(PeerCode(kicked.error()), service::kPeerErrDisconnectFailed);
  // The ban is written before the failing kick and stays in place.
  EXPECT_EQ(Load(peer.id).BannedUntil, until);
}

// ---------------------------------------------------------------------------
// The installer peer.

TEST_F(PeerServiceTest, InstallerPeerKeepsItsNameAndSecret) {
  struct Case {
    const char* name;
    bool on_installer;  // else on another peer
    service::PeerChanges changes;
    std::string_view code;  // "" for success
  };
  // The installer's name is reserved for other peers, even with surrounding spaces, and that
  // error's Field is "name". The installer may set its own name again but may not take another.
  // Any non-blank secret is locked for it, even the one it has, with an empty Field. A blank
  // secret counts as not given. Quota, limit, expiry, disabled and remark stay free to change.
  const Case kCases[] = {
      {"rename another to the installer's name", false, {.name = "bootstrap-admin-peer"},
       service::kPeerErrNameReserved},
      {"rename another to it with spaces", false, {.name = "  bootstrap-admin-peer "},
       service::kPeerErrNameReserved},
      {"rename the installer to its own name", true, {.name = "bootstrap-admin-peer"}, ""},
      {"rename the installer", true, {.name = "renamed-installer"},
       service::kPeerErrBootstrapLocked},
      {"secret on the installer", true, {.secret = "new-installer-secret"},
       service::kPeerErrBootstrapLocked},
      {"same secret on the installer", true, {.secret = "installer-secret"},
       service::kPeerErrBootstrapLocked},
      {"blank secret on the installer", true, {.secret = "  "}, ""},
      {"quota on the installer", true, {.quota_bytes = 1'000'000}, ""},
      {"limit, expiry, disabled and remark on the installer", true,
       {.expires_at = 0, .max_devices = 7, .disabled = 0, .remark = "kept for checks"}, ""},
  };
  // Both peers are made once and the cases run in order, so successful changes accumulate on the
  // installer; the checks after the loop read the sum.
  const int64_t installer = CreateInstallerPeer();
  const int64_t other = Create("office01", kPeerSecret).id;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t id = c.on_installer ? installer : other;
    Peer before = Load(id);
    Status updated = service::UpdatePeer(id, c.changes);
    EXPECT_EQ(CodeOf(updated), c.code);
    // A refused change leaves the name and digest exactly as they were.
    if (!c.code.empty()) {
      std::optional<PeerError> error = AsPeerError(updated.error());
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->Field, c.code == service::kPeerErrNameReserved ? "name" : "");
      EXPECT_THAT(error->Message, HasSubstr("\"bootstrap-admin-peer\""));
      Peer after = Load(id);
      EXPECT_EQ(after.Name, before.Name);
      EXPECT_EQ(after.SecretDigest, before.SecretDigest);
    }
  }
  Peer kept = Load(installer);
  EXPECT_EQ(kept.Name, "bootstrap-admin-peer");
  EXPECT_EQ(kept.AuthId, "bootstrap-admin-peer");
  EXPECT_EQ(kept.SecretDigest, PeerSecretDigest("installer-secret").value());
  // Quota and limit come from the two successful installer rows, and the name and auth id stay
  // reserved.
  EXPECT_EQ(kept.QuotaBytes, 1'000'000);
  EXPECT_EQ(kept.MaxDevices, 7);
  EXPECT_EQ(kept.Remark, "kept for checks");

  // The lock covers name and secret only; the installer can still be deleted.
  ASSERT_TRUE(service::DeletePeer(installer).has_value());
  EXPECT_FALSE(service::GetPeerVo(installer).has_value());
}

// ---------------------------------------------------------------------------
// Creating.

TEST_F(PeerServiceTest, CreateGeneratesANamedSecretAndAFreshIdentity) {
  // Absent and blank secrets both lead to a generated secret.
  for (const std::optional<std::string>& secret :
       {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    SCOPED_TRACE(secret ? "blank secret" : "no secret");
    Exec("DELETE FROM peer");
    Result<service::PeerVo> created = service::CreatePeer(
        {.name = "office01", .secret = secret, .quota_bytes = 5000, .max_devices = 2,
         .remark = "front desk"});
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->name, "office01");
    EXPECT_EQ(created->remark, "front desk");
    EXPECT_EQ(created->quotaBytes, 5000);
    EXPECT_EQ(created->maxDevices, 2);
    EXPECT_EQ(created->downloadBytes, 0);
    EXPECT_EQ(created->bannedUntil, 0);
    EXPECT_FALSE(created->online);
    EXPECT_THAT(created->authId, MatchesRegex("[a-zA-Z0-9]{18}"));
    // The creation time is an ISO-8601 UTC string ending in Z, with any fraction allowed before
    // the Z.
    EXPECT_THAT(created->createTime,
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}.*Z"));

    Peer stored = Load(created->id);
    // The sealed stored copy opens to the generated "office01.<24 alphanumerics>" secret, and the
    // digest is computed from that same secret.
    Result<std::string> opened = DecryptPeerSecret(stored.SecretEncrypted.value_or(""));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_THAT(*opened, MatchesRegex("office01\\.[a-zA-Z0-9]{24}"));
    EXPECT_EQ(stored.SecretDigest, PeerSecretDigest(*opened).value());
  }
}

TEST_F(PeerServiceTest, CreateStoresTheTrimmedExplicitSecret) {
  Result<service::PeerVo> created =
      service::CreatePeer({.name = "office01", .secret = "  explicit-secret  "});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  Peer stored = Load(created->id);
  EXPECT_EQ(stored.SecretDigest, PeerSecretDigest("explicit-secret").value());
  EXPECT_EQ(DecryptPeerSecret(*stored.SecretEncrypted).value_or("?"), "explicit-secret");

  // The trimmed text authenticates, the padded one does not.
  EXPECT_FALSE(sim_->Connect("  explicit-secret  ").ok);
  sim::ConnectResult admitted = sim_->Connect("explicit-secret");
  EXPECT_TRUE(admitted.ok) << admitted.error;
  EXPECT_EQ(admitted.id, created->authId);
  // Creating touches no session.
  EXPECT_EQ(sim_->RequestCount("/kick"), 0);
}

TEST_F(PeerServiceTest, CreateRefusesMissingReservedAndTakenNames) {
  // Takes "office01" so that the "taken" case has something to collide with.
  ASSERT_NE(Create("office01", kPeerSecret).id, 0);
  struct Case {
    const char* name;
    std::string peer_name;
    std::string_view code;
    std::string message;
  };
  // Every refusal reports Field "name". A reserved name is refused after trimming, while "taken"
  // compares the exact stored name.
  const Case kCases[] = {
      {"empty", "", service::kPeerErrRequired, "имя пира обязательно"},
      {"reserved", "bootstrap-admin-peer", service::kPeerErrNameReserved,
       "имя \"bootstrap-admin-peer\" зарезервировано за пиром установщика"},
      {"reserved with spaces", "  bootstrap-admin-peer  ", service::kPeerErrNameReserved,
       "имя \"bootstrap-admin-peer\" зарезервировано за пиром установщика"},
      {"taken", "office01", service::kPeerErrNameTaken,
       "пир с именем \"office01\" уже существует"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<service::PeerVo> created =
        service::CreatePeer({.name = c.peer_name, .secret = "some-fresh-secret"});
    ASSERT_FALSE(created.has_value());
    std::optional<PeerError> error = AsPeerError(created.error());
    ASSERT_TRUE(error.has_value()) << created.error().message();
    EXPECT_EQ(error->Code, c.code);
    EXPECT_EQ(error->Field, "name");
    EXPECT_EQ(error->Message, c.message);
  }
  // No refused create left a row; only the first peer remains.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "1");
}

TEST_F(PeerServiceTest, ExistPeerNameIsExactAndCanExcludeOnePeer) {
  const int64_t id = Create("office01", kPeerSecret).id;
  // Names match exactly: no case folding and no trimming. Excluding the peer's own id hides it,
  // while an id no peer has excludes nothing.
  const struct {
    const char* name;
    int64_t exclude;
    bool exists;
  } kCases[] = {
      {"office01", 0, true},       {"Office01", 0, false},         {"office0", 0, false},
      {"office01 ", 0, false},     {"office01", id, false},        {"office01", id + 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("'{}' excluding {}", c.name, c.exclude));
    Result<bool> exists = service::ExistPeerName(c.name, c.exclude);
    ASSERT_TRUE(exists.has_value()) << exists.error().message();
    EXPECT_EQ(*exists, c.exists);
  }
}

// ---------------------------------------------------------------------------
// Paging.

TEST_F(PeerServiceTest, PageShowsWhoIsOnlineWithTheirDevices) {
  Create("busy-peer", "busy-peer-secret");
  Create("idle-peer", "idle-peer-secret");
  ASSERT_TRUE(ConnectOnline("busy-peer-secret"));
  // Two connections under one secret give busy-peer two devices.
  ASSERT_TRUE(ConnectOnline("busy-peer-secret"));

  Result<service::PeerPageVo> page = service::PagePeer({});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->onlineState, "ok");
  EXPECT_EQ(page->total, 2);
  ASSERT_EQ(page->records.size(), 2u);
  std::map<std::string, std::pair<bool, int64_t>> online;
  // Keyed by name, since the page order is not what is checked here.
  for (const service::PeerVo& vo : page->records) online[vo.name] = {vo.online, vo.onlineDevices};
  EXPECT_EQ(online["busy-peer"], std::make_pair(true, int64_t{2}));
  EXPECT_EQ(online["idle-peer"], std::make_pair(false, int64_t{0}));
}

TEST_F(PeerServiceTest, PageWithoutTheOnlineStateIsStillAPage) {
  service::PeerVo busy = Create("busy-peer", "busy-peer-secret");
  ASSERT_TRUE(ConnectOnline("busy-peer-secret"));
  // With the API failing, the online query fails but the page is still served. It is marked
  // "unavailable", and every peer is shown offline with 0 devices.
  sim_->SetFault(sim::ApiFault::kStatus500);

  Result<service::PeerPageVo> page = service::PagePeer({});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->onlineState, "unavailable");
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_FALSE(page->records[0].online);
  EXPECT_EQ(page->records[0].onlineDevices, 0);
  // The stand-in still has the client: only the answer was missing.
  EXPECT_EQ(OnlineDevices(busy.authId), 1);

  nlohmann::json line =
      LogLine("список пиров: картина подключений недоступна, признак online не определён");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["level"], "warning");
  EXPECT_THAT(line.value("error", ""), Not(IsEmpty()));
}

TEST_F(PeerServiceTest, PagesNewestFirstAndTimeBoundsDoNotFilter) {
  // Created 1 to 25 in order, so newest first is peer-25 downward.
  for (int i = 1; i <= 25; ++i) Create(fmt::format("peer-{:02}", i), fmt::format("secret-{:02}", i));
  auto names = [](const service::PeerPageVo& page) {
    std::vector<std::string> names;
    for (const service::PeerVo& vo : page.records) names.push_back(vo.name);
    return names;
  };

  // Page 2 of size 10 holds positions 11 to 20 counting from the newest: page 1 is peer-25 to
  // peer-16, so page 2 is peer-15 to peer-06.
  Result<service::PeerPageVo> second = service::PagePeer({.page_num = 2, .page_size = 10});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->total, 25);
  EXPECT_THAT(names(*second),
              ElementsAre("peer-15", "peer-14", "peer-13", "peer-12", "peer-11", "peer-10",
                          "peer-09", "peer-08", "peer-07", "peer-06"));

  // A start in the future after an end of 1 would match nothing if applied, yet total and records
  // are unchanged, so the bounds are ignored.
  Result<service::PeerPageVo> bounded = service::PagePeer(
      {.page_num = 2, .page_size = 10, .start_time = NowUnixMillis() + kDay, .end_time = 1});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
  EXPECT_EQ(bounded->total, 25);
  EXPECT_EQ(names(*bounded), names(*second));

  Result<service::PeerPageVo> last = service::PagePeer({.page_num = 3, .page_size = 10});
  ASSERT_TRUE(last.has_value());
  // 25 - 20 = 5 records remain for the third page.
  EXPECT_EQ(last->records.size(), 5u);
}

// ---------------------------------------------------------------------------
// Missing ids and traffic reset.

TEST_F(PeerServiceTest, MissingPeerIsWrongPasswordAndAsksNothing) {
  const int64_t missing = 4242;
  const struct {
    const char* name;
    std::function<Status()> call;
  } kCases[] = {
      {"get",
       [&]() -> Status {
         Result<service::PeerVo> vo = service::GetPeerVo(missing);
         if (vo.has_value()) return Ok();
         // Turns GetPeerVo's result into a Status so all four calls share one check.
         return Fail(vo.error());
       }},
      {"update", [&] { return service::UpdatePeer(missing, {.disabled = 1}); }},
      {"delete", [&] { return service::DeletePeer(missing); }},
      {"kick", [&] { return service::KickPeer(missing, 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Status status = c.call();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(kPeerNotFound));
    EXPECT_EQ(status.error().message(), "wrong password");
  }
  EXPECT_EQ(sim_->RequestCount("/kick"), 0);
}

TEST_F(PeerServiceTest, ResetTrafficZeroesCountersAndIgnoresMissingIds) {
  service::PeerVo peer = Create("office01", kPeerSecret);
  // Counters set directly to 700 and 300 so the reset has something to clear.
  Exec(fmt::format("UPDATE peer SET download_bytes = 700, upload_bytes = 300 WHERE id = {}",
                   peer.id));
  ASSERT_TRUE(ConnectOnline(kPeerSecret));

  ASSERT_TRUE(service::ResetPeerTraffic(peer.id).has_value());
  Peer reset = Load(peer.id);
  EXPECT_EQ(reset.DownloadBytes, 0);
  EXPECT_EQ(reset.UploadBytes, 0);
  // Resetting traffic only zeroes counters; the connected client stays online.
  EXPECT_EQ(OnlineDevices(peer.authId), 1);

  Status missing = service::ResetPeerTraffic(peer.id + 100);
  // A missing id is not an error and creates no row.
  EXPECT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer"), "1");
  EXPECT_EQ(sim_->RequestCount("/kick"), 0);
}

}  // namespace
}  // namespace kelto

#pragma GCC diagnostic pop
