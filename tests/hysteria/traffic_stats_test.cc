// The Traffic Stats client against the Hysteria2 stand-in, a scripted
// loopback server and raw socket servers that answer slowly, too much or
// not at all.
#include "hysteria/traffic_stats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim.h"
#include "store/store_errors.h"
#include "support/loopback_server.h"
#include "support/log_file.h"
#include "support/process.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The secret has a space and no scheme word: the stand-in compares the whole
// Authorization value with it.
constexpr const char* kSecret = "s3cret value";

// Auth id -> (tx, rx), which gtest can compare and print.
using TrafficPairs = std::map<std::string, std::pair<int64_t, int64_t>>;

// Copies only tx and rx for each id and drops every other field of the user record, so tests
// compare these two numbers alone; an empty traffic map gives an empty result.
TrafficPairs Pairs(const Hysteria2TrafficMap& traffic) {
  TrafficPairs pairs;
  for (const auto& [id, user] : traffic) pairs[id] = {user.tx, user.rx};
  return pairs;
}

// "" on success, else the error's text.
template <typename T>
std::string FailureText(const Result<T>& result) {
  // error() is read only when there is no value, so this can go into the streamed message of an
  // assertion on a successful result without touching a missing error.
  return result.has_value() ? "" : result.error().message();
}

// One request as a scripted server saw it.
struct SeenRequest {
  std::string method;
  // Rebuilt by the handler from the parsed path and parameters, so a request without a query is
  // just the path.
  std::string target;  // path and query
  // Empty when the header was absent, as with Content-Type on the client's GET requests.
  std::string authorization;
  std::string content_type;
  std::string body;
};

// Answers every request with the status and body set last, and records it.
class ScriptedServer {
 public:
  // One handler serves GET and POST on every path. It is registered before Start so that no
  // request can arrive while the routes are still empty.
  ScriptedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string target = req.path;
      // The query is formed again from the parsed parameters, so "/traffic?clear=1" compares as
      // one string with the expected target.
      if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
      // The request is recorded under the lock before the answer is written. By the time the
      // client's call returns, Seen() already includes it.
      seen_.push_back(SeenRequest{req.method, target, req.get_header_value("Authorization"),
                                  req.get_header_value("Content-Type"), req.body});
      // Status and body are read under the same lock as Answer writes them, so a racing Answer
      // yields either the old pair or the new one, never a mix.
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.Start();
  }

  int port() const { return server_.port(); }
  // Holds for every later request until the next call. Before any call the answer is 200 with
  // "{}", which decodes as an empty map for both reads.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the caller can inspect it while the handler keeps appending under the lock.
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<SeenRequest> seen_;
  // Last, so that it stops serving before the members its handlers use go.
  testing::LoopbackServer server_;
};

// Accepts connections on 127.0.0.1 one after another and hands each to
// `serve`, which owns it until it returns; the server closes it then. A serve
// function must end by itself (bounded loops) or on stopping().
class RawServer {
 public:
  // addr is value-initialised, so sin_port is 0 and the kernel picks a free port; getsockname then
  // reads it back into port_. EXPECT is used because a constructor cannot return early the way
  // ASSERT needs to.
  explicit RawServer(std::function<void(int conn)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, once listen_fd_ and port_ are set, so Loop and any serve function see a
    // listening socket and a known port.
    thread_ = std::thread([this] { Loop(); });
  }
  // Order matters. First it sets stopping_ and shuts down the connection in service, so a serve
  // function blocked in recv or send returns. Then it shuts down the listening socket to wake
  // accept, so Loop ends. Only after join is the listening descriptor closed, so Loop never calls
  // accept on a closed or reused number.
  ~RawServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      // conn_ is non-negative only while serve_ runs; between connections there is nothing to shut
      // down.
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  // Read without mu_, hence the atomic. Serve functions poll it between steps so the destructor
  // can end their bounded loops early.
  bool stopping() const { return stopping_; }
  int accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // Waits up to 20 s until `count` connections have been served to their end.
  bool WaitServed(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return served_cv_.wait_for(lock, 20s, [&] { return served_ >= count; });
  }

 private:
  // Serves one connection at a time. A second client waits in the listen backlog until serve_
  // returns, so tests see connections strictly one after another.
  void Loop() {
    for (;;) {
      int conn = ::accept(listen_fd_, nullptr, nullptr);
      // A failing accept, as after the destructor's shutdown of the listening socket, ends the
      // loop.
      if (conn < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A connection accepted while stopping is closed unserved and counted neither as accepted
        // nor as served.
        if (stopping_) {
          ::close(conn);
          return;
        }
        conn_ = conn;
        ++accepted_;
      }
      // Called without holding mu_, so the destructor can take the lock and shut this connection
      // down while serve_ is blocked on it.
      serve_(conn);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Clearing conn_ and closing under the same lock keeps the destructor from shutting down a
        // descriptor that is already closed, or its number reused.
        conn_ = -1;
        ::close(conn);
        ++served_;
      }
      // Notified after the lock is released, so a woken WaitServed can take mu_ at once.
      served_cv_.notify_all();
    }
  }

  const std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read by stopping() on the serve thread without the mutex.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable served_cv_;
  int conn_ = -1;     // guarded by mu_: the connection being served
  int accepted_ = 0;  // guarded by mu_
  int served_ = 0;    // guarded by mu_
  // Declared last so the thread starts after every other member has been initialised.
  std::thread thread_;
};

// Reads one request head (the client's GET requests have no body); false
// when the connection ends first.
bool ReadRequestHead(int conn) {
  // Accumulates until the blank line that ends the head. Bytes after it in the same recv are
  // dropped, which is harmless because the client sends one body-less request and then waits for
  // the answer.
  std::string seen;
  char buffer[4096];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
    // Zero means an orderly close and negative an error; both count as the connection ending
    // before a full head arrived.
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

using testing::SendAll;

// Blocks until the client closes the connection (or the server stops).
void WaitForClientClose(int conn) {
  // recv returns 0 when the client closes, and fails once the destructor shuts the socket down;
  // either one ends the wait.
  char byte;
  while (::recv(conn, &byte, 1, 0) > 0) {
  }
}

class TrafficStatsTest : public testing::LogFileTest {
 protected:
  void SetUp() override {
    testing::LogFileTest::SetUp();
    sim::Options options;
    options.secret = kSecret;
    sim_ = std::make_unique<sim::Sim>(options);
    Status started = sim_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  void TearDown() override {
    TEST_SetTrafficStatsDeadline(0ms);
    sim_.reset();
    testing::LogFileTest::TearDown();
  }

  Hysteria2Api SimApi() const { return NewHysteria2Api(sim_->stats_port()); }

  // Serves each case's body once to `read`: when the case is `ok`, a map
  // that `view` turns into its `expected` and no error line; otherwise
  // "system error" and exactly one "Hysteria2 <operation> Unmarshal err: "
  // line.
  template <typename Case, size_t N, typename Read, typename View>
  void ExpectDecodes(const Case (&cases)[N], std::string_view operation, Read read, View view) {
    // One server and one client serve every case in turn; only the answer body changes between
    // cases.
    ScriptedServer server;
    Hysteria2Api api = NewHysteria2Api(server.port());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      server.Answer(200, c.body);
      // Lines counted before the read, so ErrorMessages sees only what this case logged.
      const size_t before = Lines().size();
      auto got = read(api);
      std::vector<std::string> messages = ErrorMessages(before);
      if (c.ok) {
        if (!got.has_value()) {
          ADD_FAILURE() << FailureText(got);
          // A case that should decode but did not is reported and skipped, so the rest of the
          // table still runs.
          continue;
        }
        EXPECT_EQ(view(*got), c.expected);
        EXPECT_THAT(messages, IsEmpty());
        continue;
      }
      if (got.has_value()) {
        ADD_FAILURE() << "decoded a body that should fail";
      } else {
        // A body that cannot be read is a system error, not a connection error: the exchange
        // itself worked.
        EXPECT_TRUE(got.error().Is(kSystemError));
      }
      // ASSERT here returns from ExpectDecodes and ends the remaining cases, because messages[0]
      // is used on the next line.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0],
                  ::testing::StartsWith(fmt::format("Hysteria2 {} Unmarshal err: ", operation)));
    }
  }

  // Messages of the error lines written after the first `skip` lines.
  std::vector<std::string> ErrorMessages(size_t skip = 0) const {
    // Every log line is parsed as JSON, so a line that is not JSON throws and fails the test.
    // Lines at other levels are skipped, and an error line without "msg" gives "".
    std::vector<std::string> messages;
    std::vector<std::string> lines = Lines();
    for (size_t i = skip; i < lines.size(); ++i) {
      nlohmann::json entry = nlohmann::json::parse(lines[i]);
      if (entry.value("level", "") == "error") messages.push_back(entry.value("msg", ""));
    }
    return messages;
  }

  std::unique_ptr<sim::Sim> sim_;
};

std::string Url(int port, const std::string& path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

TEST_F(TrafficStatsTest, EachFailureIsLoggedOnceAndReportedAsAFixedError) {
  enum class Op { kList, kOnline, kKick };
  struct Case {
    sim::ApiFault fault;
    Op op;
    const FixedError* error;  // null: success
    std::string message;      // the one error line; empty: none
  };
  // The URLs are built first because the time-out and drop messages quote them. The traffic one
  // carries "?clear=1" because the list call below passes true.
  const int port = sim_->stats_port();
  const std::string online = Url(port, "/online");
  const std::string traffic = Url(port, "/traffic?clear=1");
  const std::string kick = Url(port, "/kick");
  // OnlineUsers and ListUsers word a garbage body differently, the list one in the JSON library's
  // parse-error text.
  const Case kCases[] = {
      {sim::ApiFault::kUnauthorized, Op::kOnline, &kHttpConnectionError,
       "Hysteria2 OnlineUsers failed: unexpected status 401 Unauthorized"},
      {sim::ApiFault::kUnauthorized, Op::kList, &kHttpConnectionError,
       "Hysteria2 ListUsers failed: unexpected status 401 Unauthorized"},
      {sim::ApiFault::kUnauthorized, Op::kKick, &kHttpConnectionError,
       "Hysteria2 KickUsers failed: unexpected status 401 Unauthorized"},
      {sim::ApiFault::kStatus500, Op::kOnline, &kHttpConnectionError,
       "Hysteria2 OnlineUsers failed: unexpected status 500 Internal Server Error"},
      {sim::ApiFault::kStatus500, Op::kKick, &kHttpConnectionError,
       "Hysteria2 KickUsers failed: unexpected status 500 Internal Server Error"},
      {sim::ApiFault::kGarbage, Op::kOnline, &kSystemError,
       "Hysteria2 OnlineUsers Unmarshal err: unexpected byte '<' at byte 0"},
      {sim::ApiFault::kGarbage, Op::kList, &kSystemError,
       "Hysteria2 ListUsers Unmarshal err: [json.exception.parse_error.101] parse error at "
       "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      // A kick never reads the answer's body.
      {sim::ApiFault::kGarbage, Op::kKick, nullptr, ""},
      {sim::ApiFault::kLate, Op::kOnline, &kHttpConnectionError,
       "Hysteria2 OnlineUsers failed: Get \"" + online + "\": deadline of 500 ms exceeded"},
      {sim::ApiFault::kLate, Op::kList, &kHttpConnectionError,
       "Hysteria2 ListUsers failed: Get \"" + traffic + "\": deadline of 500 ms exceeded"},
      {sim::ApiFault::kLate, Op::kKick, &kHttpConnectionError,
       "Hysteria2 KickUsers failed: Post \"" + kick + "\": deadline of 500 ms exceeded"},
      {sim::ApiFault::kDrop, Op::kOnline, &kHttpConnectionError,
       "Hysteria2 OnlineUsers failed: Get \"" + online + "\": connection closed or read failed"},
      {sim::ApiFault::kDrop, Op::kKick, &kHttpConnectionError,
       "Hysteria2 KickUsers failed: Post \"" + kick + "\": connection closed or read failed"},
  };
  Hysteria2Api api = SimApi();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message.empty() ? "kick with garbage" : c.message);
    // Switched before each call, so every case meets only its own fault.
    sim_->SetFault(c.fault, 10s);
    // Only the late answers wait for the deadline; the others keep the
    // default one, so a slow machine cannot turn them into time-outs.
    TEST_SetTrafficStatsDeadline(c.fault == sim::ApiFault::kLate ? 500ms : 0ms);
    const size_t before = Lines().size();
    // Starts as success. A failed list or online result is folded into this Status, so one block
    // checks all three calls alike.
    Status outcome = Ok();
    switch (c.op) {
      case Op::kList:
        if (auto r = api.ListUsers(true, kSecret); !r.has_value()) outcome = Fail(r.error());
        break;
      case Op::kOnline:
        if (auto r = api.OnlineUsers(kSecret); !r.has_value()) outcome = Fail(r.error());
        break;
      case Op::kKick:
        outcome = api.KickUsers({"u1"}, kSecret);
        break;
    }
    // A null error means the call must succeed and log nothing. Otherwise it must fail with that
    // fixed error and log exactly the one expected line.
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_THAT(ErrorMessages(before), IsEmpty());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().Is(*c.error)) << outcome.error().message();
      EXPECT_THAT(ErrorMessages(before), ElementsAre(c.message));
    }
  }
  // Clears the fault and the deadline override before the final healthy call.
  sim_->SetFault(sim::ApiFault::kNone);
  TEST_SetTrafficStatsDeadline(0ms);
  // Connections abandoned above leave nothing behind for the next request.
  Result<Hysteria2OnlineMap> healthy = api.OnlineUsers(kSecret);
  EXPECT_TRUE(healthy.has_value()) << FailureText(healthy);
}

TEST_F(TrafficStatsTest, NothingListeningIsAConnectionError) {
  // A port with nothing listening fails at connect time as a connection error. This differs from
  // an impossible port number, which fails before any connection is tried.
  const int port = testing::FreeLoopbackPort();
  Result<Hysteria2OnlineMap> online = NewHysteria2Api(port).OnlineUsers(kSecret);
  ASSERT_FALSE(online.has_value());
  EXPECT_TRUE(online.error().Is(kHttpConnectionError));
  EXPECT_THAT(ErrorMessages(), ElementsAre("Hysteria2 OnlineUsers failed: Get \"" +
                                           Url(port, "/online") + "\": could not connect"));
}

TEST_F(TrafficStatsTest, PortThatCannotFormARequestIsASystemError) {
  // 0, -1 and 65536 all lie outside 1..65535. Each call fails before sending and logs its own
  // "NewRequest err" line, in call order.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(port);
    const size_t before = Lines().size();
    Hysteria2Api api = NewHysteria2Api(port);
    Result<Hysteria2OnlineMap> online = api.OnlineUsers(kSecret);
    // clear is false here, so the quoted URL is "/traffic" with no query.
    Result<Hysteria2TrafficMap> traffic = api.ListUsers(false, kSecret);
    Status kicked = api.KickUsers({"u1"}, kSecret);
    ASSERT_FALSE(online.has_value());
    ASSERT_FALSE(traffic.has_value());
    ASSERT_FALSE(kicked.has_value());
    EXPECT_TRUE(online.error().Is(kSystemError));
    EXPECT_TRUE(traffic.error().Is(kSystemError));
    EXPECT_TRUE(kicked.error().Is(kSystemError));
    const std::string invalid = fmt::format(": invalid port {}", port);
    // static_cast is needed because Url takes an int; all three values fit.
    EXPECT_THAT(ErrorMessages(before),
                ElementsAre("Hysteria2 OnlineUsers NewRequest err: parse \"" +
                                Url(static_cast<int>(port), "/online") + "\"" + invalid,
                            "Hysteria2 ListUsers NewRequest err: parse \"" +
                                Url(static_cast<int>(port), "/traffic") + "\"" + invalid,
                            "Hysteria2 KickUsers NewRequest err: parse \"" +
                                Url(static_cast<int>(port), "/kick") + "\"" + invalid));
  }
}

TEST_F(TrafficStatsTest, SecretIsTheWholeAuthorizationValue) {
  Hysteria2Api api = SimApi();
  // ErrorMessages() below reads every line since setup, so this successful call must log no error
  // line for the ElementsAre to hold.
  Result<Hysteria2OnlineMap> online = api.OnlineUsers(kSecret);
  ASSERT_TRUE(online.has_value()) << FailureText(online);
  EXPECT_THAT(*online, IsEmpty());  // the stand-in answers {} with nobody online

  Result<Hysteria2OnlineMap> wrong = api.OnlineUsers("s3cret");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kHttpConnectionError));
  EXPECT_THAT(ErrorMessages(),
              ElementsAre("Hysteria2 OnlineUsers failed: unexpected status 401 Unauthorized"));
}

TEST_F(TrafficStatsTest, SecretThatWouldSplitTheHeaderIsNeverSent) {
  // A CR LF pair, a lone LF, and a NUL. The last needs the explicit length 3, or the string would
  // end at the NUL.
  for (std::string secret : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                             std::string("a\0b", 3)}) {
    const size_t before = Lines().size();
    Result<Hysteria2OnlineMap> online = SimApi().OnlineUsers(secret);
    ASSERT_FALSE(online.has_value());
    // A refused header value counts as a connection error and is quoted with the URL, as a
    // transport failure is.
    EXPECT_TRUE(online.error().Is(kHttpConnectionError));
    std::vector<std::string> messages = ErrorMessages(before);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Hysteria2 OnlineUsers failed: Get \"" +
                               Url(sim_->stats_port(), "/online") +
                               "\": invalid header field value for \"Authorization\"");
  }
  EXPECT_EQ(sim_->RequestCount("/online"), 0);
}

TEST_F(TrafficStatsTest, TrafficWithClearIsReportedOnce) {
  sim_->AddTraffic("u1", 10, 20);
  sim_->AddTraffic("u2", 5, 0);
  Hysteria2Api api = SimApi();
  // u2 has rx 0 and still appears, so an id is listed when it has any traffic at all.
  const TrafficPairs kBoth = {{"u1", {10, 20}}, {"u2", {5, 0}}};

  // With clear false the counters stay, so the next call with clear true returns the same pairs
  // before they are reset.
  Result<Hysteria2TrafficMap> peek = api.ListUsers(false, kSecret);
  ASSERT_TRUE(peek.has_value()) << FailureText(peek);
  EXPECT_EQ(Pairs(*peek), kBoth);

  Result<Hysteria2TrafficMap> cleared = api.ListUsers(true, kSecret);
  ASSERT_TRUE(cleared.has_value()) << FailureText(cleared);
  EXPECT_EQ(Pairs(*cleared), kBoth);

  // Everything was reset by the previous call, so this one gets an empty map.
  Result<Hysteria2TrafficMap> after = api.ListUsers(true, kSecret);
  ASSERT_TRUE(after.has_value()) << FailureText(after);
  EXPECT_THAT(*after, IsEmpty());
  EXPECT_THAT(ErrorMessages(), IsEmpty());
}

TEST_F(TrafficStatsTest, KickSendsTheIdsInOrder) {
  Hysteria2Api api = SimApi();
  ASSERT_TRUE(api.KickUsers({"c", "a", "b"}, kSecret).has_value());
  ASSERT_TRUE(api.KickUsers({"пользователь"}, kSecret).has_value());
  // Each call is one kick entry, with its ids in the order given. The non-ASCII id arrives
  // unchanged.
  EXPECT_THAT(sim_->Kicks(), ElementsAre(ElementsAre("c", "a", "b"), ElementsAre("пользователь")));
}

TEST_F(TrafficStatsTest, KickOfAnIdThatIsNotUtf8IsRefusedBeforeSending) {
  // One bad id refuses the whole call: the valid "ok" is not sent either, as the request count
  // below shows.
  Status kicked = SimApi().KickUsers({"ok", "bad\xff"}, kSecret);
  ASSERT_FALSE(kicked.has_value());
  EXPECT_TRUE(kicked.error().Is(kSystemError));
  std::vector<std::string> messages = ErrorMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("Hysteria2 KickUsers Marshal err: "));
  EXPECT_EQ(sim_->RequestCount("/kick"), 0);
}

TEST_F(TrafficStatsTest, RequestsHaveTheirMethodTargetAndHeaders) {
  ScriptedServer server;
  Hysteria2Api api = NewHysteria2Api(server.port());
  // The scripted default answer is 200 with "{}", which both reads decode and which a kick
  // ignores, so all four calls succeed.
  ASSERT_TRUE(api.ListUsers(true, kSecret).has_value());
  ASSERT_TRUE(api.ListUsers(false, kSecret).has_value());
  ASSERT_TRUE(api.OnlineUsers(kSecret).has_value());
  ASSERT_TRUE(api.KickUsers({"x\"y", "z"}, kSecret).has_value());

  std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  // The kick body is a JSON array with the quote escaped. The GET requests carry neither a
  // Content-Type nor a body.
  const SeenRequest kExpected[] = {
      {"GET", "/traffic?clear=1", kSecret, "", ""},
      {"GET", "/traffic", kSecret, "", ""},
      {"GET", "/online", kSecret, "", ""},
      {"POST", "/kick", kSecret, "application/json", R"(["x\"y","z"])"},
  };
  // seen.size() was asserted to be 4, so every index into kExpected is valid.
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(kExpected[i].target);
    EXPECT_EQ(seen[i].method, kExpected[i].method);
    EXPECT_EQ(seen[i].target, kExpected[i].target);
    EXPECT_EQ(seen[i].authorization, kExpected[i].authorization);
    EXPECT_EQ(seen[i].content_type, kExpected[i].content_type);
    EXPECT_EQ(seen[i].body, kExpected[i].body);
  }
}

TEST_F(TrafficStatsTest, DecodesTrafficAndIgnoresOtherFields) {
  struct Case {
    std::string body;
    bool ok;
    TrafficPairs expected;
  };
  // A null document, a missing tx or rx, and a null user all read as zeros, and extra fields are
  // ignored. Refused are: the int64 maximum plus one, text, fractions, lists, plain numbers, a
  // top-level array or string, a second document after the first, and an empty body.
  const Case kCases[] = {
      {"{}", true, {}},
      {"null", true, {}},
      {R"({"a":{"tx":1,"rx":2,"extra":"x"},"b":{},"c":null})", true,
       {{"a", {1, 2}}, {"b", {0, 0}}, {"c", {0, 0}}}},
      {R"({"a":{"tx":9223372036854775807,"rx":-3}})", true,
       {{"a", {9223372036854775807, -3}}}},
      {R"({"a":{"tx":9223372036854775808}})", false, {}},
      {R"({"a":{"tx":"1"}})", false, {}},
      {R"({"a":{"rx":1.5}})", false, {}},
      {R"({"a":[1,2]})", false, {}},
      {R"({"a":5})", false, {}},
      {"[]", false, {}},
      {R"("text")", false, {}},
      {R"({"a":{}} {})", false, {}},
      {"", false, {}},
  };
  ExpectDecodes(
      kCases, "ListUsers", [](Hysteria2Api& api) { return api.ListUsers(true, kSecret); },
      [](const Hysteria2TrafficMap& traffic) { return Pairs(traffic); });
}

TEST_F(TrafficStatsTest, DecodesOnlineCounts) {
  struct Case {
    std::string body;
    bool ok;
    Hysteria2OnlineMap expected;
  };
  // A null count reads as 0. Text, booleans, 2.0, objects and non-JSON are all refused.
  const Case kCases[] = {
      {"{}", true, {}},
      {R"({"a":2,"b":0,"c":null})", true, {{"a", 2}, {"b", 0}, {"c", 0}}},
      {R"({"a":"2"})", false, {}},
      {R"({"a":true})", false, {}},
      {R"({"a":2.0})", false, {}},
      {R"({"a":{}})", false, {}},
      {"<html>", false, {}},
  };
  ExpectDecodes(
      kCases, "OnlineUsers", [](Hysteria2Api& api) { return api.OnlineUsers(kSecret); },
      [](const Hysteria2OnlineMap& online) { return online; });
}

TEST_F(TrafficStatsTest, DeadlineCoversTheWholeExchange) {
  // The cases below take far longer than this unless the deadline stops them.
  TEST_SetTrafficStatsDeadline(1000ms);
  struct Case {
    std::string name;
    std::string head;
    char drip;
    std::string message_after_url;  // empty: the body read failed
  };
  const Case kCases[] = {
      {"answer head trickles", "HTTP/1.1 200 OK\r\nX-Slow: ", 'a',
       "deadline of 1000 ms exceeded"},
      {"body trickles",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
       ' ', ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Writes the head at once and then one byte every 100 ms, for at most
    // 10 s. Each byte arrives well within any per-read time-out, so only a
    // deadline over the whole exchange ends the request early.
    std::atomic<bool> client_went_away{false};
    RawServer server([&](int conn) {
      if (!ReadRequestHead(conn) || !SendAll(conn, c.head)) return;
      // The stopping() check lets the destructor end the 10 s loop early.
      for (int i = 0; i < 100 && !server.stopping(); ++i) {
        std::this_thread::sleep_for(100ms);
        // A send fails once the client has closed its end. That is the evidence that the deadline
        // closed the connection.
        if (!SendAll(conn, std::string_view(&c.drip, 1))) {
          client_went_away = true;
          return;
        }
      }
    });
    const size_t before = Lines().size();
    Result<Hysteria2OnlineMap> online = NewHysteria2Api(server.port()).OnlineUsers(kSecret);
    ASSERT_FALSE(online.has_value());
    EXPECT_TRUE(online.error().Is(kHttpConnectionError));
    const std::string expected =
        c.message_after_url.empty()
            ? "Hysteria2 io read err: deadline of 1000 ms exceeded"
            : "Hysteria2 OnlineUsers failed: Get \"" + Url(server.port(), "/online") + "\": " +
                  c.message_after_url;
    EXPECT_THAT(ErrorMessages(before), ElementsAre(expected));
    // Waiting until the serve function returns makes client_went_away final before it is checked.
    ASSERT_TRUE(server.WaitServed(1));
    EXPECT_TRUE(client_went_away) << "the connection was not closed at the deadline";
  }
}

TEST_F(TrafficStatsTest, DefaultDeadlineIsThreeSeconds) {
  // Takes the connection and the request and never answers.
  RawServer server([&](int conn) {
    if (ReadRequestHead(conn)) WaitForClientClose(conn);
  });
  const auto start = std::chrono::steady_clock::now();
  Result<Hysteria2OnlineMap> online = NewHysteria2Api(server.port()).OnlineUsers(kSecret);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(online.has_value());
  EXPECT_TRUE(online.error().Is(kHttpConnectionError));
  EXPECT_THAT(ErrorMessages(), ElementsAre("Hysteria2 OnlineUsers failed: Get \"" +
                                           Url(server.port(), "/online") +
                                           "\": deadline of 3000 ms exceeded"));
  // The lower bound shows the full default deadline passed before the call gave up.
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 6s);  // loose: only that the call does not wait on much longer
}

TEST_F(TrafficStatsTest, AnswerBodyIsCappedAt64MiB) {
  // The cap, not the deadline, is under test here: a loaded machine may need
  // more than 3 s to move 64 MiB.
  TEST_SetTrafficStatsDeadline(20s);
  // 64 << 20 is 67108864 bytes, the number quoted in the expected error line.
  constexpr uint64_t kCap = uint64_t{64} << 20;
  // Far more than the cap: a client that read all of it has not stopped.
  constexpr uint64_t kFlood = uint64_t{512} << 20;
  enum class Framing { kLength, kChunked, kUntilClose };
  struct Case {
    std::string name;
    Framing framing;
    // Also the length declared in the head for kLength. The first two cases sit exactly at the
    // cap, the third sized case one byte past it.
    uint64_t body_size;  // declared (kLength) and offered
    bool ok;
  };
  const Case kCases[] = {
      {"chunked, exactly the cap", Framing::kChunked, kCap, true},
      {"sized, exactly the cap", Framing::kLength, kCap, true},
      {"chunked, past the cap", Framing::kChunked, kFlood, false},
      {"sized, past the cap", Framing::kLength, kFlood, false},
      {"sized, one byte past the cap", Framing::kLength, kCap + 1, false},
      {"until close, past the cap", Framing::kUntilClose, kFlood, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> sent{0};
    // Streams a body of spaces after "{}" in 64 KiB pieces, framed as asked.
    RawServer server([&](int conn) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      switch (c.framing) {
        case Framing::kLength:
          head += fmt::format("Content-Length: {}\r\n", c.body_size);
          break;
        case Framing::kChunked:
          head += "Transfer-Encoding: chunked\r\n";
          break;
        case Framing::kUntilClose:
          head += "Connection: close\r\n";
          break;
      }
      head += "\r\n";
      if (!ReadRequestHead(conn) || !SendAll(conn, head)) return;
      // 64 << 10 is 65536 bytes, so the exact-cap body is 1024 pieces. The first piece swaps its
      // first two spaces for "{}", keeping the total at body_size; the body then decodes as an
      // empty map.
      const std::string spaces(64 << 10, ' ');
      const std::string first = "{}" + spaces.substr(2);
      for (uint64_t left = c.body_size; left > 0 && !server.stopping();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, spaces.size()));
        // left equals body_size only on the first pass, so only the first piece carries the "{}".
        std::string_view data(left == c.body_size ? first.data() : spaces.data(), n);
        if (c.framing == Framing::kChunked) {
          // Each chunk is its size in hex, the data, and CR LF; a full 65536-byte piece is
          // announced as "10000".
          if (!SendAll(conn, fmt::format("{:x}\r\n", n)) || !SendAll(conn, data) ||
              !SendAll(conn, "\r\n")) {
            return;
          }
        } else if (!SendAll(conn, data)) {
          return;
        }
        // Counts only body bytes handed to the socket, not chunk framing, for the bound checked
        // below.
        sent += n;
        left -= n;
      }
      // Returning lets RawServer close the connection, which is what marks the end of this body.
      if (c.framing == Framing::kUntilClose) return;
      if (c.framing == Framing::kChunked && !SendAll(conn, "0\r\n\r\n")) return;
      // After a complete body, the server keeps the connection open until the client is done, so a
      // close cannot cut the answer short.
      WaitForClientClose(conn);
    });
    const size_t before = Lines().size();
    Result<Hysteria2OnlineMap> online = NewHysteria2Api(server.port()).OnlineUsers(kSecret);
    if (c.ok) {
      ASSERT_TRUE(online.has_value()) << FailureText(online);
      EXPECT_THAT(*online, IsEmpty());
      EXPECT_THAT(ErrorMessages(before), IsEmpty());
      continue;
    }
    ASSERT_FALSE(online.has_value());
    EXPECT_TRUE(online.error().Is(kHttpConnectionError));
    // Every over-cap framing fails alike, as an io read error naming the cap.
    EXPECT_THAT(ErrorMessages(before),
                ElementsAre("Hysteria2 io read err: answer body larger than 67108864 bytes"));
    ASSERT_TRUE(server.WaitServed(1));
    // The client stopped reading at the cap; what the server got out beyond
    // it sat in socket buffers.
    EXPECT_LT(sent.load(), kCap + (uint64_t{32} << 20));
  }
}

TEST_F(TrafficStatsTest, AnswerHeadIsCappedAt64KiB) {
  RawServer server([&](int conn) {
    if (!ReadRequestHead(conn)) return;
    // The 70 KiB header passes the 64 KiB head cap, though the body "{}" with its length of 2
    // would otherwise be valid.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 << 10, 'a') +
                             "\r\nContent-Length: 2\r\n\r\n{}";
    if (SendAll(conn, head)) WaitForClientClose(conn);
  });
  Result<Hysteria2OnlineMap> online = NewHysteria2Api(server.port()).OnlineUsers(kSecret);
  ASSERT_FALSE(online.has_value());
  EXPECT_TRUE(online.error().Is(kHttpConnectionError));
  // A head over the cap is reported as OnlineUsers failed, with the URL. This differs from the
  // body cap, which logs an io read error.
  EXPECT_THAT(ErrorMessages(), ElementsAre("Hysteria2 OnlineUsers failed: Get \"" +
                                           Url(server.port(), "/online") +
                                           "\": answer head larger than 65536 bytes"));
}

TEST_F(TrafficStatsTest, IdleConnectionsAreReusedAndAClosedOneIsRetriedOnce) {
  struct Case {
    std::string name;
    bool close_after_answer;  // without saying so: the client finds out on reuse
    int connections;
  };
  const Case kCases[] = {
      {"server keeps the connection", false, 1},
      {"server drops it after each answer", true, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int conn) {
      // Keeps answering on one connection until the client closes it or the server stops.
      while (!server.stopping() && ReadRequestHead(conn)) {
        // The body {"a": 1} is exactly 8 bytes, matching its Content-Length.
        if (!SendAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\": 1}")) return;
        if (c.close_after_answer) return;
      }
    });
    Hysteria2Api api = NewHysteria2Api(server.port());
    for (int i = 0; i < 3; ++i) {
      Result<Hysteria2OnlineMap> online = api.OnlineUsers(kSecret);
      ASSERT_TRUE(online.has_value()) << i << ": " << FailureText(online);
      EXPECT_EQ(*online, (Hysteria2OnlineMap{{"a", 1}}));
      // Lets the server's close reach the client before the next call.
      if (c.close_after_answer) {
        ASSERT_TRUE(server.WaitServed(i + 1));
      }
    }
    // Reuse means one connection for three calls. When the server drops each one, each call gets a
    // connection of its own, with no failure and no error line.
    EXPECT_EQ(server.accepted(), c.connections);
    EXPECT_THAT(ErrorMessages(), IsEmpty());
  }
}

TEST_F(TrafficStatsTest, ConcurrentRequestsAllSucceed) {
  constexpr int kThreads = 64;
  constexpr int kRequestsEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const int port = sim_->stats_port();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread builds its own client; port is captured by value and the shared counter by
    // reference.
    threads.emplace_back([&failures, port] {
      Hysteria2Api api = NewHysteria2Api(port);
      for (int i = 0; i < kRequestsEach; ++i) {
        if (!api.OnlineUsers(kSecret).has_value()) failures++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sim_->RequestCount("/online"), kThreads * kRequestsEach);
  EXPECT_THAT(ErrorMessages(), IsEmpty());
}

TEST(DescribeFailure, PrefersTheTransportErrorThenTheStatus) {
  struct Case {
    std::string transport_error;
    int status;
    std::string reason;
    std::string expected;
  };
  // A transport error's text wins outright. Without one, status 0 gives "no response", and a
  // status gives "unexpected status", then its reason when there is one.
  const Case kCases[] = {
      {"Get \"http://127.0.0.1:1/online\": could not connect", 0, "",
       "Get \"http://127.0.0.1:1/online\": could not connect"},
      {"", 0, "", "no response"},
      {"", 401, "Unauthorized", "unexpected status 401 Unauthorized"},
      {"", 503, "", "unexpected status 503"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(describeFailure(c.transport_error, c.status, c.reason), c.expected);
  }
}

TEST(DecodeOnlineAnswer, CountsAreClampedToZeroThrough2To31) {
  struct Case {
    std::string body;
    int64_t expected;
  };
  // Negative counts become 0 and anything above 2147483648 becomes 2147483648; for example
  // 2147483649 gives 2147483648 and the int64 maximum does too.
  const Case kCases[] = {
      {R"({"a":0})", 0},
      {R"({"a":3})", 3},
      {R"({"a":-1})", 0},
      {R"({"a":-9223372036854775808})", 0},
      {R"({"a":2147483647})", 2147483647},
      {R"({"a":2147483648})", 2147483648},
      {R"({"a":2147483649})", 2147483648},
      {R"({"a":9223372036854775807})", 2147483648},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // The error side is plain text here, unlike the Result of the API calls.
    std::expected<Hysteria2OnlineMap, std::string> online = DecodeOnlineAnswer(c.body);
    ASSERT_TRUE(online.has_value()) << online.error();
    EXPECT_EQ(*online, (Hysteria2OnlineMap{{"a", c.expected}}));
  }
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// The one-pass reader against what a general JSON reader makes of the same
// bodies: taken or refused alike, and read alike when taken.
TEST(DecodeOnlineAnswer, TakesAndReadsExactlyWhatAJsonReaderDoes) {
  // Each body goes to DecodeOnlineAnswer and to the general reader. The table must agree with the
  // reader, and the decoder with the table.
  struct Case {
    const char* name;
    std::string body;
    std::optional<Hysteria2OnlineMap> expected;  // nullopt: refused
  };
  // The duplicate-key cases expect only the last value of a key to count, whether an earlier one
  // was good or unusable.
  const Case kCases[] = {
      {"empty object", "{}", Hysteria2OnlineMap{}},
      {"null document", " null\n", Hysteria2OnlineMap{}},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", Hysteria2OnlineMap{{"a", 1}}},
      {"white space everywhere", " \t{ \"a\" :\n1 ,\r\"b\": null } ", Hysteria2OnlineMap{{"a", 1}, {"b", 0}}},
      {"escapes in a key", R"({"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00":2})",
       Hysteria2OnlineMap{{"a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 2}}},
      {"raw UTF-8 in a key", "{\"\xD0\xBF\xD0\xB8\xD1\x80\":1}", Hysteria2OnlineMap{{"\xD0\xBF\xD0\xB8\xD1\x80", 1}}},
      {"a key given twice keeps the last value", R"({"a":1,"a":5})", Hysteria2OnlineMap{{"a", 5}}},
      {"a later count replaces a value that is none", R"({"a":[1,{"x":"y"}],"a":2})",
       Hysteria2OnlineMap{{"a", 2}}},
      {"negative zero", R"({"a":-0})", Hysteria2OnlineMap{{"a", 0}}},
      {"a fraction", R"({"a":1.0})", std::nullopt},
      {"an exponent", R"({"a":1e2})", std::nullopt},
      {"past 64 bits", R"({"a":9223372036854775808})", std::nullopt},
      {"past 64 bits below zero", R"({"a":-9223372036854775809})", std::nullopt},
      {"a text count", R"({"a":"1"})", std::nullopt},
      {"a boolean count", R"({"a":true})", std::nullopt},
      {"a count that is none after a good one", R"({"a":1,"a":{}})", std::nullopt},
      {"a list as the document", "[1]", std::nullopt},
      {"a number as the document", "3", std::nullopt},
      {"nothing", "", std::nullopt},
      {"unterminated", R"({"a":1)", std::nullopt},
      {"trailing comma", R"({"a":1,})", std::nullopt},
      {"bytes after the document", R"({"a":1} x)", std::nullopt},
      {"a NUL byte after the document ends it", std::string("null\0\0\"k{\"", 11), Hysteria2OnlineMap{}},
      {"a NUL byte inside the document", std::string("{\"a\":\0}", 7), std::nullopt},
      {"two documents", R"({}{})", std::nullopt},
      {"leading zero", R"({"a":01})", std::nullopt},
      {"bare minus", R"({"a":-})", std::nullopt},
      {"lone high surrogate", R"({"\ud83d":1})", std::nullopt},
      {"lone low surrogate", R"({"\ude00":1})", std::nullopt},
      {"control byte in a key", "{\"a\x01\":1}", std::nullopt},
      {"overlong UTF-8", "{\"\xC0\xAF\":1}", std::nullopt},
      {"encoded surrogate", "{\"\xED\xA0\x80\":1}", std::nullopt},
      {"past U+10FFFF", "{\"\xF4\x90\x80\x80\":1}", std::nullopt},
      {"cut UTF-8", "{\"\xE2\x82\":1}", std::nullopt},
      {"malformed nested value", R"({"a":[1,],"a":2})", std::nullopt},
      {"a comment", "{/*x*/\"a\":1}", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::expected<Hysteria2OnlineMap, std::string> online = DecodeOnlineAnswer(c.body);
    // The general reader's verdict on the same body, so that the table
    // itself cannot drift from it.
    bool json_takes = false;
    try {
      nlohmann::json document = nlohmann::json::parse(c.body);
      // Taken only when the reader parses the whole body, finds null or an object, and finds every
      // value null or an integer no larger than INT64_MAX.
      json_takes = document.is_null() || document.is_object();
      if (json_takes) {
        for (const auto& [id, value] : document.items()) {
          if (!value.is_null() && !value.is_number_integer()) json_takes = false;
          // An integer past INT64_MAX that the reader still holds as unsigned counts as refused,
          // matching the "past 64 bits" case.
          if (value.is_number_unsigned() &&
              value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            json_takes = false;
          }
        }
      }
    } catch (const nlohmann::json::exception&) {
      // Any exception from the reader, parse error or otherwise, counts as a refusal.
      json_takes = false;
    }
    // Checks the table against the reader, so an expected entry that disagrees with it fails here
    // rather than passing silently.
    EXPECT_EQ(json_takes, c.expected.has_value());
    // For a refused body only the failure is checked, not the wording of its error.
    if (!c.expected.has_value()) {
      EXPECT_FALSE(online.has_value()) << "took it";
      continue;
    }
    ASSERT_TRUE(online.has_value()) << online.error();
    EXPECT_EQ(*online, *c.expected);
  }
}

}  // namespace
}  // namespace kelto
