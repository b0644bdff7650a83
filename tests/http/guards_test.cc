// The guards run on a hand-made request: each case says whether the chain
// went on to the handler and, when not, the status and body of the answer.
#include "http/guards.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "http/message.h"

#include "http/context.h"
#include "util/rate_limiter.h"

namespace kelto::http {
namespace {

// What one run of a guard leaves behind. reached_handler turns true only inside the final handler.
// The other fields are copied from the response after the whole chain has returned, so they show
// whatever the guard or the handler wrote last.
struct Outcome {
  bool reached_handler = false;
  int status = 0;
  std::string body;
  http::Headers headers;
};

// Runs `guard` in front of a handler that answers 200 "ok".
Outcome RunGuard(const http::Request& request, const HandlerFunc& guard) {
  http::Response response;
  Context c(request, response);
  Outcome outcome;
  // The guard comes first and the handler second, so the handler runs only if the guard itself
  // calls Next on the context. The lambda captures outcome by reference, which is fine because
  // outcome outlives c.Next() below.
  c.SetChain({guard, [&outcome](Context& ctx) {
                outcome.reached_handler = true;
                ctx.Data(200, "text/plain", "ok");
              }});
  c.Next();
  // These fields are copied only after Next returns, because the guard and the handler fill the
  // response while the chain runs.
  outcome.status = response.status;
  outcome.body = response.body;
  outcome.headers = response.headers;
  return outcome;
}

http::Request RequestFrom(std::string target, std::string remote_addr = "127.0.0.1",
                             int remote_port = 40000) {
  http::Request request;
  request.method = "POST";
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  if (size_t question = target.find('?'); question != std::string::npos) {
    request.params = http::ParseQuery(target.substr(question + 1));
  }
  request.remote_addr = std::move(remote_addr);
  request.remote_port = remote_port;
  return request;
}

// The exact body of a refused request, with the keys in the order code, data, message, type.
// Rejection(403, "local access only") yields {"code":403,"data":null,"message":"local access
// only","type":"no"}. The message is pasted in unescaped, so it must contain no quote or
// backslash.
std::string Rejection(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"data\":null,\"message\":\"" + message +
         "\",\"type\":\"no\"}";
}

TEST(LocalOnlyHandler, PassesOnlyTheTwoLoopbackAddresses) {
  struct Case {
    const char* name;
    std::string remote_addr;
    int remote_port;
    bool trusted_proxy;
    std::string forwarded_for, real_ip;
    bool passes;
  };
  const Case kCases[] = {
      {"ipv4 loopback", "127.0.0.1", 40000, false, "", "", true},
      {"ipv6 loopback", "::1", 40000, false, "", "", true},
      {"ipv6 loopback in brackets", "[::1]", 40000, false, "", "", true},
      {"other loopback address", "127.0.0.2", 40000, false, "", "", false},
      {"ipv4-mapped loopback", "::ffff:127.0.0.1", 40000, false, "", "", false},
      {"remote host", "10.0.0.5", 40000, false, "", "", false},
      {"remote host claiming loopback", "10.0.0.5", 40000, false, "127.0.0.1", "127.0.0.1", false},
      {"no port, claiming loopback", "10.0.0.5", -1, false, "127.0.0.1", "127.0.0.1", false},
      {"no address", "", -1, false, "", "", false},
      // Headers of a connection that is no trusted proxy are not read.
      {"untrusted loopback naming a remote client", "127.0.0.1", 40000, false, "203.0.113.7",
       "203.0.113.7", true},
      {"trusted proxy without headers", "127.0.0.1", 40000, true, "", "", true},
      {"trusted proxy for a local client", "127.0.0.1", 40000, true, "127.0.0.1", "::1", true},
      {"trusted proxy for a remote client", "127.0.0.1", 40000, true, "203.0.113.7", "", false},
      {"trusted proxy, remote real ip", "::1", 40000, true, "", "203.0.113.7", false},
      // The proxy appended the remote address after the client's own claim.
      {"trusted proxy, client claims loopback first", "127.0.0.1", 40000, true,
       "127.0.0.1, 203.0.113.7", "", false},
      {"trusted proxy, entry not an address", "127.0.0.1", 40000, true, "unknown", "", false},
      {"trusted proxy, other loopback client", "127.0.0.1", 40000, true, "127.0.0.2", "", false},
      // A trusted proxy elsewhere does not make its clients local.
      {"trusted remote proxy for a local client", "10.0.0.5", 40000, true, "127.0.0.1",
       "127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request = RequestFrom("/internal/hysteria/auth", c.remote_addr, c.remote_port);
    request.remote_is_trusted_proxy = c.trusted_proxy;
    // An empty string in the table means the header is not set at all, rather than set to an empty
    // value.
    if (!c.forwarded_for.empty()) request.set_header("X-Forwarded-For", c.forwarded_for);
    if (!c.real_ip.empty()) request.set_header("X-Real-IP", c.real_ip);
    Outcome outcome = RunGuard(request, LocalOnlyHandler);
    EXPECT_EQ(outcome.reached_handler, c.passes);
    if (!c.passes) {
      EXPECT_EQ(outcome.status, 403);
      EXPECT_EQ(outcome.body, Rejection(403, "local access only"));
    }
  }
}

TEST(FilterHandler, RefusesScannerUserAgents) {
  struct Case {
    std::string user_agent;  // empty: no header
    bool passes;
  };
  // By these cases, the match ignores case and finds the name anywhere in the header, as in "x
  // fofa.info". Clients not listed, such as python-requests, pass, and so does a request with no
  // User-Agent.
  const Case kCases[] = {
      {"", true},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0", true},
      {"Mozilla/5.0 (compatible; ShodanBot)", false},
      {"sHoDaN", false},
      {"CURL/8.5.0", false},
      {"curl/7.88.1", false},
      {"Wget/1.21", false},
      {"x fofa.info", false},
      {"python-requests/2.31", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.user_agent);
    http::Request request = RequestFrom("/api/auth/login");
    if (!c.user_agent.empty()) request.set_header("User-Agent", c.user_agent);
    Outcome outcome = RunGuard(request, FilterHandler);
    EXPECT_EQ(outcome.reached_handler, c.passes);
    if (!c.passes) {
      EXPECT_EQ(outcome.status, 403);
      EXPECT_EQ(outcome.body, Rejection(403, "Forbidden: Scanning tools are not allowed"));
    }
  }
}

TEST(MachineAuthHandler, ComparesTheTrimmedSecretWithTheQueryOrHeaderToken) {
  // A failed read of the secret is refused as "machine auth failed". An empty or blank secret is
  // instead refused as "machine auth not configured".
  const Result<std::string> kUnreadable = Fail(std::string("config not exist"));
  struct Case {
    const char* name;
    Result<std::string> secret;
    std::string target;
    std::string header;  // empty: no header
    const char* rejection;  // null: passes
  };
  // By the table, a query token that is non-blank after decoding and trimming is the only one
  // compared, and the header is ignored. A blank query token falls back to the header. In "both
  // trimmed", %20 decodes to a space, which is trimmed like the secret's own spaces and newline.
  const Case kCases[] = {
      {"header token", "s3cret", "/auth", "s3cret", nullptr},
      {"query token", "s3cret", "/auth?access_token=s3cret", "", nullptr},
      {"both trimmed", "  s3cret\n", "/auth?access_token=%20s3cret%20", "", nullptr},
      {"query decides over header", "s3cret", "/auth?access_token=wrong", "s3cret",
       "machine auth failed"},
      {"query right, header wrong", "s3cret", "/auth?access_token=s3cret", "wrong", nullptr},
      {"blank query falls back to header", "s3cret", "/auth?access_token=%20%20", "s3cret",
       nullptr},
      {"header trimmed", "s3cret", "/auth", " s3cret ", nullptr},
      {"no token", "s3cret", "/auth", "", "machine auth failed"},
      {"wrong token", "s3cret", "/auth", "s3creT", "machine auth failed"},
      {"prefix of the secret", "s3cret", "/auth", "s3cre", "machine auth failed"},
      {"secret as prefix", "s3cret", "/auth", "s3cretX", "machine auth failed"},
      {"secret unreadable", kUnreadable, "/auth", "s3cret", "machine auth failed"},
      {"secret empty", "", "/auth", "s3cret", "machine auth not configured"},
      {"secret blank", " \t ", "/auth?access_token=%20", " ", "machine auth not configured"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request = RequestFrom(c.target);
    if (!c.header.empty()) request.set_header("X-KELTO-Machine-Token", c.header);
    // Counts calls to the secret provider. Exactly one is expected per request, whether it passes
    // or not, so the guard keeps no copy of the secret between requests.
    int reads = 0;
    MachineAuthHandler guard([&]() -> Result<std::string> {
      ++reads;
      return c.secret;
    });
    Outcome outcome = RunGuard(request, guard);
    EXPECT_EQ(reads, 1) << "the secret is read on every request";
    EXPECT_EQ(outcome.reached_handler, c.rejection == nullptr);
    if (c.rejection != nullptr) {
      EXPECT_EQ(outcome.status, 403);
      EXPECT_EQ(outcome.body, Rejection(403, c.rejection));
    }
  }
}

// Returns "<missing>" for an absent header, so that a header sent with an empty value ("") can be
// told apart from one never set.
std::string Header(const Outcome& outcome, const std::string& name) {
  auto it = outcome.headers.find(name);
  return it == outcome.headers.end() ? "<missing>" : it->second;
}

TEST(RateLimiterHandler, KeysByConnectionHostAndPathAndSetsHeaders) {
  RateLimiter::TimePoint now{};
  // The clock always returns the same instant because now is never changed. The allowance
  // therefore never refills during the test, and a key is refused after its fifth request.
  auto limiter = std::make_shared<RateLimiter>(RateLimiterOptions{},
                                               [&now] { return now; });
  RateLimiterHandler guard(limiter);

  auto request_from = [](std::string host, int port, std::string path,
                         std::string forwarded = "") {
    http::Request request = RequestFrom(std::move(path), std::move(host), port);
    if (!forwarded.empty()) request.set_header("X-Forwarded-For", forwarded);
    return request;
  };

  // Five from one host that is no trusted proxy, over different source
  // ports and forwarded-for claims: they all count against
  // "10.1.1.1|/api/auth/login".
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The five requests differ in source port and forwarded-for claim, yet all share one key,
    // because an untrusted connection is keyed by host and path only.
    Outcome outcome = RunGuard(
        request_from("10.1.1.1", 40000 + i, "/api/auth/login", "203.0.113." + std::to_string(i)),
        guard);
    EXPECT_TRUE(outcome.reached_handler);
    EXPECT_EQ(Header(outcome, "X-Rate-Limit-Limit"), "5.00");
    EXPECT_EQ(Header(outcome, "X-Rate-Limit-Duration"), "1");
    EXPECT_EQ(Header(outcome, "X-Rate-Limit-Request-Forwarded-For"),
              "203.0.113." + std::to_string(i));
    EXPECT_EQ(Header(outcome, "X-Rate-Limit-Request-Remote-Addr"),
              "10.1.1.1:" + std::to_string(40000 + i));
  }

  // The sixth request on the same key is refused with 429. It still carries the rate headers,
  // which echo this request's own forwarded-for value and host:port.
  Outcome refused =
      RunGuard(request_from("10.1.1.1", 41000, "/api/auth/login", "198.51.100.1"), guard);
  EXPECT_FALSE(refused.reached_handler);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, Rejection(429, "click too fast"));
  EXPECT_EQ(Header(refused, "X-Rate-Limit-Limit"), "5.00");
  EXPECT_EQ(Header(refused, "X-Rate-Limit-Duration"), "1");
  EXPECT_EQ(Header(refused, "X-Rate-Limit-Request-Forwarded-For"), "198.51.100.1");
  EXPECT_EQ(Header(refused, "X-Rate-Limit-Request-Remote-Addr"), "10.1.1.1:41000");

  // Another path and another host keep their own allowance; the query is
  // not part of the key.
  EXPECT_TRUE(RunGuard(request_from("10.1.1.1", 41001, "/api/admin/me"), guard).reached_handler);
  // A different host on the same path has its own untouched bucket.
  EXPECT_TRUE(RunGuard(request_from("10.1.1.2", 41002, "/api/auth/login"), guard).reached_handler);
  EXPECT_FALSE(
      RunGuard(request_from("10.1.1.1", 41003, "/api/auth/login?x=1"), guard).reached_handler);

  // IPv6 with the address in brackets in the header.
  Outcome v6 = RunGuard(request_from("::1", 41004, "/api/auth/login"), guard);
  // ::1 has its own fresh bucket for this path.
  EXPECT_TRUE(v6.reached_handler);
  // An IPv6 remote address is written in brackets before the port, so that the port's colon stays
  // unambiguous.
  EXPECT_EQ(Header(v6, "X-Rate-Limit-Request-Remote-Addr"), "[::1]:41004");
  // Without an X-Forwarded-For, the header is still present with an empty value rather than left
  // out.
  EXPECT_EQ(Header(v6, "X-Rate-Limit-Request-Forwarded-For"), "");
}

TEST(RateLimiterHandler, VisitorsBehindATrustedProxyHaveTheirOwnBuckets) {
  RateLimiter::TimePoint now{};
  auto limiter = std::make_shared<RateLimiter>(RateLimiterOptions{}, [&now] { return now; });
  RateLimiterHandler guard(limiter);

  auto via_proxy = [](const std::string& visitor, int port) {
    http::Request request = RequestFrom("/api/auth/login", "127.0.0.1", port);
    request.remote_is_trusted_proxy = true;
    request.set_header("X-Forwarded-For", visitor);
    return request;
  };

  // One visitor uses up the allowance of the path ...
  for (int i = 0; i < 5; ++i) {
    // Behind a trusted proxy, the key is the visitor named in X-Forwarded-For, not the proxy's
    // 127.0.0.1. Five requests exhaust that visitor's bucket.
    EXPECT_TRUE(RunGuard(via_proxy("203.0.113.66", 42000 + i), guard).reached_handler) << i;
  }
  Outcome refused = RunGuard(via_proxy("203.0.113.66", 42010), guard);
  EXPECT_FALSE(refused.reached_handler);
  EXPECT_EQ(refused.status, 429);
  // ... and claiming to be someone else before the proxy's entry is no way out.
  EXPECT_FALSE(
      RunGuard(via_proxy("198.51.100.1, 203.0.113.66", 42011), guard).reached_handler);
  // The answer still reports the header as sent and the proxy's connection.
  EXPECT_EQ(Header(refused, "X-Rate-Limit-Request-Forwarded-For"), "203.0.113.66");
  // The reported address stays the proxy's own connection, even though the visitor decided the
  // key.
  EXPECT_EQ(Header(refused, "X-Rate-Limit-Request-Remote-Addr"), "127.0.0.1:42010");

  // ... while another visitor through the same proxy signs in as usual.
  for (int i = 0; i < 5; ++i) {
    // This second visitor starts with a fresh bucket of five, even though the proxy's connection
    // is the same.
    EXPECT_TRUE(RunGuard(via_proxy("198.51.100.20", 43000 + i), guard).reached_handler) << i;
  }
  // Without the proxy's trust the header counts for nothing: the connection
  // is one client whatever name it gives, five and then refused.
  http::Request direct = RequestFrom("/api/auth/login", "127.0.0.1", 44000);
  direct.set_header("X-Forwarded-For", "192.0.2.1");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(RunGuard(direct, guard).reached_handler) << i;
  direct.set_header("X-Forwarded-For", "192.0.2.2");
  // Naming a new client in the header changes nothing: this is the sixth request on the key and is
  // refused.
  EXPECT_FALSE(RunGuard(direct, guard).reached_handler);
}

TEST(RateLimiterHandler, HeadersSurviveTheHandlersAnswer) {
  // A limiter with default options and its own clock. One request stays well within the allowance
  // of five.
  auto limiter = std::make_shared<RateLimiter>();
  RateLimiterHandler guard(limiter);
  http::Request request = RequestFrom("/api/peers");
  http::Response response;
  Context c(request, response);
  // The handler writes its JSON answer after the guard has set the rate headers. The checks below
  // show that writing the body keeps those headers and adds its own Content-Type.
  c.SetChain({guard, [](Context& ctx) { ctx.JSON(200, nlohmann::json{{"code", 20000}}); }});
  c.Next();
  EXPECT_EQ(response.get_header_value("X-Rate-Limit-Limit"), "5.00");
  EXPECT_EQ(response.get_header_value("X-Rate-Limit-Duration"), "1");
  EXPECT_EQ(response.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace kelto::http
