// Each limit of one connection pinned at its value, in-process: the server
// runs with small time values (a few hundred milliseconds) so that a case
// takes about as long as its limit, and a client on a plain socket decides
// exactly which bytes are sent and when. Lower bounds are tight (a cut may
// come at most 50 ms early, for the timer's rounding); upper bounds leave 2 s
// for a loaded machine.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "support/panel_process.h"
#include "support/process.h"
#include "util/open_files.h"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The server for `router` with `options`, serving until the end of the scope.
class RunningServer {
 public:
  RunningServer(const Router& router, ServerOptions options) : server_(router, std::move(options)) {
    EXPECT_TRUE(server_.Bind().has_value());
    loop_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~RunningServer() {
    EXPECT_TRUE(server_.Shutdown(3s).has_value());
    loop_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return server_.port(); }

 private:
  Server server_;
  std::thread loop_;
};

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// What a client saw of one connection: every byte that arrived, and whether
// and when (from the client's reference moment) the server closed it.
struct Watched {
  std::string received;
  bool closed = false;
  milliseconds closed_after{0};
};

// Reads `fd` until the server closes it or `give_up` passes; until the first
// byte of an answer arrives, sends `trickle` every 100 ms (nothing when it
// is empty). Times are counted from `start`.
Watched Watch(int fd, Clock::time_point start, std::string_view trickle, milliseconds give_up) {
  Watched seen;
  char buffer[16384];
  while (Since(start) < give_up) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        seen.closed = true;
        seen.closed_after = Since(start);
        return seen;
      }
      seen.received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (!trickle.empty() && seen.received.empty()) (void)testing::SendAll(fd, trickle);
  }
  return seen;
}

// Up to `size` bytes, or fewer when the connection closes or `timeout`
// passes first.
std::string ReadAtMost(int fd, size_t size, milliseconds timeout) {
  const Clock::time_point start = Clock::now();
  std::string text;
  char buffer[4096];
  while (text.size() < size && Since(start) < timeout) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), size - text.size()), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The number of answers in `text` that start with a status line.
size_t Answers(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string_view::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// The idle time between requests, and the header and body deadlines, each
// counted from its own start and never pushed back by a byte that arrives:
// a client that keeps sending a byte every 100 ms is cut at the deadline
// all the same. An idle connection is closed without a word; a late header
// or body gets 408.
TEST(ServerLimits, TimeLimitsCutAtTheirValue) {
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  router.Group("/").POST("/put", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  constexpr milliseconds kIdle{1000};
  constexpr milliseconds kHeader{400};
  constexpr milliseconds kBody{700};
  RunningServer server(router, ServerOptions{.header_timeout = kHeader,
                                             .body_timeout = kBody,
                                             .idle_timeout = kIdle,
                                             .min_bytes_per_second = 0});

  struct Case {
    const char* name;
    milliseconds before_first_byte;  // the connection idle, within kIdle
    std::string head;   // sent at once; the deadline counts from here
    std::string trickle;  // then sent every 100 ms until an answer comes
    milliseconds deadline;
    std::string answer;  // what the client gets before the close
  };
  const Case kCases[] = {
      {"idle before any request", 0ms, "", "", kIdle, ""},
      {"idle after an answer", 0ms, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "", kIdle,
       "HTTP/1.1 200 "},
      // The header deadline counts from the header's first byte, not from
      // the connection: the connection waits longer than the deadline first.
      {"header trickled in a byte at a time", 600ms, "GET /x HTTP/1.1\r\nHost: x\r\nX-Slow: ",
       "a", kHeader, "HTTP/1.1 408 "},
      {"body trickled in a byte at a time", 0ms,
       "POST /put HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab", "b", kBody,
       "HTTP/1.1 408 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(c.before_first_byte);
    ASSERT_TRUE(testing::SendAll(fd, c.head));
    const Watched seen = Watch(fd, Clock::now(), c.trickle, c.deadline + 5s);
    ::close(fd);
    if (!seen.closed) {
      ADD_FAILURE() << "still open after " << (c.deadline + 5s).count() << " ms";
      continue;
    }
    EXPECT_GE(seen.closed_after, c.deadline - 50ms);
    EXPECT_LE(seen.closed_after, c.deadline + 2s);
    EXPECT_TRUE(seen.received.starts_with(c.answer)) << seen.received;
    EXPECT_EQ(Answers(seen.received), c.answer.empty() ? 0u : 1u) << seen.received;
  }
}

// One whole answer must be taken within the write deadline: a client that
// pauses well within it gets the answer whole, one that does not read for
// longer is dropped with most of it unsent. (The answer is far larger than
// what the kernel's buffers hold, so the write really waits on the client.)
TEST(ServerLimits, AnAnswerNotTakenWithinTheWriteDeadlineIsDropped) {
  constexpr size_t kAnswerBytes = 16 << 20;
  constexpr milliseconds kWrite{1000};
  Router router;
  router.Group("/").GET("/big", [](Context& c) {
    c.Data(200, "application/octet-stream", std::string(kAnswerBytes, 'z'));
  });
  RunningServer server(router, ServerOptions{.write_timeout = kWrite, .min_bytes_per_second = 0});

  struct Case {
    const char* name;
    milliseconds pause;  // before the client reads a byte
    bool whole;
  };
  const Case kCases[] = {
      {"a pause well within the deadline", kWrite / 4, true},
      {"no read until past the deadline", kWrite + 2s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A small receive window: the kernel takes little of the answer for
    // the client.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int window = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(c.pause);
    const std::string taken = testing::ReadUntilClosed(fd, 10s);
    ::close(fd);
    const size_t head_end = taken.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << taken.substr(0, 200);
    EXPECT_TRUE(taken.starts_with("HTTP/1.1 200 ")) << taken.substr(0, 200);
    const size_t body_bytes = taken.size() - head_end - 4;
    if (c.whole) {
      EXPECT_EQ(body_bytes, kAnswerBytes);
    } else {
      EXPECT_LT(body_bytes, kAnswerBytes / 2);
    }
  }
}

// A header section (request line, fields and the blank line that ends
// them) of exactly the limit is read; one byte more is 431, whether the
// extra byte is in the request line or a field, and however the header
// arrives. The limit is the one production runs with.
TEST(ServerLimits, HeaderSectionOfTheLimitPassesAndOneByteMoreIs431) {
  const ServerOptions defaults;
  ASSERT_EQ(defaults.max_header_bytes, size_t{16 * 1024});
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  RunningServer server(router, defaults);

  // A GET /x whose header section is `total` bytes long, the padding in the
  // query or in a field of its own.
  enum class Padding { kRequestLine, kField };
  const auto request_of = [](size_t total, Padding where) {
    const std::string fixed_fields = "Host: x\r\nConnection: close\r\n";
    std::string start = "GET /x HTTP/1.1\r\n";
    std::string fields = fixed_fields;
    const size_t bare = start.size() + fields.size() + 2;
    if (where == Padding::kRequestLine) {
      start = "GET /x?q=" + std::string(total - bare - 3, 'q') + " HTTP/1.1\r\n";
    } else {
      fields += "X-Pad: " + std::string(total - bare - 9, 'p') + "\r\n";
    }
    std::string request = start + fields + "\r\n";
    EXPECT_EQ(request.size(), total);
    return request;
  };

  struct Case {
    const char* name;
    size_t total;
    Padding where;
    size_t piece;  // 0: sent at once; else in pieces of this size
    const char* status;
  };
  const size_t limit = defaults.max_header_bytes;
  const Case kCases[] = {
      {"a field, at the limit", limit, Padding::kField, 0, "200"},
      {"a field, one byte past", limit + 1, Padding::kField, 0, "431"},
      {"the request line, at the limit", limit, Padding::kRequestLine, 0, "200"},
      {"the request line, one byte past", limit + 1, Padding::kRequestLine, 0, "431"},
      {"in 1000-byte pieces, at the limit", limit, Padding::kField, 1000, "200"},
      {"in 1000-byte pieces, one byte past", limit + 1, Padding::kField, 1000, "431"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string request = request_of(c.total, c.where);
    int fd = testing::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    const size_t piece = c.piece == 0 ? request.size() : c.piece;
    for (size_t at = 0; at < request.size(); at += piece) {
      ASSERT_TRUE(testing::SendAll(fd, std::string_view(request).substr(at, piece)));
      if (c.piece != 0) std::this_thread::sleep_for(5ms);
    }
    const std::string answer = testing::ReadUntilClosed(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << answer.substr(0, 200);
  }
}

// Expect: 100-continue: the interim answer is sent only when the body will
// be read (the route takes it, its length is within the route's limit and
// the header guard let it in); every other request gets its final answer
// at once, without the body being sent at all.
TEST(ServerLimits, ContinueIsSentOnlyForABodyThatWillBeRead) {
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  router.Group("/").POST("/put", [](Context& c) {
    if (c.request().body_cut) return c.Data(413, "text/plain", "cut");
    c.Data(200, "text/plain", "got " + c.request().body);
  }, RouteOptions{.body_limit = 16});
  auto key_guard = [](Context& c) {
    if (c.request().get_header_value("X-Key") != "yes") return c.Data(401, "text/plain", "no key");
    c.Next();
  };
  router.Group("/guarded", {}, key_guard).POST("/upload", [](Context& c) {
    c.Data(200, "text/plain", fmt::format("got {} bytes", c.request().body.size()));
  }, RouteOptions{.body_limit = kMaxBodyBytes});
  RunningServer server(router, ServerOptions{});

  const std::string large(kUnguardedBodyBytes + 1, 'L');
  const auto post = [](std::string_view target, std::string_view expect, size_t length,
                       std::string_view extra = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Expect: {}\r\n"
                       "Content-Length: {}\r\n\r\n",
                       target, extra, expect, length);
  };
  struct Case {
    const char* name;
    std::string head;  // ends with the blank line
    std::string body;  // sent only after a 100 Continue
    bool continues;
    const char* status;  // of the final answer
    std::string text;    // its body
  };
  const Case kCases[] = {
      {"a body the route reads", post("/put", "100-continue", 5), "hello", true, "200",
       "got hello"},
      {"the token in another case", post("/put", "100-Continue", 5), "hello", true, "200",
       "got hello"},
      {"a large body the guard lets in",
       post("/guarded/upload", "100-continue", large.size(), "X-Key: yes\r\n"), large, true,
       "200", fmt::format("got {} bytes", large.size())},
      {"a length past the route's limit", post("/put", "100-continue", 17), "", false, "413",
       "cut"},
      {"a large body the guard refuses", post("/guarded/upload", "100-continue", large.size()),
       "", false, "401", "no key"},
      {"a body to a path without a route", post("/nothing", "100-continue", 5), "", false, "413",
       ""},
      {"an empty body", post("/put", "100-continue", 0), "", false, "200", "got "},
      {"a GET", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n\r\n",
       "", false, "200", "ok"},
  };
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, c.head));
    if (c.continues) {
      const std::string interim = ReadAtMost(fd, kContinue.size(), 5s);
      if (interim != kContinue) {
        ADD_FAILURE() << "no 100 Continue but: " << interim;
        ::close(fd);
        continue;
      }
      ASSERT_TRUE(testing::SendAll(fd, c.body));
    }
    // Whether or not the body was sent, the final answer comes, alone.
    const std::string answer = testing::ReadUntilClosed(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << answer.substr(0, 300);
    EXPECT_EQ(Answers(answer), 1u) << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.text)) << answer.substr(0, 300);
  }
}

// The cap production runs with: at 1,024 open connections nobody is
// dropped; the 1,025th takes the place of one that has kept the server
// waiting (the longest-waiting of a sample), and of that one only.
TEST(ServerLimits, TheDefaultConnectionCapHoldsAtItsValue) {
  constexpr size_t kCap = 1024;
  ASSERT_EQ(ServerOptions{}.max_connections, kCap);
  // Both ends of every connection are in this process.
  if (RaiseOpenFileLimit() < 2 * kCap + 100) {
    GTEST_SKIP() << "this process may not open " << 2 * kCap + 100 << " files";
  }
  Router router;
  router.Group("/").GET("/x", [](Context& c) { c.Data(200, "text/plain", "ok"); });
  // Only the idle time is longer, so that none of the connections goes away
  // by itself while the test runs.
  RunningServer server(router, ServerOptions{.idle_timeout = 120s});
  const std::string get_x = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";

  std::vector<int> fds;
  const auto open = [&] {
    int fd = testing::ConnectLoopback(server.port());
    if (fd >= 0) fds.push_back(fd);
    return fd;
  };
  ASSERT_GE(open(), 0);
  std::this_thread::sleep_for(50ms);  // the first has waited longest
  for (size_t i = 1; i < kCap; ++i) ASSERT_GE(open(), 0) << "connection " << i;
  // Answered on the last one: the server has taken every one before it.
  ASSERT_TRUE(testing::SendAll(fds.back(), get_x));
  testing::HttpAnswer last = testing::ReadHttpAnswer(fds.back(), 10s);
  EXPECT_EQ(last.status, 200) << last.head;
  std::vector<int> waiting(fds.begin(), fds.end() - 1);
  EXPECT_EQ(testing::ClosedOf(waiting, 300ms), 0u) << "dropped below the cap";

  int newcomer = open();
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(testing::SendAll(newcomer, get_x));
  testing::HttpAnswer answer = testing::ReadHttpAnswer(newcomer, 10s);
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(testing::ClosedOf(waiting, 500ms), 1u) << "not exactly one made room";

  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kelto::http
