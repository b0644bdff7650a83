// The route table over real HTTP on loopback: the guards of each group, what
// they answer, and which requests reach the request log.
#include "api/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <any>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/auth_guards.h"
#include "http/context.h"
#include "http/router.h"
#include "http/server.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "util/cleanup.h"
#include "util/rate_limiter.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

using nlohmann::json;

// Stored as the machine secret in SetUp and sent as the token by the passing cases; the
// query-token case spells the same text literally, and the log check searches every logged line
// for it.
constexpr const char* kMachineSecret = "machine-s3cret";

// A whole HTTP answer read from a socket of our own.
struct RawAnswer {
  // Taken with atoi from the text after "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives 403.
  int status = 0;
  // The status line and headers, without the blank line that ends them.
  std::string head;
  // Everything after the head, kept as raw bytes up to connection close, with no Content-Length or
  // chunked decoding.
  std::string body;
};

// Sends `request` (a complete HTTP/1.1 request with "Connection: close")
// from `source_ip` to 127.0.0.1:`port` and reads the answer to the end.
// nullopt when the source address cannot be used or the exchange fails.
std::optional<RawAnswer> SendRaw(const std::string& source_ip, int port,
                                 const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return below, the nullopt ones included.
  Cleanup close_fd([fd] { close(fd); });
  // Five-second send and receive timeouts keep a server that neither answers nor closes from
  // hanging the test; a timed-out recv ends the read loop with what was read so far.
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

  // Binding to the chosen source address before connect makes the server see that address as the
  // peer; port 0 lets the system pick the local port.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr) != 1) return std::nullopt;
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) return std::nullopt;

  // send may write only part of the request, so the loop resumes at the first unsent byte;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string text;
  char buffer[4096];
  // Reads until the server closes (recv returns 0) or an error or timeout; this only ends promptly
  // because the request asks for "Connection: close".
  for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) text.append(buffer, n);

  size_t end_of_head = text.find("\r\n\r\n");
  // Both a complete head and an HTTP/1.1 status line are required; anything else counts as a
  // failed exchange.
  if (end_of_head == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) {
    return std::nullopt;
  }
  RawAnswer answer;
  answer.status = std::atoi(text.c_str() + 9);
  answer.head = text.substr(0, end_of_head);
  // The offset of 4 skips the CRLF CRLF separator.
  answer.body = text.substr(end_of_head + 4);
  return answer;
}

// Builds the rejection body byte for byte, because tests compare it as a string: keys in the order
// code, data, message, type and no spaces, e.g. (429, "click too fast") gives
// {"code":429,"data":null,"message":"click too fast","type":"no"}. The message goes in unescaped,
// so it must contain no quote or backslash.
std::string Rejection(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"data\":null,\"message\":\"" + message +
         "\",\"type\":\"no\"}";
}

// The full route table on a fresh database, served on a free loopback port;
// the application log goes to a file of the test folder. The rate limiter's
// clock stands still unless the test moves it, so every request is sent one
// simulated second after the previous one unless a test asks otherwise.
class RoutesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    // Both rows are written before the server starts: the machine secret makes the default machine
    // cases pass, and the signing key is the one TokenFor and the token guard share.
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, kMachineSecret).has_value());
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "signing-key-for-tests").has_value());

    // The clock lambda captures this and reads now_ on every call, so each later change to now_ is
    // seen by the limiter.
    limiter_ = std::make_shared<RateLimiter>(RateLimiterOptions{}, [this] { return now_; });
    // The route table is built on engine_ with the same limiter the fixture drives, before the
    // extra probe route is added.
    Router(engine_, limiter_);
    // A stand-in handler behind the machine endpoint's guards, so that they
    // can be seen passing a request.
    MachineEndpointGroup(engine_).POST("/probe", [](http::Context& c) {
      c.Data(200, "text/plain", "admitted");
    });
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    // Bind happens before the serving thread starts, so port() is known and the socket listens
    // before any test request; a failed bind stops SetUp.
    ASSERT_TRUE(server_->Bind().has_value());
    // The serving loop runs until TearDown calls Shutdown; its result is discarded.
    loop_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    // Skipped when SetUp stopped before creating the server; otherwise the server is shut down
    // with a three-second limit and its thread joined before the store is torn down.
    if (server_ != nullptr) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(3)).has_value());
      loop_.join();
      server_.reset();
    }
    StoreTest::TearDown();
  }

  httplib::Client Client() { return httplib::Client("127.0.0.1", server_->port()); }

  // Sends a request; `advance` moves the limiter's clock by a second first.
  httplib::Result Send(const std::string& method, const std::string& target,
                       httplib::Headers headers = {}, std::string body = "",
                       bool advance = true) {
    // With advance true, every request lands one simulated second after the last, letting the
    // limiter's allowance refill; the rate tests pass false so their requests count as one
    // instant.
    if (advance) now_ += std::chrono::seconds(1);
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = std::move(headers);
    // The JSON content type is sent only with a body; an empty body means no body and no such
    // header.
    if (!body.empty()) {
      request.body = std::move(body);
      request.set_header("Content-Type", "application/json");
    }
    httplib::Client client = Client();
    return client.send(request);
  }

  // The request-log lines written so far (lines with a reqPath field).
  std::vector<json> RequestLogLines() {
    std::vector<json> lines;
    std::ifstream in(dir_ + "/app.log");
    for (std::string line; std::getline(in, line);) {
      // Parsed without exceptions, so a line that is not JSON yields a discarded value that fails
      // is_object and is skipped.
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("reqPath")) lines.push_back(std::move(entry));
    }
    return lines;
  }

  // The request-log line written since `before` lines, or null when none
  // (fails the test when there are more than one).
  json NewLogLine(size_t before) {
    std::vector<json> lines = RequestLogLines();
    EXPECT_LE(lines.size(), before + 1) << "at most one line per request";
    // A default json is null, so callers test is_object to tell "no new line" from a line.
    return lines.size() > before ? lines.back() : json();
  }

  // An administrator row; its id.
  int64_t AddAdmin(const std::string& username) {
    AdminUser admin;
    admin.Username = username;
    // The empty hash is fine here because tokens are minted directly and no password is ever
    // checked.
    admin.PasswordHash = "";
    Result<int64_t> id = SaveAdminUser(admin);
    EXPECT_TRUE(id.has_value()) << (id.has_value() ? "" : id.error().message());
    // On a failed save the test is already marked failed and 0 is returned.
    return id.value_or(0);
  }

  // Signs a token through GenToken with the configured key; every token names "root" whatever the
  // id, and roles and token version default to "admin" and 1.
  std::string TokenFor(int64_t id, std::vector<std::string> roles = {"admin"},
                       int64_t token_version = 1) {
    Result<std::string> token = GenToken(AccountBo{.Id = id,
                                                   .Username = "root",
                                                   .Roles = std::move(roles),
                                                   .Deleted = 0,
                                                   .TokenVersion = token_version});
    EXPECT_TRUE(token.has_value()) << (token.has_value() ? "" : token.error().message());
    return token.value_or("");
  }

  http::Router engine_;
  // The simulated clock starts one hour after the TimePoint origin and moves only when Send or a
  // test advances it.
  RateLimiter::TimePoint now_ = RateLimiter::TimePoint() + std::chrono::hours(1);
  // Shared with the route table, which keeps it after Router returns.
  std::shared_ptr<RateLimiter> limiter_;
  std::unique_ptr<http::Server> server_;
  std::thread loop_;
};

TEST_F(RoutesTest, MachineEndpointGuards) {
  struct Case {
    const char* name;
    std::optional<std::string> secret;  // nullopt: no settings row
    std::string target;
    std::string header_token;  // empty: no header
    int status;
    std::string body;
    bool logged;
  };
  const std::string kFailed = Rejection(403, "machine auth failed");
  // Taken together: a query token, when present and not blank, decides even over a right header; a
  // blank one falls back to the header; the stored secret is trimmed; a blank secret gives "not
  // configured", while a missing row gives the plain failure.
  const Case kCases[] = {
      {"header token", kMachineSecret, "/internal/hysteria/probe", kMachineSecret, 200,
       "admitted", true},
      {"query token", kMachineSecret, "/internal/hysteria/probe?access_token=machine-s3cret", "",
       200, "admitted", true},
      {"query decides over a right header", kMachineSecret,
       "/internal/hysteria/probe?access_token=wrong", kMachineSecret, 403, kFailed, false},
      {"blank query, header used", kMachineSecret,
       "/internal/hysteria/probe?access_token=%20", kMachineSecret, 200, "admitted", true},
      {"no token", kMachineSecret, "/internal/hysteria/probe", "", 403, kFailed, false},
      {"wrong token", kMachineSecret, "/internal/hysteria/probe", "machine-s3creT", 403, kFailed,
       false},
      {"stored with blanks around", "  machine-s3cret \n", "/internal/hysteria/probe",
       kMachineSecret, 200, "admitted", true},
      {"blank secret", "   ", "/internal/hysteria/probe", "   ", 403,
       Rejection(403, "machine auth not configured"), false},
      {"blank secret, any token", "   ", "/internal/hysteria/probe", kMachineSecret, 403,
       Rejection(403, "machine auth not configured"), false},
      {"no settings row", std::nullopt, "/internal/hysteria/probe", kMachineSecret, 403, kFailed,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.secret.has_value()) {
      // Cases share one fixture, so each one rewrites the secret row for itself instead of relying
      // on the previous case.
      ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, *c.secret).has_value());
    } else {
      // The literal key must be the one kConfigTrafficStatsSecret names, or the row would stay and
      // the case would test nothing.
      Exec("DELETE FROM config WHERE key = 'HYSTERIA2_TRAFFIC_STATS_SECRET'");
    }
    httplib::Headers headers;
    if (!c.header_token.empty()) headers.emplace("X-KELTO-Machine-Token", c.header_token);
    size_t before = RequestLogLines().size();
    auto answer = Send("POST", c.target, headers, "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    json line = NewLogLine(before);
    // Only admitted requests write a request-log line; every rejection by the machine guards
    // leaves none.
    EXPECT_EQ(line.is_object(), c.logged) << line.dump();
    if (c.logged && line.is_object()) {
      EXPECT_EQ(line["statusCode"], c.status);
      // The logged path excludes the query string.
      EXPECT_EQ(line["reqPath"], "/internal/hysteria/probe");
      // Query values, the token among them, never reach the log.
      EXPECT_EQ(line.dump().find(kMachineSecret), std::string::npos) << line.dump();
    }
  }
}

TEST_F(RoutesTest, MachineEndpointRefusesOtherAddressesBeforeTheToken) {
  // The token is right and the forwarded address claims loopback, so only the real source address
  // decides between the two sends below.
  const std::string request =
      "POST /internal/hysteria/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-KELTO-Machine-Token: machine-s3cret\r\nX-Forwarded-For: 127.0.0.1\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";

  // The same request from 127.0.0.1 is admitted ...
  std::optional<RawAnswer> local = SendRaw("127.0.0.1", server_->port(), request);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->status, 200);
  EXPECT_EQ(local->body, "admitted");

  // ... and from another loopback address refused, without a log line.
  size_t before = RequestLogLines().size();
  std::optional<RawAnswer> other = SendRaw("127.0.0.2", server_->port(), request);
  // No answer at all (a dropped connection) is a failure too.
  ASSERT_TRUE(other.has_value()) << "no answer to a request from 127.0.0.2";
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(other->body, Rejection(403, "local access only"));
  EXPECT_FALSE(NewLogLine(before).is_object());

  // ... and so is a request that this host, a trusted proxy, forwards for a
  // remote client.
  std::string forwarded = request;
  // Swaps the forwarded address for a remote one while keeping the rest of the request unchanged.
  forwarded.replace(forwarded.find("X-Forwarded-For: 127.0.0.1"),
                    std::string("X-Forwarded-For: 127.0.0.1").size(),
                    "X-Forwarded-For: 203.0.113.7");
  std::optional<RawAnswer> remote = SendRaw("127.0.0.1", server_->port(), forwarded);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->status, 403);
  EXPECT_EQ(remote->body, Rejection(403, "local access only"));
  // before still holds because the refused request above wrote no line.
  EXPECT_FALSE(NewLogLine(before).is_object());
}

TEST_F(RoutesTest, ScannerFilterStandsBeforeTheLog) {
  struct Case {
    const char* user_agent;  // null: no header at all
    bool refused;
  };
  // The refused agents differ in letter case from one another, so the filter is expected to match
  // case-insensitively.
  const Case kCases[] = {
      {"Mozilla/5.0 (compatible; shODan/1.0)", true},
      {"CURL/8.5.0", true},
      {"Wget/1.21.3", true},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", false},
      {nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.user_agent == nullptr ? "no user agent" : c.user_agent);
    // Raw sends bypass Send, so the limiter's clock is moved here to keep the five logins within
    // their allowance.
    now_ += std::chrono::seconds(1);
    // A raw request lets the case send exactly the User-Agent it names, or none at all.
    std::string request = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.user_agent != nullptr) request += std::string("User-Agent: ") + c.user_agent + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    size_t before = RequestLogLines().size();
    std::optional<RawAnswer> answer = SendRaw("127.0.0.1", server_->port(), request);
    ASSERT_TRUE(answer.has_value());
    json line = NewLogLine(before);
    if (c.refused) {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, Rejection(403, "Forbidden: Scanning tools are not allowed"));
      EXPECT_FALSE(line.is_object()) << line.dump();
      // Refused before the rate limit as well.
      EXPECT_EQ(answer->head.find("X-Rate-Limit-Limit"), std::string::npos);
    } else {
      // Reached the login handler, which answers in the envelope.
      EXPECT_EQ(answer->status, 200);
      // The body is parsed leniently; a non-JSON body fails contains and the check.
      EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains("code")) << answer->body;
      ASSERT_TRUE(line.is_object());
      EXPECT_EQ(line["reqPath"], "/api/auth/login");
    }
  }
}

TEST_F(RoutesTest, SixthQuickLoginIsRefusedButOtherPathsGoOn) {
  auto expect_rate_headers = [](const httplib::Response& response) {
    // A limit of 5.00 per one-second duration, i.e. one request each 200 ms once the burst is
    // spent.
    EXPECT_EQ(response.get_header_value("X-Rate-Limit-Limit"), "5.00");
    EXPECT_EQ(response.get_header_value("X-Rate-Limit-Duration"), "1");
    EXPECT_EQ(response.get_header_value("X-Rate-Limit-Request-Forwarded-For"), "203.0.113.9");
    const std::string remote = response.get_header_value("X-Rate-Limit-Request-Remote-Addr");
    EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  };
  // The server trusts its own host as a proxy by default, so the requests
  // count for the visitor 203.0.113.9 it forwards for; the header is
  // reported back as sent.
  const httplib::Headers headers = {{"X-Forwarded-For", "203.0.113.9"}};

  // Five logins at one instant all pass, using up the burst for this visitor and path.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto answer = Send("POST", "/api/auth/login", headers, "{}", /*advance=*/false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    expect_rate_headers(*answer);
  }

  size_t before = RequestLogLines().size();
  auto refused = Send("POST", "/api/auth/login",
                      {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "198.51.100.4"}}, "{}",
                      /*advance=*/false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, Rejection(429, "click too fast"));
  expect_rate_headers(*refused);
  json line = NewLogLine(before);
  ASSERT_TRUE(line.is_object()) << "a rate-limit rejection is logged";
  EXPECT_EQ(line["statusCode"], 429);
  // A 429 is logged at warning level, unlike the machine and scanner rejections, which are not
  // logged at all.
  EXPECT_EQ(line["level"], "warning");
  EXPECT_EQ(line["clientIP"], "203.0.113.9");

  // Another visitor behind the same proxy has an allowance of its own.
  auto neighbour = Send("POST", "/api/auth/login", {{"X-Forwarded-For", "198.51.100.4"}}, "{}",
                        /*advance=*/false);
  ASSERT_TRUE(neighbour);
  EXPECT_EQ(neighbour->status, 200);

  // Another path of the same client has its own allowance; its answer (the
  // token guard's envelope) carries the headers too.
  auto other = Send("GET", "/api/admin/me", headers, "", /*advance=*/false);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(json::parse(other->body)["code"], 50401);
  expect_rate_headers(*other);

  // A fifth of a second gives one more login.
  now_ += std::chrono::milliseconds(200);
  auto again = Send("POST", "/api/auth/login", headers, "{}", /*advance=*/false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Guessing second-factor codes is held to the login's own pace.
TEST_F(RoutesTest, SecondStepOfTheLoginHasTheLoginsLimit) {
  const httplib::Headers headers = {{"X-Forwarded-For", "203.0.113.10"}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // An unknown challenge lets the request reach the handler, which answers with the
    // challenge-ended error; the first five pass the limiter.
    auto answer = Send("POST", "/api/auth/login/totp", headers,
                       R"({"challenge":"unknown","code":"123456"})", /*advance=*/false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body)["errors"][0]["code"], "second_factor_challenge_ended");
    EXPECT_EQ(answer->get_header_value("X-Rate-Limit-Limit"), "5.00");
  }
  // The sixth attempt at the same instant is refused, as with plain login.
  auto refused = Send("POST", "/api/auth/login/totp", headers,
                      R"({"challenge":"unknown","code":"123456"})", /*advance=*/false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, Rejection(429, "click too fast"));
}

// The expected envelope of a token or role rejection.
json Unauthorized(const std::string& code, const std::string& message) {
  // Compared as a json value, not as text, so key order does not matter here, unlike Rejection.
  return json{{"code", 50401},
              {"type", "no"},
              {"message", message},
              {"errors", json::array({json{{"code", code}, {"message", message}}})},
              {"data", nullptr}};
}

// Twenty-five hours before now in Unix milliseconds; a token minted with this clock is expected to
// be past its lifetime.
int64_t DayAndAHourAgo() { return NowUnixMillis() - 25 * 3600 * 1000; }

TEST_F(RoutesTest, TokenAndRoleGuards) {
  const int64_t root = AddAdmin("root");
  const int64_t disabled = AddAdmin("disabled");
  const int64_t moved_on = AddAdmin("moved-on");
  // Status 0 marks the account disabled.
  ColumnValues disable{{"status", int64_t{0}}};
  ASSERT_TRUE(UpdateAdminUser({disabled}, disable).has_value());
  // Raising the stored version to 2 makes tokens minted with version 1 stale for this account.
  ColumnValues raise{{"token_version", int64_t{2}}};
  ASSERT_TRUE(UpdateAdminUser({moved_on}, raise).has_value());

  const std::string valid = TokenFor(root);
  std::string expired;
  {
    // The auth clock is swapped only while the expired token is minted; Cleanup restores the real
    // clock even if TokenFor fails.
    TEST_SetAuthClock(DayAndAHourAgo);
    Cleanup restore([] { TEST_SetAuthClock(nullptr); });
    expired = TokenFor(root);
  }

  struct Case {
    const char* name;
    std::optional<std::string> authorization;  // nullopt: no header
    json expected;                             // the whole envelope; null: success
  };
  // The scheme must be "Bearer" in that case followed by exactly one space; an unknown id gives
  // the wrong-password envelope (50000) and a missing role 50403, not 50401.
  const Case kCases[] = {
      {"no header", std::nullopt, Unauthorized("unauthorized", "unauthorized")},
      {"scheme in lower case", "bearer " + valid,
       Unauthorized("token_invalid", "authentication failed")},
      {"scheme alone", "Bearer", Unauthorized("token_invalid", "authentication failed")},
      {"other scheme", "Basic cm9vdDpyb290",
       Unauthorized("token_invalid", "authentication failed")},
      {"not a token", "Bearer abc.def.ghi",
       Unauthorized("token_invalid", "authentication failed")},
      {"two blanks", "Bearer  " + valid, Unauthorized("token_invalid", "authentication failed")},
      {"expired", "Bearer " + expired, Unauthorized("session_expired", "token expired")},
      {"account disabled", "Bearer " + TokenFor(disabled),
       Unauthorized("account_disabled", "this account has been disabled")},
      {"older token version", "Bearer " + TokenFor(moved_on, {"admin"}, 1),
       Unauthorized("session_expired", "authentication failed")},
      {"no such administrator", "Bearer " + TokenFor(root + 1000),
       json{{"code", 50000}, {"type", "no"}, {"message", "wrong password"}, {"data", nullptr}}},
      {"role missing", "Bearer " + TokenFor(root, {"viewer"}),
       json{{"code", 50403}, {"type", "no"}, {"message", "permission denied"}, {"data", nullptr}}},
      {"current version of a raised account", "Bearer " + TokenFor(moved_on, {"admin"}, 2),
       nullptr},
      {"valid", "Bearer " + valid, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.authorization.has_value()) headers.emplace("Authorization", *c.authorization);
    size_t before = RequestLogLines().size();
    auto answer = Send("GET", "/api/admin/me", headers);
    ASSERT_TRUE(answer);
    // Every outcome, rejections included, is sent with HTTP status 200; the envelope's code tells
    // them apart.
    EXPECT_EQ(answer->status, 200);
    json body = json::parse(answer->body, nullptr, false);
    if (c.expected.is_null()) {
      EXPECT_EQ(body["code"], 20000) << answer->body;
      EXPECT_TRUE(body["data"].contains("username")) << answer->body;
    } else {
      EXPECT_EQ(body, c.expected) << answer->body;
    }
    json line = NewLogLine(before);
    // Unlike the machine guards, token and role rejections pass through the request log.
    ASSERT_TRUE(line.is_object()) << "token and role rejections are logged";
    EXPECT_EQ(line["statusCode"], 200);
  }
}

TEST_F(RoutesTest, UnreadableSigningKeyIsReportedAsSystemError) {
  // The token is minted while the signing key is still readable, then the key is blanked.
  const std::string token = TokenFor(AddAdmin("root"));
  ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "  ").has_value());
  auto answer = Send("GET", "/api/admin/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body), Unauthorized("token_invalid", "system error"));
}

TEST_F(RoutesTest, UnmatchedRequestsGoToTheFallback) {
  struct Case {
    std::string method, target;
  };
  // Unmatched covers a known path with another method and a GET on the machine prefix, not only
  // unknown paths.
  const Case kCases[] = {
      {"GET", "/api/auth/login"},  // known path, other method
      {"DELETE", "/api/admin/me"},
      {"GET", "/internal/hysteria/auth"},
      {"GET", "/no/such/page"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t before = RequestLogLines().size();
    auto answer = Send(c.method, c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "404");
    // The fallback answers before the limiter and the log: no rate headers and no log line.
    EXPECT_FALSE(answer->has_header("X-Rate-Limit-Limit"));
    EXPECT_FALSE(NewLogLine(before).is_object());
  }

  auto health = Send("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->has_header("X-Rate-Limit-Limit")) << "the probe has no guards";
}

// AdminHandler on its own: the cases the token guard never lets through.
TEST(AdminHandler, RejectsMissingOrForeignClaimsAndOtherRoles) {
  struct Case {
    const char* name;
    std::optional<std::any> claims;  // nullopt: nothing stored
    json expected;                   // null: passes
  };
  const Case kCases[] = {
      {"no claims", std::nullopt, Unauthorized("unauthorized", "unauthorized")},
      {"claims of another type", std::any(std::string("admin")),
       Unauthorized("token_invalid", "authentication failed")},
      {"no roles", std::any(AccountBo{.Id = 1, .Username = "root", .Roles = {}}),
       json{{"code", 50403}, {"type", "no"}, {"message", "permission denied"}, {"data", nullptr}}},
      {"role differs in case", std::any(AccountBo{.Id = 1, .Username = "root", .Roles = {"Admin"}}),
       json{{"code", 50403}, {"type", "no"}, {"message", "permission denied"}, {"data", nullptr}}},
      {"admin among others",
       std::any(AccountBo{.Id = 1, .Username = "root", .Roles = {"viewer", "admin"}}), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Builds a context directly, without the server, so the claims can be anything the token guard
    // would never store.
    http::Request request;
    request.method = "GET";
    request.path = "/api/admin/me";
    http::Response response;
    http::Context context(request, response);
    if (c.claims.has_value()) context.Set(kAdminClaimsKey, *c.claims);
    bool reached = false;
    // AdminHandler runs first and the marker handler only if AdminHandler passes the request on;
    // reached therefore records whether it let the request through.
    context.SetChain({AdminHandler, [&reached](http::Context& ctx) {
                        reached = true;
                        ctx.Data(200, "text/plain", "ok");
                      }});
    context.Next();
    // Passing cases must reach the marker; rejecting ones must stop before it and answer
    // themselves.
    EXPECT_EQ(reached, c.expected.is_null());
    if (!c.expected.is_null()) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(json::parse(response.body), c.expected);
    }
  }
}

TEST(TokenErrorCode, OnlyExpiryMeansSessionExpired) {
  EXPECT_EQ(tokenErrorCode(kTokenExpired), "session_expired");
  // An expiry error wrapped with extra context still counts as expiry, so the error's identity
  // survives With.
  EXPECT_EQ(tokenErrorCode(Error(kTokenExpired).With("parse")), "session_expired");
  EXPECT_EQ(tokenErrorCode(kAuthenticationFailed), "token_invalid");
  // Every error other than expiry, system errors included, maps to token_invalid.
  EXPECT_EQ(tokenErrorCode(kSystemError), "token_invalid");
  // Same text, another error: identity decides, not the message.
  EXPECT_EQ(tokenErrorCode(Error("token expired")), "token_invalid");
}

}  // namespace
}  // namespace kelto::api
