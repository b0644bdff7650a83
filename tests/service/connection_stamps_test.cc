#include "service/admission/connection_stamps.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/admission/hysteria2_auth.h"
#include "store/peer_store.h"
#include "store/store_fixture.h"
#include "support/allowed_peer.h"
#include "util/strings.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Polls `done` until it holds or a generous deadline passes.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class ConnectionStampsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
  }

  int64_t AddPeer(const std::string& name) {
    Result<int64_t> id = SharedPeerTx().SavePeer(testing::AllowedPeer(name, 1));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  std::string Stamp(int64_t id) {
    return Value("SELECT last_connection_at FROM peer WHERE id = " + std::to_string(id));
  }

  // Starts `writer` and lets it write one stamp of a peer of its own, so
  // that its next batch waits for the interval: whatever is queued after
  // this goes into that one batch.
  void StartBusy(ConnectionStampWriter& writer) {
    int64_t primer = AddPeer("primer");
    writer.Start();
    writer.Enqueue(primer, 1);
    ASSERT_TRUE(WaitFor([&] { return writer.batches() == 1; }));
    ASSERT_EQ(Stamp(primer), "1");
  }
};

TEST_F(ConnectionStampsTest, StampLandsShortlyAfterItIsQueuedAndBusyWritesKeepTheInterval) {
  const auto interval = std::chrono::milliseconds(100);
  ConnectionStampWriter writer(interval);
  int64_t alice = AddPeer("alice");
  int64_t bob = AddPeer("bob");
  writer.Start();

  const auto start = std::chrono::steady_clock::now();
  writer.Enqueue(alice, 1'700'000'000'001);
  EXPECT_TRUE(WaitFor([&] { return Stamp(alice) == "1700000000001"; }));
  // The writer is not stopped: its own timer writes the second batch.
  writer.Enqueue(bob, 1'700'000'000'002);
  EXPECT_TRUE(WaitFor([&] { return Stamp(bob) == "1700000000002"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, interval);
  EXPECT_EQ(writer.batches(), 2);
  EXPECT_EQ(writer.failed_batches(), 0);
}

TEST_F(ConnectionStampsTest, StampsQueuedMeanwhileGoInOneBatchWrittenByACleanStop) {
  ConnectionStampWriter writer(std::chrono::hours(1));
  StartBusy(writer);
  std::vector<int64_t> peers;
  for (int i = 0; i < 100; ++i) peers.push_back(AddPeer("peer" + std::to_string(i)));
  for (size_t i = 0; i < peers.size(); ++i) {
    writer.Enqueue(peers[i], 2'000 + static_cast<int64_t>(i));
  }
  // Nothing is due for an hour; Stop writes the queue before it returns.
  writer.Stop();
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(Stamp(peers[i]), std::to_string(2'000 + i)) << i;
  }
  EXPECT_EQ(writer.batches(), 2);

  // Stopped: a stamp is written at once, and a second Stop does nothing.
  writer.Enqueue(peers[0], 9'999);
  EXPECT_EQ(Stamp(peers[0]), "9999");
  EXPECT_EQ(writer.batches(), 3);
  writer.Stop();
}

TEST_F(ConnectionStampsTest, LatestTimeOfAPeerWinsAndDeletedPeersArePassedOver) {
  ConnectionStampWriter writer(std::chrono::hours(1));
  StartBusy(writer);
  int64_t alice = AddPeer("alice");
  int64_t gone = AddPeer("gone");
  for (int64_t at : {300, 500, 400}) writer.Enqueue(alice, at);
  writer.Enqueue(gone, 600);
  ASSERT_TRUE(DeletePeer({gone}).has_value());
  writer.Stop();
  EXPECT_EQ(Stamp(alice), "500");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM peer WHERE id = " + std::to_string(gone)), "0");
  EXPECT_EQ(writer.failed_batches(), 0);
  EXPECT_THAT(LogText(), Not(HasSubstr("last_connection_at")));
}

TEST_F(ConnectionStampsTest, FailedBatchIsLoggedOnceAndDroppedNotRetried) {
  ConnectionStampWriter writer(std::chrono::hours(1));
  StartBusy(writer);
  int64_t alice = AddPeer("alice");
  int64_t bob = AddPeer("bob");
  int64_t carol = AddPeer("carol");
  Exec("CREATE TRIGGER refuse_bob BEFORE UPDATE OF last_connection_at ON peer "
       "WHEN OLD.name = 'bob' BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  writer.Enqueue(alice, 700);
  writer.Enqueue(bob, 700);
  writer.Stop();
  EXPECT_EQ(writer.failed_batches(), 1);
  // One transaction: bob's refusal takes alice's stamp with it.
  EXPECT_EQ(Stamp(alice), "0");
  EXPECT_EQ(Stamp(bob), "0");

  // The dropped stamps do not come back with the next batch.
  Exec("DROP TRIGGER refuse_bob");
  writer.Start();
  writer.Enqueue(carol, 800);
  ASSERT_TRUE(WaitFor([&] { return Stamp(carol) == "800"; }));
  writer.Stop();
  EXPECT_EQ(Stamp(alice), "0");
  EXPECT_EQ(Stamp(bob), "0");

  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"failed to update peer last_connection_at\""));
  EXPECT_THAT(log, HasSubstr("\"count\":2"));
  EXPECT_THAT(log, HasSubstr("\"level\":\"warning\""));
  size_t warnings = 0;
  for (size_t at = log.find("failed to update peer"); at != std::string::npos;
       at = log.find("failed to update peer", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
}

TEST_F(ConnectionStampsTest, AdmissionStampGoesThroughTheProcessWideWriter) {
  int64_t alice = AddPeer("alice");
  int64_t bob = AddPeer("bob");

  // Not started: written before RecordPeerConnection returns.
  const int64_t before = NowUnixMillis();
  RecordPeerConnection(alice);
  const int64_t at = std::stoll(Stamp(alice));
  EXPECT_GE(at, before);
  EXPECT_LE(at, NowUnixMillis());

  StartConnectionStamps();
  RecordPeerConnection(bob);
  EXPECT_TRUE(WaitFor([&] { return Stamp(bob) != "0"; }));
  StopConnectionStamps();
  EXPECT_GE(std::stoll(Stamp(bob)), at);
}

}  // namespace
}  // namespace kelto
