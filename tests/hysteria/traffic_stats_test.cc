// The Traffic Stats client against the Hysteria2 stand-in, a scripted
// loopback server and raw sockets that answer too slowly.
#include "hysteria/traffic_stats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

TrafficPairs Pairs(const Hysteria2TrafficMap& traffic) {
  TrafficPairs pairs;
  for (const auto& [id, user] : traffic) pairs[id] = {user.tx, user.rx};
  return pairs;
}

// "" on success, else the error's text.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.has_value() ? "" : result.error().message();
}

// One request as a scripted server saw it.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string content_type;
  std::string body;
};

// Answers every request with the status and body set last, and records it.
class ScriptedServer {
 public:
  ScriptedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string target = req.path;
      if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
      seen_.push_back(SeenRequest{req.method, target, req.get_header_value("Authorization"),
                                  req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.Start();
  }

  int port() const { return server_.port(); }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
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

// Takes one connection, reads the request, writes `head` at once and then one
// byte of `drip` every 20 ms, for at most 10 seconds. Each byte arrives well
// within any per-read time-out, so only a deadline over the whole exchange
// ends the request early.
class DripServer {
 public:
  DripServer(std::string head, char drip) : head_(std::move(head)), drip_(drip) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DripServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // Waits for the connection to end; true when the client closed it before
  // the server gave up.
  bool ClientWentAway() {
    if (thread_.joinable()) thread_.join();
    return client_went_away_;
  }

 private:
  void Serve() {
    int conn = ::accept(listen_fd_, nullptr, nullptr);
    if (conn < 0) return;
    char request[4096];
    (void)::recv(conn, request, sizeof(request), 0);
    bool sent = ::send(conn, head_.data(), head_.size(), MSG_NOSIGNAL) >= 0;
    for (int i = 0; sent && i < 500 && !stopping_; ++i) {
      std::this_thread::sleep_for(20ms);
      sent = ::send(conn, &drip_, 1, MSG_NOSIGNAL) == 1;
    }
    client_went_away_ = !sent;
    ::close(conn);
  }

  const std::string head_;
  const char drip_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  bool client_went_away_ = false;  // written by the thread before it ends
  std::thread thread_;
};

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
    ScriptedServer server;
    Hysteria2Api api = NewHysteria2Api(server.port());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      server.Answer(200, c.body);
      const size_t before = Lines().size();
      auto got = read(api);
      std::vector<std::string> messages = ErrorMessages(before);
      if (c.ok) {
        if (!got.has_value()) {
          ADD_FAILURE() << ErrorText(got);
          continue;
        }
        EXPECT_EQ(view(*got), c.expected);
        EXPECT_THAT(messages, IsEmpty());
        continue;
      }
      if (got.has_value()) {
        ADD_FAILURE() << "decoded a body that should fail";
      } else {
        EXPECT_TRUE(got.error().Is(kSystemError));
      }
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0],
                  ::testing::StartsWith(fmt::format("Hysteria2 {} Unmarshal err: ", operation)));
    }
  }

  // Messages of the error lines written after the first `skip` lines.
  std::vector<std::string> ErrorMessages(size_t skip = 0) const {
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
  const int port = sim_->stats_port();
  const std::string online = Url(port, "/online");
  const std::string traffic = Url(port, "/traffic?clear=1");
  const std::string kick = Url(port, "/kick");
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
       "Hysteria2 OnlineUsers Unmarshal err: [json.exception.parse_error.101] parse error at "
       "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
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
    sim_->SetFault(c.fault, 10s);
    // Only the late answers wait for the deadline; the others keep the
    // default one, so a slow machine cannot turn them into time-outs.
    TEST_SetTrafficStatsDeadline(c.fault == sim::ApiFault::kLate ? 500ms : 0ms);
    const size_t before = Lines().size();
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
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_THAT(ErrorMessages(before), IsEmpty());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().Is(*c.error)) << outcome.error().message();
      EXPECT_THAT(ErrorMessages(before), ElementsAre(c.message));
    }
  }
  sim_->SetFault(sim::ApiFault::kNone);
  TEST_SetTrafficStatsDeadline(0ms);
  // Connections abandoned above leave nothing behind for the next request.
  Result<Hysteria2OnlineMap> healthy = api.OnlineUsers(kSecret);
  EXPECT_TRUE(healthy.has_value()) << ErrorText(healthy);
}

TEST_F(TrafficStatsTest, NothingListeningIsAConnectionError) {
  const int port = testing::FreeLoopbackPort();
  Result<Hysteria2OnlineMap> online = NewHysteria2Api(port).OnlineUsers(kSecret);
  ASSERT_FALSE(online.has_value());
  EXPECT_TRUE(online.error().Is(kHttpConnectionError));
  EXPECT_THAT(ErrorMessages(), ElementsAre("Hysteria2 OnlineUsers failed: Get \"" +
                                           Url(port, "/online") + "\": could not connect"));
}

TEST_F(TrafficStatsTest, PortThatCannotFormARequestIsASystemError) {
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(port);
    const size_t before = Lines().size();
    Hysteria2Api api = NewHysteria2Api(port);
    Result<Hysteria2OnlineMap> online = api.OnlineUsers(kSecret);
    Result<Hysteria2TrafficMap> traffic = api.ListUsers(false, kSecret);
    Status kicked = api.KickUsers({"u1"}, kSecret);
    ASSERT_FALSE(online.has_value());
    ASSERT_FALSE(traffic.has_value());
    ASSERT_FALSE(kicked.has_value());
    EXPECT_TRUE(online.error().Is(kSystemError));
    EXPECT_TRUE(traffic.error().Is(kSystemError));
    EXPECT_TRUE(kicked.error().Is(kSystemError));
    const std::string invalid = fmt::format(": invalid port {}", port);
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
  Result<Hysteria2OnlineMap> online = api.OnlineUsers(kSecret);
  ASSERT_TRUE(online.has_value()) << ErrorText(online);
  EXPECT_THAT(*online, IsEmpty());  // the stand-in answers {} with nobody online

  Result<Hysteria2OnlineMap> wrong = api.OnlineUsers("s3cret");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kHttpConnectionError));
  EXPECT_THAT(ErrorMessages(),
              ElementsAre("Hysteria2 OnlineUsers failed: unexpected status 401 Unauthorized"));
}

TEST_F(TrafficStatsTest, SecretThatWouldSplitTheHeaderIsNeverSent) {
  for (std::string secret : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                             std::string("a\0b", 3)}) {
    const size_t before = Lines().size();
    Result<Hysteria2OnlineMap> online = SimApi().OnlineUsers(secret);
    ASSERT_FALSE(online.has_value());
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
  const TrafficPairs kBoth = {{"u1", {10, 20}}, {"u2", {5, 0}}};

  Result<Hysteria2TrafficMap> peek = api.ListUsers(false, kSecret);
  ASSERT_TRUE(peek.has_value()) << ErrorText(peek);
  EXPECT_EQ(Pairs(*peek), kBoth);

  Result<Hysteria2TrafficMap> cleared = api.ListUsers(true, kSecret);
  ASSERT_TRUE(cleared.has_value()) << ErrorText(cleared);
  EXPECT_EQ(Pairs(*cleared), kBoth);

  Result<Hysteria2TrafficMap> after = api.ListUsers(true, kSecret);
  ASSERT_TRUE(after.has_value()) << ErrorText(after);
  EXPECT_THAT(*after, IsEmpty());
  EXPECT_THAT(ErrorMessages(), IsEmpty());
}

TEST_F(TrafficStatsTest, KickSendsTheIdsInOrder) {
  Hysteria2Api api = SimApi();
  ASSERT_TRUE(api.KickUsers({"c", "a", "b"}, kSecret).has_value());
  ASSERT_TRUE(api.KickUsers({"пользователь"}, kSecret).has_value());
  EXPECT_THAT(sim_->Kicks(), ElementsAre(ElementsAre("c", "a", "b"), ElementsAre("пользователь")));
}

TEST_F(TrafficStatsTest, KickOfAnIdThatIsNotUtf8IsRefusedBeforeSending) {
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
  ASSERT_TRUE(api.ListUsers(true, kSecret).has_value());
  ASSERT_TRUE(api.ListUsers(false, kSecret).has_value());
  ASSERT_TRUE(api.OnlineUsers(kSecret).has_value());
  ASSERT_TRUE(api.KickUsers({"x\"y", "z"}, kSecret).has_value());

  std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  const SeenRequest kExpected[] = {
      {"GET", "/traffic?clear=1", kSecret, "", ""},
      {"GET", "/traffic", kSecret, "", ""},
      {"GET", "/online", kSecret, "", ""},
      {"POST", "/kick", kSecret, "application/json", R"(["x\"y","z"])"},
  };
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
    DripServer server(c.head, c.drip);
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
    EXPECT_TRUE(server.ClientWentAway()) << "the connection was not closed at the deadline";
  }
}

TEST_F(TrafficStatsTest, ConcurrentRequestsAllSucceed) {
  constexpr int kThreads = 64;
  constexpr int kRequestsEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const int port = sim_->stats_port();
  for (int t = 0; t < kThreads; ++t) {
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

}  // namespace
}  // namespace kelto
