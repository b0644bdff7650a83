// The start-up of the built kelto-admin gives every peer without a
// subscription token its own, before it serves: peers of an installation
// from before subscriptions, and the installer peer.
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/database.h"
#include "support/panel_process.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// The single value of a one-row query on the database file, or the error.
std::string QueryFile(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return "open failed";
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  Stmt stmt(raw_stmt);
  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return "<no row>";
  if (rc != SQLITE_ROW) return sqlite3_errmsg(db.get());
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  return text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
}

TEST(SubscriptionStartUp, PeersWithoutATokenGetOneBeforeServing) {
  testing::PanelProcess panel(KELTO_ADMIN_BIN);
  std::string why;
  ASSERT_TRUE(panel.Start(&why)) << why;
  ASSERT_EQ(panel.Stop(), 0);
  const std::string database = panel.DataDir() + "/kelto-admin.db";

  // Peers written as a version before subscriptions wrote them, and a token
  // lost from one that had it.
  std::string insert = "INSERT INTO peer(name, auth_id, secret_digest) VALUES ";
  for (int i = 0; i < 300; ++i) {
    insert += (i == 0 ? "" : ",") + std::string("('old") + std::to_string(i) + "', 'a" +
              std::to_string(i) + "', 'd" + std::to_string(i) + "')";
  }
  ASSERT_EQ(QueryFile(database, insert), "<no row>");
  ASSERT_EQ(QueryFile(database, "DELETE FROM peer_subscription_token"), "<no row>");
  const std::string peers = QueryFile(database, "SELECT COUNT(*) FROM peer");
  ASSERT_NE(peers, "0");

  ASSERT_TRUE(panel.Start(&why)) << why;
  EXPECT_EQ(QueryFile(database,
                      "SELECT COUNT(*) FROM peer WHERE id NOT IN "
                      "(SELECT peer_id FROM peer_subscription_token)"),
            "0");
  EXPECT_EQ(QueryFile(database, "SELECT COUNT(DISTINCT token_digest) FROM peer_subscription_token"),
            peers);
  EXPECT_EQ(QueryFile(database, "SELECT COUNT(*) FROM peer_subscription_token "
                                "WHERE token_ciphertext NOT LIKE 'v1:%'"),
            "0");
  EXPECT_EQ(panel.Stop(), 0);
}

}  // namespace
}  // namespace kelto
