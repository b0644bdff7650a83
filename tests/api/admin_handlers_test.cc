/*
 * Tests the administrator HTTP handlers on top of the AdminAuthTest fixture. Each call builds an
 * Exchange, stores the administrator's claims in its context when signed in, runs the handler and
 * compares the JSON answer, including field order, since ordered_json keeps it. Failures still
 * answer HTTP 200 and carry their error code in the body. The second-factor test runs a fixed
 * clock through enrolment, a two-step login and removal of the factor.
 */
#include "api/admin_handlers.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/exchange.h"
#include "api/second_factor_handlers.h"
#include "model/account.h"
#include "service/admin_test_support.h"
#include "service/admins/admin_auth.h"
#include "service/admins/second_factor.h"
#include "store/config_store.h"
#include "util/totp.h"

namespace kelto::api {
namespace {

using nlohmann::ordered_json;
using testing::Exchange;

class AdminHandlersTest : public AdminAuthTest {
 protected:
  void SetUp() override {
    AdminAuthTest::SetUp();
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "handler-test-signing-key").has_value());
    // The forced password change shows up as forcePasswordChange true in the login, profile and
    // security answers until a change succeeds.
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
    // Every answer, refusals included, is expected with status 200; success or failure is read
    // from the body's code.
    EXPECT_EQ(exchange.response.status, 200);
    // A handler that wrote no answer yields a null JSON value, so comparisons against an expected
    // object then fail.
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
  // Walking the object in order checks the order of the keys in the answer, not just their values.
  auto key = data.begin();
  EXPECT_EQ(key.key(), "tokenType");
  EXPECT_EQ(*key, "Bearer");
  ++key;
  EXPECT_EQ(key.key(), "accessToken");
  ++key;
  EXPECT_EQ(key.key(), "forcePasswordChange");
  EXPECT_EQ(*key, true);

  // Parsing the token back proves it was signed with the secret set in SetUp and names this
  // administrator.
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
  // The wrong-password and unknown-user cases share one answer, so a caller cannot tell whether
  // the username exists. A username of blanks is trimmed to empty and fails validation with 50001
  // instead.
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
  // With the signing secret set to empty, the credentials check passes but issuing the token
  // fails, which gives the generic answer without an errors list.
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
  // Without claims in the context, both handlers answer unauthorized rather than failing
  // validation.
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

  // An empty oldPassword counts as missing, and errors are listed in field order, oldPassword
  // first.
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
  // A successful change clears the forced-change flag.
  EXPECT_EQ(Call(AdminSecurity, "GET", "", true)["data"],
            ordered_json::parse(R"({"forcePasswordChange":false})"));
}

TEST_F(AdminHandlersTest, SecondFactorEnrolmentAndSignInAnswers) {
  const int64_t now_ms = 1'797'498'000'000;
  // A fixed clock makes code_at(n) the code n time steps after now.
  SetNowMs(now_ms);
  // Challenges live in shared state outside the fixture's database, so they are cleared before
  // this test.
  TEST_ClearSecondFactorChallenges();
  ordered_json enrolment = Call(AdminTotpEnrol, "POST", "", true);
  ASSERT_EQ(enrolment["code"], 20000) << enrolment.dump();
  const std::string secret = enrolment["data"]["secret"];
  EXPECT_EQ(enrolment["data"]["otpauthUrl"], "otpauth://totp/KELTO%20admin:rootadmin?secret=" +
                                                 secret + "&issuer=KELTO%20admin");
  const Bytes key = DecodeBase32(secret).value_or(Bytes());
  auto code_at = [&](int64_t offset_steps) {
    return TotpCode(key, TotpStepAt(now_ms / 1000) + offset_steps);
  };

  auto item = [](const char* code, const char* message) {
    return ordered_json{{"code", 50000},
                        {"type", "no"},
                        {"message", message},
                        {"errors", ordered_json::array({{{"code", code}, {"message", message}}})},
                        {"data", nullptr}};
  };
  // A code five steps ahead is outside what the confirmation accepts.
  EXPECT_EQ(Call(AdminTotpConfirm, "POST", R"({"code":")" + code_at(5) + R"("})", true),
            item("second_factor_invalid", "wrong code"));
  EXPECT_EQ(Call(AdminTotpConfirm, "POST", R"({"code":"  "})", true)["code"], 50001);
  ordered_json confirmed =
      Call(AdminTotpConfirm, "POST", R"({"code":")" + code_at(0) + R"("})", true);
  // Confirming returns ten recovery codes; the status below still reports all ten left.
  ASSERT_EQ(confirmed["data"]["recoveryCodes"].size(), 10u) << confirmed.dump();
  EXPECT_EQ(Call(AdminTotpEnrol, "POST", "", true),
            item("second_factor_enabled", "second factor already enabled"));
  EXPECT_EQ(Call(AdminTotpStatus, "GET", "", true)["data"],
            ordered_json::parse(R"({"enabled":true,"pending":false,"recoveryCodesLeft":10,)"
                                R"("removedByReset":false})"));

  const std::string login_body =
      R"({"username":"rootadmin","pass":")" + std::string(kPassword) + R"("})";
  ordered_json first = Call(Login, "POST", login_body, false);
  // With the factor enabled, the password step answers 20001 with a challenge and its expiresIn of
  // 300 instead of a token.
  ASSERT_EQ(first["code"], 20001) << first.dump();
  EXPECT_EQ(first["type"], "ok");
  EXPECT_EQ(first["message"], "second factor required");
  ASSERT_EQ(first["data"].size(), 2u) << first.dump();
  EXPECT_EQ(first["data"]["expiresIn"], 300);
  const std::string challenge = first["data"]["challenge"];
  EXPECT_GE(challenge.size(), 43u);

  auto second_step = [&](const std::string& code) {
    return Call(LoginTotp, "POST",
                R"({"challenge":")" + challenge + R"(","code":")" + code + R"("})", false);
  };
  // The step of code_at(0) was already used to confirm enrolment, so the same code is refused
  // here.
  EXPECT_EQ(second_step(code_at(0)), item("second_factor_invalid", "wrong code"))
      << "the confirming code's step is spent";
  // A code one step ahead is accepted, and it ends the challenge, so repeating it gets
  // challenge_ended.
  ordered_json signed_in = second_step(code_at(1));
  ASSERT_EQ(signed_in["code"], 20000) << signed_in.dump();
  EXPECT_EQ(signed_in["data"]["tokenType"], "Bearer");
  EXPECT_EQ(signed_in["data"]["forcePasswordChange"], true);
  EXPECT_TRUE(ParseToken(signed_in["data"]["accessToken"].get<std::string>()).has_value());
  EXPECT_EQ(second_step(code_at(1)), item("second_factor_challenge_ended", "sign in again"));

  // Only one failed and one successful sign-in are logged; neither the password step nor the
  // attempt on the ended challenge adds a sign_in row.
  EXPECT_EQ(Value("SELECT group_concat(action || ' ' || outcome || ' ' || summary, '; ') FROM "
                  "(SELECT * FROM audit_log WHERE action LIKE 'sign_in%' ORDER BY id)"),
            R"(sign_in_failed failed {"secondFactor":"wrong code"}; )"
            R"(sign_in ok {"secondFactor":"one-time code"})")
      << "a challenge already used names nobody";

  // A wrong password is refused with invalid_credentials before the code is looked at.
  EXPECT_EQ(Call(AdminTotpDisable, "POST", R"({"password":"not-the-password","code":"123456"})",
                 true),
            item("invalid_credentials", "wrong password"));
  // A recovery code is accepted in the code field to remove the factor.
  EXPECT_EQ(Call(AdminTotpDisable, "POST",
                 R"({"password":")" + std::string(kPassword) + R"(","code":")" +
                     confirmed["data"]["recoveryCodes"][0].get<std::string>() + R"("})",
                 true),
            ordered_json::parse(R"({"code":20000,"type":"ok","message":"","data":null})"));
  // After removal, the password alone yields the token answer again.
  EXPECT_EQ(Call(Login, "POST", login_body, false)["code"], 20000)
      << "without a second factor the login answers as before";
}

}  // namespace
}  // namespace kelto::api
