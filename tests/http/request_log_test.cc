/*
 * Tests the request log: the one-line message, the list of query keys, the JSON entry LogHandler
 * writes around a handler chain, the byte cut for long text, and the per-address limiter that
 * leaves lines out and later reports how many. LogHandlerTest runs a chain by hand and reads the
 * log file through LogFileTest. It keeps lines_seen_ so each Run returns only the lines its own
 * request wrote. RequestLogLimitTest feeds a RequestLogLimiter a clock that At sets, so second
 * boundaries fall exactly where each test puts them.
 */
#include "http/request_log.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_file.h"
#include "http/message.h"
#include <nlohmann/json.hpp>

#include "http/context.h"
#include "util/log.h"

namespace kelto::http {
namespace {

namespace fs = std::filesystem;

// Builds the request a server would: path is the target up to the first '?', and params are parsed
// from what follows it.
http::Request MakeRequest(std::string method, std::string target) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  // With no '?', find returns npos and substr(0, npos) keeps the whole target as the path.
  request.path = target.substr(0, target.find('?'));
  // "/api/peers?" passes an empty query to ParseQuery, and the table expects no keys for it.
  if (size_t question = target.find('?'); question != std::string::npos) {
    request.params = http::ParseQuery(target.substr(question + 1));
  }
  // A fixed connection address, which entries show as clientIP whenever forwarding headers are not
  // used.
  request.remote_addr = "198.51.100.9";
  request.remote_port = 50123;
  return request;
}

// The bytes between path and status are matched exactly. The latency is printed as given, 0
// included.
TEST(RequestLogMessage, FormatsMethodPathStatusAndMilliseconds) {
  EXPECT_EQ(RequestLogMessage("GET", "/api/peers", 200, 12), "GET /api/peers \xe2\x86\x92 200 (12 ms)");
  EXPECT_EQ(RequestLogMessage("DELETE", "/api/peers/7", 503, 0),
            "DELETE /api/peers/7 \xe2\x86\x92 503 (0 ms)");
}

// Only names are logged: repeats collapse, and order is by byte, so "B" sorts before "a".
// Percent-escapes are decoded first, so "%62" counts as "b". A name with no '=' or an empty value
// still counts, and values such as the token never appear.
TEST(RequestQueryKeys, DistinctSortedNamesWithoutValues) {
  struct Case {
    std::string target;
    std::string keys;
  };
  const Case kCases[] = {
      {"/api/peers?a=1&b=2&a=3", "a,b"},
      {"/api/peers", ""},
      {"/api/peers?", ""},
      {"/api/peers?size=10&page=2&keyword=x", "keyword,page,size"},
      {"/x?flag&b=", "b,flag"},
      {"/x?token=s3cret", "token"},
      {"/x?%62=1&a=2", "a,b"},
      {"/x?B=1&a=2", "B,a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(requestQueryKeys(MakeRequest("GET", c.target)), c.keys);
  }
}

TEST(RequestQueryKeys, RequestWithoutTargetUsesItsParameters) {
  http::Request request;
  request.path = "/x";
  request.params.emplace("z", "1");
  request.params.emplace("y", "2");
  // The repeated "z" shows up once in the result, as with repeated names in a target.
  request.params.emplace("z", "3");
  EXPECT_EQ(requestQueryKeys(request), "y,z");
}

// Runs a handler chain in-process against a Context and reads back the JSON lines the log file
// gained.
class LogHandlerTest : public kelto::testing::LogFileTest {
 protected:
  // Runs `log` in front of `chain` and returns the lines written since the
  // last call.
  std::vector<nlohmann::json> Run(const http::Request& request, const HandlerFunc& log,
                                  std::vector<HandlerFunc> chain) {
    http::Response response;
    Context c(request, response);
    // The log handler goes first so it wraps the whole chain and sees the status the chain leaves
    // behind.
    chain.insert(chain.begin(), log);
    c.SetChain(std::move(chain));
    // Next starts the chain at its first handler, the log handler.
    c.Next();

    std::vector<std::string> lines = Lines();
    std::vector<nlohmann::json> written;
    // Starts after the lines already returned. The min keeps the start in range if the file now
    // holds fewer lines than were seen.
    for (size_t i = std::min(lines.size(), lines_seen_); i < lines.size(); ++i) {
      written.push_back(nlohmann::json::parse(lines[i]));
    }
    // Remembered so the next Run returns only what its own request adds.
    lines_seen_ = lines.size();
    return written;
  }

  // Runs LogHandler in front of `chain` and returns the line it wrote.
  nlohmann::json Serve(const http::Request& request, std::vector<HandlerFunc> chain) {
    std::vector<nlohmann::json> written = Run(request, LogHandler, std::move(chain));
    EXPECT_EQ(written.size(), 1u) << "one line per request";
    // A null JSON makes the caller's ASSERT_TRUE(is_object()) fail, rather than the caller
    // indexing a missing line.
    if (written.size() != 1) return nullptr;
    return written.back();
  }

  // How many log lines earlier Runs already returned.
  size_t lines_seen_ = 0;
};

TEST_F(LogHandlerTest, LevelFollowsStatus) {
  struct Case {
    int status;
    const char* level;
  };
  // The edges 399/400 and 499/500 pin the bands: below 400 is info, 400 to 499 is warning, 500 and
  // up is error.
  const Case kCases[] = {{200, "info"},    {302, "info"},    {399, "info"},  {400, "warning"},
                         {404, "warning"}, {499, "warning"}, {500, "error"}, {503, "error"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    nlohmann::json entry = Serve(MakeRequest("GET", "/api/peers"), {[&](Context& ctx) {
                                   ctx.JSON(c.status, nlohmann::json::object());
                                 }});
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["level"], c.level);
    EXPECT_EQ(entry["statusCode"], c.status);
  }
}

TEST_F(LogHandlerTest, WritesRequestFields) {
  http::Request request = MakeRequest("GET", "/api/peers?page=2&size=10&page=3");
  // With a trusted proxy, clientIP is the last X-Forwarded-For entry, not the connection address.
  request.remote_is_trusted_proxy = true;
  request.set_header("X-Forwarded-For", "10.0.0.1, 203.0.113.7");
  nlohmann::json entry = Serve(request, {[](Context& c) {
                                 // The sleep makes latencyTime at least 25 ms, which the check
                                 // below relies on.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(25));
                                 c.JSON(200, nlohmann::json::object());
                               }});
  ASSERT_TRUE(entry.is_object());

  EXPECT_EQ(entry["clientIP"], "203.0.113.7");
  EXPECT_EQ(entry["reqMethod"], "GET");
  EXPECT_EQ(entry["reqPath"], "/api/peers");
  EXPECT_EQ(entry["reqQueryKeys"], "page,size");
  EXPECT_EQ(entry["statusCode"], 200);
  ASSERT_TRUE(entry["latencyTime"].is_number_integer());
  int64_t latency = entry["latencyTime"];
  // Only a lower bound can be checked, since the real run may take longer than the sleep.
  EXPECT_GE(latency, 25);
  EXPECT_EQ(entry["msg"], RequestLogMessage("GET", "/api/peers", 200, latency));
  // The exact field count catches a field added or dropped that the checks above do not name.
  EXPECT_EQ(entry.size(), 9u) << entry.dump();
}

TEST_F(LogHandlerTest, NoQueryKeyWithoutQueryAndConnectionAddressAsClient) {
  nlohmann::json entry = Serve(MakeRequest("POST", "/api/login"), {[](Context& c) {
                                 c.JSON(200, nlohmann::json::object());
                               }});
  ASSERT_TRUE(entry.is_object());
  // With no query, the key field is left out entirely rather than written empty.
  EXPECT_FALSE(entry.contains("reqQueryKeys")) << entry.dump();
  EXPECT_EQ(entry["clientIP"], "198.51.100.9");
  EXPECT_EQ(entry["msg"], "POST /api/login \xe2\x86\x92 200 (" +
                              std::to_string(entry["latencyTime"].get<int64_t>()) + " ms)");
}

// Both forwarding headers are set. Only a trusted connection uses them, and then X-Forwarded-For
// wins over X-Real-IP.
TEST_F(LogHandlerTest, ClientIsNamedByHeadersOnlyFromATrustedProxy) {
  struct Case {
    const char* name;
    bool trusted;
    const char* client;
  };
  const Case kCases[] = {
      {"untrusted connection with X-Forwarded-For", false, "198.51.100.9"},
      {"trusted proxy with X-Forwarded-For", true, "203.0.113.7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request request = MakeRequest("GET", "/api/peers");
    request.remote_is_trusted_proxy = c.trusted;
    request.set_header("X-Forwarded-For", "203.0.113.7");
    request.set_header("X-Real-IP", "192.0.2.4");
    nlohmann::json entry =
        Serve(request, {[](Context& ctx) { ctx.JSON(200, nlohmann::json::object()); }});
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["clientIP"], c.client);
  }
}

// Both the path and the joined query keys are cut to kLoggedTextBytes plus a mark, which keeps the
// whole entry small.
TEST_F(LogHandlerTest, LongPathAndParameterNamesAreCut) {
  const std::string long_path = "/api/peers/" + std::string(15 * 1024, 'a');
  const std::string long_name(1000, 'k');
  nlohmann::json entry = Serve(MakeRequest("GET", long_path + "?" + long_name + "=1&b=2"),
                               {[](Context& ctx) { ctx.JSON(404, nlohmann::json::object()); }});
  ASSERT_TRUE(entry.is_object());
  const std::string cut_path = long_path.substr(0, kLoggedTextBytes) + "\xe2\x80\xa6";
  EXPECT_EQ(entry["reqPath"], cut_path);
  // Keys are sorted first, so "b" leads. The cut applies to the joined text "b,kkk…", so the long
  // name keeps kLoggedTextBytes − 2 bytes.
  EXPECT_EQ(entry["reqQueryKeys"], "b," + long_name.substr(0, kLoggedTextBytes - 2) +
                                       "\xe2\x80\xa6");
  EXPECT_EQ(entry["msg"], RequestLogMessage("GET", cut_path, 404,
                                            entry["latencyTime"].get<int64_t>()));
  // Without the cuts, the 15 KiB path alone would push the entry far past 1200 bytes.
  EXPECT_LT(entry.dump().size(), 1200u) << entry.dump();
}

// CutForLog keeps at most max bytes, moves the cut back to the start of a UTF-8 character, and
// appends a mark. For example, "ab" + a two-byte character + "cd" with max 3 cuts inside the
// character, so it keeps "ab". Text within the limit, empty text included, gets no mark.
TEST(CutForLog, CutsOnACharacterBoundaryAndMarksTheCut) {
  const std::string kEllipsis = "\xe2\x80\xa6";
  const std::string kCyrillic = "\xd0\xb6";       // two bytes
  const std::string kEuro = "\xe2\x82\xac";       // three bytes
  const std::string kEmoji = "\xf0\x9f\x98\x80";  // four bytes
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string expected;
  };
  // For the stray continuation bytes, max 5 falls on a continuation byte. The cut steps back three
  // bytes to 2 and stops there, keeping "a" and one 0x80.
  const Case kCases[] = {
      {"short", "/api/peers", 256, "/api/peers"},
      {"exactly the limit", std::string(256, 'a'), 256, std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), 256, std::string(256, 'a') + kEllipsis},
      {"empty", "", 256, ""},
      {"two-byte character across the cut", "ab" + kCyrillic + "cd", 3, "ab" + kEllipsis},
      {"two-byte character ending at the cut", "ab" + kCyrillic + "cd", 4,
       "ab" + kCyrillic + kEllipsis},
      {"three-byte character, cut after its first byte", "a" + kEuro, 2, "a" + kEllipsis},
      {"three-byte character, cut after its second byte", "a" + kEuro + "b", 3, "a" + kEllipsis},
      {"four-byte character, cut inside", "a" + kEmoji + "b", 4, "a" + kEllipsis},
      {"four-byte character, whole", "a" + kEmoji + "b", 5, "a" + kEmoji + kEllipsis},
      {"cut at zero", "abc", 0, kEllipsis},
      // Bytes that are no UTF-8 at all are cut where the limit says, after
      // stepping back over at most three of them.
      {"run of stray continuation bytes", "a" + std::string(6, '\x80'), 5,
       "a\x80" + kEllipsis},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutForLog(c.text, c.max), c.expected);
  }
  // The default limit.
  const std::string path(300, 'p');
  // Called without max, the cut uses kLoggedTextBytes.
  EXPECT_EQ(CutForLog(path), path.substr(0, kLoggedTextBytes) + kEllipsis);
}

// The guard after the log handler answers 429 and aborts. The log line still shows that status at
// warning level.
TEST_F(LogHandlerTest, LaterGuardRejectionIsLoggedWithItsStatus) {
  bool handler_ran = false;
  nlohmann::json entry = Serve(MakeRequest("GET", "/api/peers"),
                               {[](Context& c) {
                                  c.JSON(429, nlohmann::json{{"code", 429}});
                                  c.Abort();
                                },
                                [&](Context& c) {
                                  handler_ran = true;
                                  c.JSON(200, nlohmann::json::object());
                                }});
  ASSERT_TRUE(entry.is_object());
  // Abort stopped the chain before the second handler.
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(entry["statusCode"], 429);
  EXPECT_EQ(entry["level"], "warning");
}

// The limited form, on a clock the test moves by hand. Each request from
// an address answers without claims unless it is signed in, when the chain
// stores the claims under "adminClaims" as the token guard does.
class RequestLogLimitTest : public LogHandlerTest {
 protected:
  // A GET from client; when signed_in is set, the chain stores claims under the key handler_
  // checks.
  std::vector<nlohmann::json> Request(const std::string& client, bool signed_in = false,
                                      int status = 200) {
    http::Request request = MakeRequest("GET", "/api/peers");
    request.remote_addr = client;
    return Run(request, handler_, {[&](Context& c) {
                 // Set under "adminClaims", the name handler_ was built with, so such a request
                 // counts as signed in.
                 if (signed_in) c.Set("adminClaims", std::string("claims"));
                 c.JSON(status, nlohmann::json::object());
               }});
  }

  // Sets the clock to kStart plus the offset, not to the current time plus it.
  void At(std::chrono::milliseconds since_start) {
    now_ = RequestLogLimiter::TimePoint(kStart + since_start);
  }

  static constexpr std::chrono::seconds kStart{1000};
  // The limiter's clock reads this field on each call, so At takes effect at once.
  RequestLogLimiter::TimePoint now_{kStart};
  // Default options, which allow ten lines a second per address as the first test shows.
  std::shared_ptr<RequestLogLimiter> limiter_ =
      std::make_shared<RequestLogLimiter>(RequestLogLimitOptions{}, [this] { return now_; });
  // The log handler shares limiter_, and it bypasses the limit for requests holding "adminClaims".
  RequestLogHandler handler_{limiter_, "adminClaims"};
};

using namespace std::chrono_literals;

// Twenty-five requests, alternating 200 and 429, all within one second. The first ten are logged
// and the other fifteen are counted.
TEST_F(RequestLogLimitTest, TenLinesASecondPerAddressThenOneCountLine) {
  const std::string kFlooder = "203.0.113.7";
  const std::string kOther = "198.51.100.2";
  size_t flooder_lines = 0;
  for (int i = 0; i < 25; ++i) {
    // The last request lands at 100 + 24 × 30 = 820 ms, still before the second ends.
    At(std::chrono::milliseconds(100 + i * 30));  // all within one second
    std::vector<nlohmann::json> lines = Request(kFlooder, false, i % 2 == 0 ? 200 : 429);
    ASSERT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0]["clientIP"], kFlooder);
      EXPECT_TRUE(lines[0].contains("statusCode")) << lines[0].dump();
      ++flooder_lines;
    }
    EXPECT_EQ(lines.size(), i < 10 ? 1u : 0u) << "request " << i;
  }
  EXPECT_EQ(flooder_lines, 10u);

  // In the same second another address is logged as usual, and so is a
  // signed-in request from the flooding address.
  At(900ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(kOther).size(), 1u) << i;
  // The flooder is over its allowance, yet a signed-in request from it is logged.
  std::vector<nlohmann::json> signed_in = Request(kFlooder, /*signed_in=*/true);
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0]["statusCode"], 200);

  // The first request of the next second writes the count first.
  At(1200ms);
  // At 1200 ms the second has ended, so the first request after it writes the flooder's count
  // before its own line.
  std::vector<nlohmann::json> lines = Request(kOther);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "suppressed 15 request log lines from 203.0.113.7");
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_EQ(lines[0]["clientIP"], kFlooder);
  // The count is 25 − 10 = 15.
  EXPECT_EQ(lines[0]["suppressedLines"], 15);
  EXPECT_EQ(lines[1]["clientIP"], kOther);

  // The flooder starts the new second with a new allowance, and the count
  // of the past second is written once only.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Request(kFlooder).size(), 1u) << i;
  EXPECT_EQ(Request(kFlooder).size(), 0u);
}

// Thirty signed-in requests do not use up the allowance: the twelve requests after them still get
// ten lines.
TEST_F(RequestLogLimitTest, SignedInRequestIsNeverLeftOutAndWritesDueCounts) {
  const std::string kAdmin = "192.0.2.10";
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Request(kAdmin, /*signed_in=*/true).size(), 1u) << i;
  // Ten of these are logged and two are left out, which is the count the signed-in request at 3 s
  // writes first.
  for (int i = 0; i < 12; ++i) Request(kAdmin);  // the last two of them left out

  At(std::chrono::seconds(3));
  // A signed-in request also writes any count that is due before its own line.
  std::vector<nlohmann::json> lines = Request(kAdmin, /*signed_in=*/true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "suppressed 2 request log lines from 192.0.2.10");
  EXPECT_EQ(lines[1]["statusCode"], 200);
  EXPECT_FALSE(lines[1].contains("suppressedLines"));
}

// Exactly ten lines leaves nothing out, so the next second starts with no count line.
TEST_F(RequestLogLimitTest, NoCountLineWhenNothingWasLeftOut) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Request("203.0.113.7").size(), 1u) << i;
  At(1500ms);
  EXPECT_EQ(Request("203.0.113.7").size(), 1u);
}

// One line a second, and at most three addresses tracked at a time.
TEST(RequestLogLimiter, TracksABoundedNumberOfAddresses) {
  RequestLogLimiter::TimePoint now{std::chrono::seconds(50)};
  RequestLogLimiter limiter({.lines_per_second = 1, .max_clients = 3}, [&now] { return now; });
  std::vector<RequestLogLimiter::Suppressed> ended;

  EXPECT_TRUE(limiter.Admit("a", &ended));
  // "a" has used its one line, so this and the next request are each counted.
  EXPECT_FALSE(limiter.Admit("a", &ended));
  EXPECT_FALSE(limiter.Admit("a", &ended));
  EXPECT_TRUE(limiter.Admit("b", &ended));
  EXPECT_TRUE(limiter.Admit("c", &ended));
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(limiter.TrackedClients(), 3u);

  // A fourth address makes the first one go, and its count is due at once.
  EXPECT_TRUE(limiter.Admit("d", &ended));
  EXPECT_EQ(limiter.TrackedClients(), 3u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].client, "a");
  EXPECT_EQ(ended[0].count, 2);

  // "b" had nothing left out: dropping it owes no count.
  ended.clear();
  EXPECT_FALSE(limiter.Admit("d", &ended));
  // Making room for "e" drops "b", which had nothing left out, so no count is due.
  EXPECT_TRUE(limiter.Admit("e", &ended));
  EXPECT_TRUE(ended.empty());

  // A new second forgets every address of the last one.
  now += std::chrono::seconds(1);
  // The new second clears every tracked address. Only "d", with one line left out, has a count;
  // "c" and "e" have none.
  limiter.CollectEnded(&ended);
  EXPECT_EQ(limiter.TrackedClients(), 0u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].client, "d");
  EXPECT_EQ(ended[0].count, 1);
}

}  // namespace
}  // namespace kelto::http
