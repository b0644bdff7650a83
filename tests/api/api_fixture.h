// The administrator API on loopback for tests: the full route table on the
// test's database file, an administrator with a token, a rate limiter whose
// clock moves one second per request (so it never interferes), and JSON
// calls that return the parsed envelope.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/store_fixture.h"
#include "util/rate_limiter.h"

namespace kelto::testing {

class ApiServerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    AddAdministrator();
    auto limiter = std::make_shared<RateLimiter>(RateLimiterOptions{}, [this] {
      return RateLimiter::TimePoint() + std::chrono::hours(1) + std::chrono::seconds(++ticks_);
    });
    api::Router(engine_, limiter);
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Bind().has_value());
    loop_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(3)).has_value());
      loop_.join();
      server_.reset();
    }
    StoreTest::TearDown();
  }

  // The signing key and an administrator of the database now open, and a
  // token for it.
  void AddAdministrator() {
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "signing-key-for-tests").has_value());
    AdminUser admin;
    admin.Username = "root";
    admin.PasswordHash = "";
    Result<int64_t> id = SaveAdminUser(admin);
    ASSERT_TRUE(id.has_value());
    Result<std::string> token = GenToken(AccountBo{
        .Id = *id, .Username = "root", .Roles = {"admin"}, .Deleted = 0, .TokenVersion = 1});
    ASSERT_TRUE(token.has_value());
    token_ = *token;
  }

  int port() const { return server_->port(); }
  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + token_}}; }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->port()); }

  // Sends a request with the token (unless told not to) and a JSON body when
  // given; the parsed envelope, as nlohmann::json or, to see the keys in the
  // order sent, nlohmann::ordered_json. Every answer behind the guards is
  // HTTP 200.
  template <typename Json = nlohmann::json>
  Json Call(const std::string& method, const std::string& target, const std::string& body = "",
            bool with_token = true) {
    httplib::Request request;
    request.method = method;
    request.path = target;
    if (with_token) request.headers = Auth();
    if (!body.empty()) {
      request.body = body;
      request.set_header("Content-Type", "application/json");
    }
    httplib::Result answer = Client().send(request);
    if (!answer) {
      ADD_FAILURE() << method << " " << target << ": no answer";
      return Json();
    }
    EXPECT_EQ(answer->status, 200) << method << " " << target;
    Json parsed = Json::parse(answer->body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer->body;
    return parsed;
  }

 private:
  std::atomic<int64_t> ticks_{0};
  http::Router engine_;
  std::unique_ptr<http::Server> server_;
  std::thread loop_;
  std::string token_;
};

}  // namespace kelto::testing
