#include "http/request_log.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

http::Request MakeRequest(std::string method, std::string target) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  if (size_t question = target.find('?'); question != std::string::npos) {
    request.params = http::ParseQuery(target.substr(question + 1));
  }
  request.remote_addr = "198.51.100.9";
  request.remote_port = 50123;
  return request;
}

TEST(RequestLogMessage, FormatsMethodPathStatusAndMilliseconds) {
  EXPECT_EQ(RequestLogMessage("GET", "/api/peers", 200, 12), "GET /api/peers \xe2\x86\x92 200 (12 ms)");
  EXPECT_EQ(RequestLogMessage("DELETE", "/api/peers/7", 503, 0),
            "DELETE /api/peers/7 \xe2\x86\x92 503 (0 ms)");
}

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
  request.params.emplace("z", "3");
  EXPECT_EQ(requestQueryKeys(request), "y,z");
}

class LogHandlerTest : public kelto::testing::LogFileTest {
 protected:
  // Runs LogHandler in front of `chain` and returns the line it wrote.
  nlohmann::json Serve(const http::Request& request, std::vector<HandlerFunc> chain) {
    http::Response response;
    Context c(request, response);
    chain.insert(chain.begin(), LogHandler);
    c.SetChain(std::move(chain));
    c.Next();

    std::vector<std::string> lines = Lines();
    const size_t written = lines.size() - std::min(lines.size(), lines_seen_);
    lines_seen_ = lines.size();
    EXPECT_EQ(written, 1u) << "one line per request";
    if (written != 1) return nullptr;
    return nlohmann::json::parse(lines.back());
  }

  size_t lines_seen_ = 0;
};

TEST_F(LogHandlerTest, LevelFollowsStatus) {
  struct Case {
    int status;
    const char* level;
  };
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
  request.set_header("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  nlohmann::json entry = Serve(request, {[](Context& c) {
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
  EXPECT_GE(latency, 25);
  EXPECT_EQ(entry["msg"], RequestLogMessage("GET", "/api/peers", 200, latency));
  EXPECT_EQ(entry.size(), 9u) << entry.dump();
}

TEST_F(LogHandlerTest, NoQueryKeyWithoutQueryAndConnectionAddressAsClient) {
  nlohmann::json entry = Serve(MakeRequest("POST", "/api/login"), {[](Context& c) {
                                 c.JSON(200, nlohmann::json::object());
                               }});
  ASSERT_TRUE(entry.is_object());
  EXPECT_FALSE(entry.contains("reqQueryKeys")) << entry.dump();
  EXPECT_EQ(entry["clientIP"], "198.51.100.9");
  EXPECT_EQ(entry["msg"], "POST /api/login \xe2\x86\x92 200 (" +
                              std::to_string(entry["latencyTime"].get<int64_t>()) + " ms)");
}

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
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(entry["statusCode"], 429);
  EXPECT_EQ(entry["level"], "warning");
}

}  // namespace
}  // namespace kelto::http
