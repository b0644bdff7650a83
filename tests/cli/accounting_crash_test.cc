// The panel killed with SIGKILL in the middle of a collection of 10,000
// users, then started again: the database opens, no user's traffic is
// half-written (no sample without its counter addition or hourly row, or the
// reverse) and nothing is counted twice.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim.h"
#include "store/database.h"
#include "store/peer_store.h"
#include "support/process.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

constexpr char kSecret[] = "crash-test-stats-secret";
constexpr int kUsers = 10'000;

std::string AuthId(int i) { return fmt::format("crash-auth-{:05d}", i); }

class AccountingCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Options options;
    options.secret = kSecret;
    sim_ = std::make_unique<sim::Sim>(options);
    ASSERT_TRUE(sim_->Start().has_value());
    config_path_ = dir_.Join("hysteria/config.yaml");
    testing::WriteFile(config_path_,
                       fmt::format("listen: :443\ntrafficStats:\n  listen: 127.0.0.1:{}\n  secret: {}\n",
                                   sim_->stats_port(), kSecret),
                       0600);
    hysteria_bin_ = dir_.Join("hysteria/hysteria");
    testing::WriteFile(hysteria_bin_, "#!/bin/sh\necho v2.6.1\n", 0755);
    env_ = {
        {"KELTO_DATA_DIR", dir_.Join("data")},
        {"KELTO_LOG_DIR", dir_.Join("log")},
        {"KELTO_HYSTERIA_CONFIG", config_path_},
        {"KELTO_HYSTERIA_BIN", hysteria_bin_},
        {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", kSecret},
        {"KELTO_ADMIN_USER", "adminuser"},
        {"KELTO_ADMIN_INITIAL_PASSWORD", "initial-password-1"},
        {"KELTO_ADMIN_CON_PASS", "installer-peer-secret"},
    };
  }

  std::unique_ptr<ChildProcess> StartPanel() {
    int port = testing::FreeLoopbackPort();
    auto panel = std::make_unique<ChildProcess>(KELTO_ADMIN_BIN, std::vector<std::string>{"-p", std::to_string(port)},
                                                env_, dir_.path());
    EXPECT_TRUE(testing::WaitForPort(port, 30s)) << panel->Stderr();
    return panel;
  }

  std::string DbPath() { return dir_.Join("data/kelto-admin.db"); }

  // Waits until the panel has made `count` clearing reads in all.
  bool WaitForCollection(int64_t count, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (sim_->RequestCount("/traffic") < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::string Scalar(Connection& conn, const std::string& sql) {
    std::string value;
    Status queried = conn.Query(sql, {}, [&](const Row& row) { value = row.Text(0); });
    EXPECT_TRUE(queried.has_value()) << sql;
    return value;
  }

  // What must hold in the database after the crash and the next cycle.
  void CheckDatabase();

  std::unique_ptr<sim::Sim> sim_;
  TempDir dir_;
  std::string config_path_;
  std::string hysteria_bin_;
  std::map<std::string, std::string> env_;
};

TEST_F(AccountingCrashTest, KilledMidCollectionLeavesNoHalfWrittenUserAndCountsNothingTwice) {
  // First start creates the database; the peers go in while the panel is down.
  {
    auto panel = StartPanel();
    panel->Signal(SIGTERM);
    ASSERT_EQ(panel->Wait(30s), 0);
  }
  ASSERT_TRUE(InitSqliteDBAt(DbPath()).has_value());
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
  ASSERT_TRUE(CloseSqliteDB().has_value());
  for (int i = 0; i < kUsers; ++i) sim_->AddTraffic(AuthId(i), 1000 + i, 2000 + i);

  // The first accounting cycle comes 30 s after start; kill the panel while
  // it writes what the clearing read handed over.
  auto panel = StartPanel();
  ASSERT_TRUE(WaitForCollection(1, 60s));
  std::this_thread::sleep_for(40ms);
  panel->Signal(SIGKILL);
  panel->Wait(10s);

  // New traffic for everyone, then a normal start and one whole cycle.
  for (int i = 0; i < kUsers; ++i) sim_->AddTraffic(AuthId(i), 1, 10);
  panel = StartPanel();
  ASSERT_TRUE(WaitForCollection(2, 60s));
  // Let the cycle's transaction commit.
  std::this_thread::sleep_for(3s);
  panel->Signal(SIGTERM);
  ASSERT_EQ(panel->Wait(30s), 0) << panel->Stderr();

  ASSERT_TRUE(InitSqliteDBAt(DbPath()).has_value());
  CheckDatabase();
  (void)CloseSqliteDB();
}

void AccountingCrashTest::CheckDatabase() {
  std::shared_ptr<Database> db = CurrentDatabase();
  Result<Database::Lease> lease = db->Acquire();
  ASSERT_TRUE(lease.has_value());
  Connection& conn = **lease;
  EXPECT_EQ(Scalar(conn, "PRAGMA integrity_check"), "ok");
  // Per peer: the counters equal the samples and the hourly rows.
  EXPECT_EQ(Scalar(conn,
                   "SELECT COUNT(*) FROM peer p WHERE p.auth_id LIKE 'crash-auth-%' AND ("
                   " p.download_bytes != (SELECT IFNULL(SUM(rx_bytes), 0) FROM traffic_sample s WHERE s.peer_id = p.id)"
                   " OR p.upload_bytes != (SELECT IFNULL(SUM(tx_bytes), 0) FROM traffic_sample s WHERE s.peer_id = p.id)"
                   " OR p.download_bytes != (SELECT IFNULL(SUM(rx_bytes), 0) FROM traffic_aggregate_hourly h WHERE h.peer_id = p.id)"
                   " OR p.upload_bytes != (SELECT IFNULL(SUM(tx_bytes), 0) FROM traffic_aggregate_hourly h WHERE h.peer_id = p.id))"),
            "0");
  // Each user has either both collections or only the second: the killed
  // one landed whole or not at all, and nothing landed twice.
  std::string killed_landed = Scalar(conn, "SELECT COUNT(*) FROM peer WHERE auth_id LIKE 'crash-auth-%' AND download_bytes = 2000 + CAST(substr(auth_id, 12) AS INTEGER) + 10");
  std::string killed_lost = Scalar(conn, "SELECT COUNT(*) FROM peer WHERE auth_id LIKE 'crash-auth-%' AND download_bytes = 10");
  EXPECT_EQ(std::stoi(killed_landed) + std::stoi(killed_lost), kUsers)
      << "landed " << killed_landed << ", lost " << killed_lost;
  EXPECT_TRUE(killed_landed == "0" || killed_lost == "0") << "one transaction: all or nothing";
  EXPECT_EQ(Scalar(conn, "SELECT COUNT(DISTINCT sampled_at) FROM traffic_sample"),
            killed_landed == "0" ? "1" : "2");
}

}  // namespace
}  // namespace kelto
