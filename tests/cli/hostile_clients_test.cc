// Process-level tests of the built kelto-admin against clients that try to
// make it hold memory or connections: bodies announced and never sent,
// connections that send one byte and stall, a body that trickles in. Each
// talks to the server over plain sockets, so that it decides exactly which
// bytes are sent and when. How fast the server copes is measured by
// bench/hostile_clients.cc; these only check what it answers.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/peer_export_file.h"
#include "support/panel_process.h"
#include "support/process.h"
#include "util/open_files.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConnectLoopback;
using testing::HttpAnswer;
using testing::PanelProcess;
using testing::ReadHttpAnswer;
using testing::SendAll;

constexpr size_t kFourMiB = 4 << 20;

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The connections of one test, closed when it ends.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  int Open(int port) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(panel_.Start(&why)) << why;
  }

  // After whatever the clients did, SIGTERM still ends the panel cleanly
  // (and in the sanitizer build, without a leak).
  void TearDown() override {
    if (panel_.child() == nullptr) return;
    EXPECT_EQ(panel_.Stop(), 0) << panel_.child()->Stderr();
  }

  // At most 1,024 connections, which the test of the cap fills (by default
  // the cap follows the open files the process may have, tens of thousands).
  PanelProcess panel_{KELTO_ADMIN_BIN, {{"KELTO_MAX_CONNECTIONS", "1024"}}};
};

nlohmann::json EnvelopeOf(const HttpAnswer& answer) {
  return nlohmann::json::parse(answer.body, nullptr, false);
}

TEST_F(HostileClientsTest, BodiesAnnouncedToAPathWithoutARouteAreRefusedUnread) {
  const pid_t pid = panel_.pid();
  testing::ResetPeakResident(pid);
  const int64_t resident_before = testing::ProcessStatusKiB(pid, "VmRSS");
  const std::string head = fmt::format(
      "POST /no/such/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {}\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      testing::kBrowserAgent, kFourMiB);
  Sockets sockets;
  for (int i = 0; i < 100; ++i) {
    int fd = sockets.Open(panel_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, head));
  }
  // Not one byte of any body is sent: an answer can only come from the
  // header.
  const Clock::time_point deadline = Clock::now() + 10s;
  int refused = 0;
  std::string other;  // the first answer that is not 413
  for (int fd : sockets.fds()) {
    HttpAnswer answer = ReadHttpAnswer(fd, Left(deadline));
    if (answer.status == 413) {
      ++refused;
    } else if (other.empty()) {
      other = answer.status == 0 ? "no answer" : answer.head;
    }
  }
  EXPECT_EQ(refused, 100) << "first other answer: " << other;
  const int64_t peak = testing::ProcessStatusKiB(pid, "VmHWM");
  EXPECT_LT(peak - resident_before, 32 * 1024) << "KiB over " << resident_before;
}

// The import reads up to 2 MiB and 64 KiB of form; a larger body is read
// only once the bearer token in the header has passed.
constexpr std::string_view kBoundary = "kelto-hostile-boundary";

std::string PeerImportHead(const std::string& token, size_t length) {
  return fmt::format(
      "POST /api/peer-import HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {}\r\n{}"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
      testing::kBrowserAgent, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n",
      kBoundary, length);
}

// A form of `length` bytes whose one file, peers.json, is letters.
std::string PeerImportForm(size_t length) {
  const std::string opening = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"peers.json\"\r\n"
      "Content-Type: application/json\r\n\r\n",
      kBoundary);
  const std::string closing = fmt::format("\r\n--{}--\r\n", kBoundary);
  return opening + std::string(length - opening.size() - closing.size(), 'x') + closing;
}

TEST_F(HostileClientsTest, PeerImportWithoutATokenIsAnsweredBeforeItsBodyIsRead) {
  Sockets sockets;
  int fd = sockets.Open(panel_.port());
  ASSERT_GE(fd, 0);
  // The header alone: an answer can only come from it.
  ASSERT_TRUE(SendAll(fd, PeerImportHead("", kFourMiB)));
  HttpAnswer answer = ReadHttpAnswer(fd, 10s);
  ASSERT_TRUE(answer.complete) << (answer.status == 0 ? "no answer" : answer.head);
  EXPECT_EQ(answer.status, 200) << answer.head;
  nlohmann::json envelope = EnvelopeOf(answer);
  ASSERT_TRUE(envelope.is_object()) << answer.body;
  EXPECT_EQ(envelope.value("code", 0), 50401) << answer.body;
  EXPECT_EQ(envelope.value("message", ""), "unauthorized") << answer.body;
  EXPECT_TRUE(answer.closed || testing::WaitForClose(fd, 5s)) << "the connection stayed open";
}

TEST_F(HostileClientsTest, PeerImportWithATokenStillGetsItsBodyRead) {
  std::string why;
  const std::string token = testing::SignIn(panel_.port(), PanelProcess::kAdminUser,
                                            PanelProcess::kAdminPassword, &why);
  ASSERT_FALSE(token.empty()) << why;
  struct Case {
    const char* name;
    size_t length;
    std::string message;
  };
  const Case kCases[] = {
      // Past the route's limit: the import sees a cut file.
      {"4 MiB", kFourMiB, "the file is too big"},
      // Within it, yet past what is read before the guard: the whole body
      // is read and the import finds the file is no export.
      {"1 MiB", 1 << 20, std::string(api::kPeerImportUnmarshal.message())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sockets sockets;
    int fd = sockets.Open(panel_.port());
    ASSERT_GE(fd, 0);
    std::thread sender([&] { SendAll(fd, PeerImportHead(token, c.length) + PeerImportForm(c.length)); });
    HttpAnswer answer = ReadHttpAnswer(fd, 30s);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(answer.complete) << (answer.status == 0 ? "no answer" : answer.head);
    EXPECT_EQ(answer.status, 200) << answer.head;
    nlohmann::json envelope = EnvelopeOf(answer);
    ASSERT_TRUE(envelope.is_object()) << answer.body;
    EXPECT_EQ(envelope.value("code", 0), 50000) << answer.body;
    EXPECT_EQ(envelope.value("message", ""), c.message) << answer.body;
  }
}

TEST_F(HostileClientsTest, ConnectionsPastTheCapDoNotLockOutANewClient) {
  constexpr int kStallers = 1'100;  // the server holds at most 1,024
  if (RaiseOpenFileLimit() < kStallers + 100) {
    GTEST_SKIP() << "this process may not open " << kStallers + 100 << " files";
  }
  std::string why;
  const std::string token = testing::SignIn(panel_.port(), PanelProcess::kAdminUser,
                                            PanelProcess::kAdminPassword, &why);
  ASSERT_FALSE(token.empty()) << why;
  Sockets sockets;
  for (int i = 0; i < kStallers; ++i) {
    int fd = sockets.Open(panel_.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(SendAll(fd, "P"));
  }
  // What is measured is that the answer comes at all while every slot is
  // taken by a client that sends nothing more, and from a worker (the
  // I/O thread alone answers /healthz); the time-out only bounds the wait.
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(testing::AdminMeAnswers(panel_.port(), token, 5s, &why))
      << "after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
      << " ms: " << why;
}

TEST_F(HostileClientsTest, BodyTrickledInIsDroppedLongBeforeTheBodyTimeOut) {
  Sockets sockets;
  int fd = sockets.Open(panel_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, fmt::format("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "User-Agent: {}\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 8192\r\n\r\n{{",
                                      testing::kBrowserAgent)));
  const Clock::time_point start = Clock::now();
  const Clock::time_point give_up = start + 20s;
  HttpAnswer answer;
  // Ten bytes a second (blanks inside the JSON object), until the server
  // answers or closes: at that pace 8 KiB would take more than 13 minutes.
  while (Clock::now() < give_up) {
    answer = ReadHttpAnswer(fd, std::min(Left(give_up), std::chrono::milliseconds(1s)));
    if (answer.status != 0 || answer.closed) break;
    if (!SendAll(fd, "          ")) {
      answer = ReadHttpAnswer(fd, 1s);
      break;
    }
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(answer.status, 408) << answer.head << " after " << after.count() << " ms";
  EXPECT_LT(after, 20s);
}

}  // namespace
}  // namespace kelto
