#include "api/admin_handlers.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/exchange.h"
#include "model/account.h"
#include "service/admin_test_support.h"
#include "service/admins/admin_auth.h"
#include "store/config_store.h"

namespace kelto::api {
namespace {

using nlohmann::ordered_json;
using testing::Exchange;

class AdminHandlersTest : public AdminAuthTest {
 protected:
  void SetUp() override {
    AdminAuthTest::SetUp();
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "handler-test-signing-key").has_value());
    admin_id_ = AddAdmin("rootadmin", {.force_password_change = 1});
  }

  // Runs `handler` on a POST of `body`, as the administrator when `signed_in`.
  ordered_json Call(void (*handler)(http::Context&), const std::string& method,
                    const std::string& body, bool signed_in) {
    Exchange exchange(method, body);
    if (signed_in) {
      exchange.context().Set(
          kAdminClaimsKey, AccountBo{.Id = admin_id_, .Username = "rootadmin",
                                     .Roles = {"admin"}, .Deleted = 0, .TokenVersion = 1});
    }
    handler(exchange.context());
    EXPECT_EQ(exchange.response.status, 200);
    return exchange.answered() ? exchange.Answer() : ordered_json();
  }

  int64_t admin_id_ = 0;
};

TEST_F(AdminHandlersTest, LoginAnswersATokenForTrimmedUsername) {
  ordered_json answer =
      Call(Login, "POST", R"({"username":"  rootadmin  ","pass":")" + std::string(kPassword) +
                              R"("})",
           false);
  ASSERT_EQ(answer["code"], 20000) << answer.dump();
  EXPECT_EQ(answer["type"], "ok");
  const ordered_json& data = answer["data"];
  ASSERT_EQ(data.size(), 3u) << data.dump();
  auto key = data.begin();
  EXPECT_EQ(key.key(), "tokenType");
  EXPECT_EQ(*key, "Bearer");
  ++key;
  EXPECT_EQ(key.key(), "accessToken");
  ++key;
  EXPECT_EQ(key.key(), "forcePasswordChange");
  EXPECT_EQ(*key, true);

  Result<AccountBo> account = ParseToken(data["accessToken"].get<std::string>());
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_EQ(account->Id, admin_id_);
}

TEST_F(AdminHandlersTest, LoginRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case kCases[] = {
      {"wrong password", R"({"username":"rootadmin","pass":"wrong-password"})",
       R"({"code":50000,"type":"no","message":"wrong password",)"
       R"("errors":[{"code":"invalid_credentials","message":"wrong password"}],"data":null})"},
      {"unknown user", R"({"username":"nobody-here","pass":"wrong-password"})",
       R"({"code":50000,"type":"no","message":"wrong password",)"
       R"("errors":[{"code":"invalid_credentials","message":"wrong password"}],"data":null})"},
      {"blank username", R"({"username":"   ","pass":"wrong-password"})",
       R"({"code":50001,"type":"no","message":"проверка данных не пройдена",)"
       R"("errors":[{"code":"required","field":"username","message":"поле \"username\" обязательно"}],)"
       R"("data":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(Login, "POST", c.body, false), ordered_json::parse(c.expected));
  }

  // Any other failure is a plain Fail with the error's text.
  ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "").has_value());
  EXPECT_EQ(Call(Login, "POST", R"({"username":"rootadmin","pass":")" + std::string(kPassword) +
                                    R"("})",
                 false),
            ordered_json::parse(R"({"code":50000,"type":"no","message":"system error","data":null})"));
}

TEST_F(AdminHandlersTest, ProfileAndSecurityAnswers) {
  EXPECT_EQ(Call(AdminMe, "GET", "", true),
            ordered_json::parse(R"({"code":20000,"type":"ok","message":"","data":)"
                                R"({"id":)" + std::to_string(admin_id_) +
                                R"(,"username":"rootadmin","roles":["admin"],)"
                                R"("forcePasswordChange":true}})"));
  EXPECT_EQ(Call(AdminSecurity, "GET", "", true),
            ordered_json::parse(R"({"code":20000,"type":"ok","message":"","data":)"
                                R"({"forcePasswordChange":true}})"));

  const ordered_json unauthorized =
      ordered_json::parse(R"({"code":50000,"type":"no","message":"unauthorized","data":null})");
  EXPECT_EQ(Call(AdminMe, "GET", "", false), unauthorized);
  EXPECT_EQ(Call(AdminSecurity, "GET", "", false), unauthorized);
}

TEST_F(AdminHandlersTest, ChangePasswordAnswers) {
  // A wrong old password is a plain failure here, not the login's
  // invalid_credentials answer.
  EXPECT_EQ(Call(AdminChangePassword, "POST",
                 R"({"oldPassword":"not-the-password","newPassword":"next-password-1"})", true),
            ordered_json::parse(R"({"code":50000,"type":"no","message":"wrong password",)"
                                R"("data":null})"));

  ordered_json missing = Call(AdminChangePassword, "POST", R"({"oldPassword":""})", true);
  EXPECT_EQ(missing["code"], 50001);
  ASSERT_EQ(missing["errors"].size(), 2u) << missing.dump();
  EXPECT_EQ(missing["errors"][0]["field"], "oldPassword");
  EXPECT_EQ(missing["errors"][1]["field"], "newPassword");

  EXPECT_EQ(Call(AdminChangePassword, "POST",
                 R"({"oldPassword":")" + std::string(kPassword) +
                     R"(","newPassword":"next-password-1"})",
                 true),
            ordered_json::parse(R"({"code":20000,"type":"ok","message":"","data":null})"));
  EXPECT_EQ(Call(AdminSecurity, "GET", "", true)["data"],
            ordered_json::parse(R"({"forcePasswordChange":false})"));
}

}  // namespace
}  // namespace kelto::api
