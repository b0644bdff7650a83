// The panel stopped dead (SIGKILL from a fault point, so the test knows where)
// inside an accounting collection of 10,000 users: after N users written,
// just before the commit and just after it. The database must hold all of
// that collection or none of it, and after a restart and another collection
// every byte is counted exactly once.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim.h"
#include "store/peer_store.h"
#include "support/database_file.h"
#include "support/process.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DatabaseFile;
using testing::TempDir;

constexpr char kStatsSecret[] = "crash-test-stats-secret";
constexpr int kUsers = 10'000;
// The fault build collects every 3 s instead of every 30 s
// (KELTO_FAULT_SCHEDULE), so a case waits seconds, not minutes, for its
// collection; the first one comes 3 s after the start.
constexpr char kFastCollections[] = "CronHandleAccount=@every 3s";
constexpr auto kCollectionWait = 60s;

std::string AuthId(int i) { return fmt::format("crash-auth-{:05d}", i); }

// The index i of AuthId(i), in SQL.
constexpr char kIndexSql[] = "CAST(substr(auth_id, 12) AS INTEGER)";

struct CrashCase {
  const char* name;
  const char* fault;       // KELTO_FAULT of the start that dies
  const char* stops_with;  // what the fault point prints as it kills
  bool collection_landed;  // the killed collection is in the database
};

// How the case appears in test names (the discovered ctest names among them).
void PrintTo(const CrashCase& c, std::ostream* out) { *out << "KELTO_FAULT=" << c.fault; }

class AccountingCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    sim::Options options;
    options.secret = kStatsSecret;
    sim_ = std::make_unique<sim::Sim>(options);
    ASSERT_TRUE(sim_->Start().has_value());
    const std::string config = dir_.Join("hysteria/config.yaml");
    testing::WriteFile(config,
                       fmt::format("listen: :443\ntrafficStats:\n  listen: 127.0.0.1:{}\n  secret: {}\n",
                                   sim_->stats_port(), kStatsSecret),
                       0600);
    const std::string hysteria = dir_.Join("hysteria/hysteria");
    testing::WriteFile(hysteria, "#!/bin/sh\necho v2.6.1\n", 0755);
    env_ = {
        {"KELTO_DATA_DIR", dir_.Join("data")},
        {"KELTO_LOG_DIR", dir_.Join("log")},
        {"KELTO_HYSTERIA_CONFIG", config},
        {"KELTO_HYSTERIA_BIN", hysteria},
        {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", kStatsSecret},
        {"KELTO_ADMIN_USER", "adminuser"},
        {"KELTO_ADMIN_INITIAL_PASSWORD", "initial-password-1"},
        {"KELTO_ADMIN_CON_PASS", "installer-peer-secret"},
    };
  }

  // Starts `binary`; with a `fault`, armed with KELTO_FAULT=`fault` and
  // collecting every few seconds, and then not waited for: it may die
  // before its port is open.
  std::unique_ptr<ChildProcess> StartPanel(const char* binary, const std::string& fault) {
    std::map<std::string, std::string> env = env_;
    if (!fault.empty()) {
      env["KELTO_FAULT"] = fault;
      env["KELTO_FAULT_SCHEDULE"] = kFastCollections;
    }
    int port = testing::FreeLoopbackPort();
    auto panel = std::make_unique<ChildProcess>(binary, std::vector<std::string>{"-p", std::to_string(port)},
                                                env, dir_.path());
    if (fault.empty()) {
      EXPECT_TRUE(testing::WaitForPort(port, 30s)) << panel->Stderr();
    }
    return panel;
  }

  // Runs the fault build until its fault point `fault` kills it.
  void RunUntilKilled(const std::string& fault, const std::string& stops_with) {
    auto panel = StartPanel(KELTO_ADMIN_FAULTS_BIN, fault);
    std::optional<int> status = panel->Wait(kCollectionWait);
    ASSERT_TRUE(status.has_value()) << "no collection reached " << fault;
    ASSERT_EQ(*status, -SIGKILL) << panel->Stderr();
    ASSERT_NE(panel->Stderr().find("fault point " + stops_with + " reached"), std::string::npos)
        << panel->Stderr();
  }

  std::string DbPath() { return dir_.Join("data/kelto-admin.db"); }

  // The peers of the test, with the panel down.
  void AddPeers() {
    DatabaseFile db(DbPath());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(WithPeerTx([](PeerTx& tx) -> Status {
                  for (int i = 0; i < kUsers; ++i) {
                    Peer peer;
                    peer.Name = fmt::format("crash{:05d}", i);
                    peer.AuthId = AuthId(i);
                    peer.SecretDigest = fmt::format("{:064d}", i);
                    peer.SecretEncrypted = "v1:unused";
                    peer.QuotaBytes = -1;
                    TRY(tx.SavePeer(peer));
                  }
                  return Ok();
                }).has_value());
  }

  // Every peer's counters, samples and hourly rows: `collections` samples a
  // peer, and the counters equal `download` and `upload` (SQL of the
  // peer's index) and both sums of its rows.
  void ExpectTraffic(int collections, const std::string& download, const std::string& upload) {
    DatabaseFile db(DbPath());
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db.Scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM peer WHERE auth_id LIKE 'crash-auth-%'"),
              std::to_string(kUsers));
    EXPECT_EQ(db.Scalar(fmt::format(
                  "SELECT COUNT(*) FROM peer WHERE auth_id LIKE 'crash-auth-%' AND "
                  "(download_bytes != {0} OR upload_bytes != {1} OR "
                  " (SELECT COUNT(*) FROM traffic_sample s WHERE s.peer_id = peer.id) != {2})",
                  download, upload, collections)),
              "0")
        << "peers whose counters or number of samples are off";
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM peer p WHERE p.auth_id LIKE 'crash-auth-%' AND ("
                        " p.download_bytes != (SELECT IFNULL(SUM(rx_bytes), 0) FROM traffic_sample s WHERE s.peer_id = p.id)"
                        " OR p.upload_bytes != (SELECT IFNULL(SUM(tx_bytes), 0) FROM traffic_sample s WHERE s.peer_id = p.id)"
                        " OR p.download_bytes != (SELECT IFNULL(SUM(rx_bytes), 0) FROM traffic_aggregate_hourly h WHERE h.peer_id = p.id)"
                        " OR p.upload_bytes != (SELECT IFNULL(SUM(tx_bytes), 0) FROM traffic_aggregate_hourly h WHERE h.peer_id = p.id))"),
              "0")
        << "peers whose counters differ from their samples or hourly rows";
    EXPECT_EQ(db.Scalar("SELECT COUNT(DISTINCT sampled_at) FROM traffic_sample"),
              std::to_string(collections));
  }

  std::unique_ptr<sim::Sim> sim_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_P(AccountingCrashTest, HoldsAllOrNoneOfTheKilledCollectionAndCountsNothingTwice) {
  const CrashCase& c = GetParam();
  // The first start creates the database; the peers go in while the panel
  // is down.
  {
    auto panel = StartPanel(KELTO_ADMIN_BIN, "");
    panel->Signal(SIGTERM);
    ASSERT_EQ(panel->Wait(30s), 0) << panel->Stderr();
  }
  ASSERT_NO_FATAL_FAILURE(AddPeers());
  for (int i = 0; i < kUsers; ++i) sim_->AddTraffic(AuthId(i), 1000 + i, 2000 + i);

  ASSERT_NO_FATAL_FAILURE(RunUntilKilled(c.fault, c.stops_with));
  ASSERT_EQ(sim_->RequestCount("/traffic"), 1);
  // The stand-in handed the traffic over and zeroed it: what the killed
  // collection did not commit is gone, and what it did is there whole.
  if (c.collection_landed) {
    ExpectTraffic(1, fmt::format("2000 + {}", kIndexSql), fmt::format("1000 + {}", kIndexSql));
  } else {
    ExpectTraffic(0, "0", "0");
  }

  // New traffic for everyone, a restart, one whole collection; the fault
  // build stops right after that collection's commit.
  for (int i = 0; i < kUsers; ++i) sim_->AddTraffic(AuthId(i), 1, 10);
  ASSERT_NO_FATAL_FAILURE(
      RunUntilKilled("accounting.after_commit", "accounting.after_commit:1"));
  if (c.collection_landed) {
    ExpectTraffic(2, fmt::format("2010 + {}", kIndexSql), fmt::format("1001 + {}", kIndexSql));
  } else {
    ExpectTraffic(1, "10", "1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, AccountingCrashTest,
    ::testing::Values(
        CrashCase{"AfterHalfTheUsersWritten", "accounting.user_written:5000",
                  "accounting.user_written:5000", false},
        CrashCase{"JustBeforeTheCommit", "accounting.before_commit", "accounting.before_commit:1",
                  false},
        CrashCase{"JustAfterTheCommit", "accounting.after_commit", "accounting.after_commit:1",
                  true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto
