// An import of 5,000 records, half of them updates of existing peers and half
// new peers, with the panel stopped dead (SIGKILL from a fault point) after
// 2,500 records were written inside the import's transaction: after a
// restart the peers are exactly what they were before the import.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/peer_export_file.h"
#include "store/peer_store.h"
#include "support/database_file.h"
#include "support/panel_process.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseFile;
using testing::HttpAnswer;
using testing::PanelProcess;

constexpr int kExisting = 2'500;
constexpr int kRecords = 5'000;
constexpr char kFault[] = "peer_import.record_written:2500";

std::string ExistingName(int i) { return fmt::format("imp{:05d}", i); }
std::string ExistingAuthId(int i) { return fmt::format("imp-auth-{:05d}", i); }

// Records alternate: an update of existing peer i / 2 (by auth id), then a
// new peer.
std::vector<PeerExport> ImportRecords() {
  std::vector<PeerExport> records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    PeerExport record;
    if (i % 2 == 0) {
      record.authId = ExistingAuthId(i / 2);
      record.name = ExistingName(i / 2);
      record.remark = "changed by the import";
      record.quotaBytes = 123'456;
      record.downloadBytes = 77;
      record.disabled = 1;
    } else {
      record.authId = fmt::format("new-auth-{:05d}", i);
      record.name = fmt::format("new{:05d}", i);
      record.quotaBytes = -1;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string ImportRequest(const std::string& token, const std::string& file) {
  constexpr std::string_view kBoundary = "kelto-import-crash-boundary";
  const std::string body = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"peers.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{1}\r\n--{0}--\r\n",
      kBoundary, file);
  return fmt::format(
      "POST /api/peer-import HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {}\r\n"
      "Authorization: Bearer {}\r\nContent-Type: multipart/form-data; boundary={}\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      testing::kBrowserAgent, token, kBoundary, body.size(), body);
}

TEST(PeerImportCrashTest, KilledMidImportLeavesThePeersAsTheyWere) {
  PanelProcess panel(KELTO_ADMIN_FAULTS_BIN, {{"KELTO_FAULT", kFault}});
  const std::string db_path = panel.DataDir() + "/kelto-admin.db";
  std::string why;
  // The first start creates the database; the peers the import updates go
  // in while the panel is down.
  ASSERT_TRUE(panel.Start(&why)) << why;
  ASSERT_EQ(panel.Stop(), 0);
  std::vector<std::string> before;
  {
    DatabaseFile db(db_path);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(WithPeerTx([](PeerTx& tx) -> Status {
                  for (int i = 0; i < kExisting; ++i) {
                    Peer peer;
                    peer.Name = ExistingName(i);
                    peer.AuthId = ExistingAuthId(i);
                    peer.Remark = "before the import";
                    peer.SecretDigest = fmt::format("{:064d}", i);
                    peer.SecretEncrypted = "v1:unused";
                    peer.QuotaBytes = -1;
                    peer.DownloadBytes = i;
                    TRY(tx.SavePeer(peer));
                  }
                  return Ok();
                }).has_value());
    before = db.Rows("SELECT * FROM peer ORDER BY id");
  }
  ASSERT_EQ(before.size(), kExisting + 1u) << "the installer's peer and ours";

  ASSERT_TRUE(panel.Start(&why)) << why;
  const std::string token =
      testing::SignIn(panel.port(), PanelProcess::kAdminUser, PanelProcess::kAdminPassword, &why);
  ASSERT_FALSE(token.empty()) << why;
  const std::string file = api::EncodePeerExportFile(ImportRecords());
  std::optional<HttpAnswer> answer =
      testing::HttpExchange(panel.port(), ImportRequest(token, file), 60s);
  ASSERT_TRUE(answer.has_value()) << "the import was not sent";
  EXPECT_FALSE(answer->complete) << "the import answered: " << answer->head << answer->body;
  ASSERT_EQ(panel.child()->Wait(30s), -SIGKILL) << panel.child()->Stderr();
  ASSERT_NE(panel.child()->Stderr().find(fmt::format("fault point {} reached", kFault)),
            std::string::npos)
      << panel.child()->Stderr();

  // The restart opens the database the kill left; its peers are as before.
  ASSERT_TRUE(panel.Start(&why)) << why;
  ASSERT_EQ(panel.Stop(), 0) << panel.child()->Stderr();
  DatabaseFile db(db_path);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(db.Scalar("PRAGMA integrity_check"), "ok");
  std::vector<std::string> after = db.Rows("SELECT * FROM peer ORDER BY id");
  EXPECT_EQ(after.size(), before.size());
  for (size_t i = 0; i < std::min(after.size(), before.size()); ++i) {
    ASSERT_EQ(after[i], before[i]) << "the first peer row that changed";
  }
}

}  // namespace
}  // namespace kelto
