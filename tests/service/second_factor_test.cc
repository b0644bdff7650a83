/*
 * Tests the administrator second factor from end to end against a test database: TOTP enrolment,
 * sign-in through a challenge, recovery codes, turning the factor off, and its removal by a
 * credential reset. The fixture stores a signing key and clears the challenge store in both SetUp
 * and TearDown, so a challenge from one test cannot reach another. It also pins the clock at
 * kStartMs with SetNowMs, so each test moves time on explicitly and computes codes with TotpCode
 * for a chosen step. CodeAt means nothing until Enrol has filled key_ from the secret that the
 * enrolment returned. Challenge signs in with the password and returns the string that
 * CompleteSecondFactorLogin consumes.
 */
#include "service/admins/second_factor.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/reset_admin.h"
#include "service/admin_test_support.h"
#include "service/admins/admin_auth.h"
#include "service/admins/admin_profile.h"
#include "store/admin_factor_store.h"
#include "store/config_store.h"
#include "util/totp.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// 2026-12-17 09:00:00 UTC, the first second of a step.
constexpr int64_t kStartMs = 1'797'498'000'000;
// The tests rely on kStartMs falling on a 30-second step boundary: kStartMs + 60'000 is then
// exactly two steps later, and kStartMs + 90'000 is exactly three.
static_assert(kStartMs % 30'000 == 0);

class SecondFactorTest : public AdminAuthTest {
 protected:
  void SetUp() override {
    AdminAuthTest::SetUp();
    // The signing key must be stored before any login, because the logins below issue tokens.
    ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "second-factor-signing-key").has_value());
    TEST_ClearSecondFactorChallenges();
    // Every code, step and expiry below is computed from this pinned value, never from wall time.
    SetNowMs(kStartMs);
    admin_id_ = AddAdmin("rootadmin", {});
    // This copy of the stored admin has TokenVersion 1; the reset test copies it and raises the
    // version to 2 to match the account after the reset.
    identity_ = AccountBo{.Id = admin_id_, .Username = "rootadmin", .Roles = {"admin"},
                          .Deleted = 0, .TokenVersion = 1};
  }

  void TearDown() override {
    TEST_ClearSecondFactorChallenges();
    AdminAuthTest::TearDown();
  }

  // Converts the pinned milliseconds to seconds before asking for the step.
  static int64_t Step() { return TotpStepAt(now_ms_.load() / 1000); }
  std::string CodeAt(int64_t step) const { return TotpCode(key_, step); }
  // Six digits that no step of the current window has.
  std::string WrongCode() const {
    // Tries 000000, 000001 and so on, and returns the first candidate that matches none of the
    // three codes of steps Step()-1, Step() and Step()+1. At most three candidates are skipped, so
    // the loop ends by 000003.
    for (int n = 0;; ++n) {
      std::string code = fmt::format("{:06d}", n);
      if (code != CodeAt(Step() - 1) && code != CodeAt(Step()) && code != CodeAt(Step() + 1)) {
        return code;
      }
    }
  }

  // Enrols and confirms with the current code; the recovery codes.
  std::vector<std::string> Enrol() {
    Result<TotpEnrolment> enrolment = StartTotpEnrolment(&identity_);
    EXPECT_TRUE(enrolment.has_value()) << ResultText(enrolment);
    if (!enrolment.has_value()) return {};
    // key_ holds the raw key so that CodeAt produces the same codes an authenticator would; a
    // secret that does not decode leaves key_ empty.
    key_ = DecodeBase32(enrolment->secret).value_or(Bytes());
    // Confirming with the code of the current step spends that step, so the sign-in test moves the
    // clock two steps on first.
    Result<std::vector<std::string>> codes = ConfirmTotpEnrolment(&identity_, CodeAt(Step()));
    EXPECT_TRUE(codes.has_value()) << ResultText(codes);
    return codes.value_or(std::vector<std::string>());
  }

  // The challenge of a right password; empty when a token came instead.
  std::string Challenge() {
    Result<LoginResult> login = Login("rootadmin", kPassword);
    EXPECT_TRUE(login.has_value()) << ResultText(login);
    if (!login.has_value()) return "";
    // Exactly one of token and challenge is set: the password alone yields a token, and an enabled
    // factor yields a challenge instead.
    EXPECT_EQ(login->token.empty(), !login->second_factor_challenge.empty());
    return login->second_factor_challenge;
  }

  Result<SecondFactorLogin> Complete(const std::string& challenge, const std::string& code) {
    // Passes nullptr for the username output, which only the account-binding test reads.
    return CompleteSecondFactorLogin(challenge, code, nullptr);
  }

  int64_t admin_id_ = 0;
  AccountBo identity_;
  Bytes key_;
};

TEST_F(SecondFactorTest, EnrolmentShowsTheKeyOnceAndKeepsOnlySealedAndHashedForms) {
  Result<TotpEnrolment> enrolment = StartTotpEnrolment(&identity_);
  ASSERT_TRUE(enrolment.has_value()) << ResultText(enrolment);
  // 32 base32 characters carry 160 bits, which are the 20 key bytes checked next.
  EXPECT_THAT(enrolment->secret, MatchesRegex("[A-Z2-7]{32}"));
  key_ = DecodeBase32(enrolment->secret).value_or(Bytes());
  EXPECT_EQ(key_.size(), 20u);
  EXPECT_EQ(enrolment->otpauth_url, "otpauth://totp/KELTO%20admin:rootadmin?secret=" +
                                        enrolment->secret + "&issuer=KELTO%20admin");
  Result<SecondFactorStatus> pending = GetSecondFactorStatus(&identity_);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->pending);
  EXPECT_FALSE(pending->enabled);

  // Not asked for before it is confirmed.
  EXPECT_EQ(Challenge(), "");
  // Step()+2 lies outside the window of one step on either side, so it is refused in the same way
  // as text that is not a code.
  EXPECT_TRUE(FailedWith(ConfirmTotpEnrolment(&identity_, CodeAt(Step() + 2)),
                         kSecondFactorInvalid));
  EXPECT_TRUE(FailedWith(ConfirmTotpEnrolment(&identity_, "not a code"), kSecondFactorInvalid));

  Result<std::vector<std::string>> codes = ConfirmTotpEnrolment(&identity_, CodeAt(Step()));
  ASSERT_TRUE(codes.has_value()) << ResultText(codes);
  // Expects ten distinct recovery codes, each made of three groups of four lower-case base32
  // characters.
  ASSERT_EQ(codes->size(), 10u);
  EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), 10u);
  for (const std::string& code : *codes) EXPECT_THAT(code, MatchesRegex("[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}"));

  Result<SecondFactorStatus> enabled = GetSecondFactorStatus(&identity_);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->enabled);
  EXPECT_EQ(enabled->recovery_codes_left, 10);

  // Only the sealed key, with its v1: prefix, is stored; the base32 secret shown at enrolment
  // never is.
  const std::string stored = Value("SELECT key_ciphertext FROM admin_second_factor");
  EXPECT_THAT(stored, MatchesRegex("v1:.*"));
  EXPECT_THAT(stored, Not(HasSubstr(enrolment->secret)));
  // Recovery codes are kept as hashes: neither the shown form nor the normalised form of any code
  // appears in the table.
  const std::string hashes = Value("SELECT group_concat(code_hash, ' ') FROM admin_recovery_code");
  for (const std::string& code : *codes) {
    EXPECT_THAT(hashes, Not(HasSubstr(code)));
    EXPECT_THAT(hashes, Not(HasSubstr(NormalizeRecoveryCode(code))));
  }

  // A second enrolment would replace a key in use.
  EXPECT_TRUE(FailedWith(StartTotpEnrolment(&identity_), kSecondFactorEnabled));
  // Once the factor is enabled there is no pending enrolment, so confirming again fails instead of
  // replacing the key.
  EXPECT_TRUE(FailedWith(ConfirmTotpEnrolment(&identity_, CodeAt(Step())),
                         kSecondFactorNotPending));
}

TEST_F(SecondFactorTest, SignInTakesACodeOfTheNeighbouringStepsEachStepOnce) {
  Enrol();
  // Baseline that proves the password step alone does not stamp a sign-in.
  const int64_t stamped_before = std::stoll(AdminColumn(admin_id_, "last_login_at"));
  // The step of the confirming code is spent: move on two steps.
  SetNowMs(kStartMs + 60'000);

  std::string challenge = Challenge();
  ASSERT_FALSE(challenge.empty());
  EXPECT_EQ(std::stoll(AdminColumn(admin_id_, "last_login_at")), stamped_before)
      << "a password alone is no sign-in";

  struct Case {
    int64_t offset;
    bool accepted;
  };
  // From the oldest acceptable step on: once a step is used, no older one
  // is taken either.
  const Case kCases[] = {{-2, false}, {+2, false}, {-1, true}, {0, true}, {+1, true}};
  // The order matters. Offsets -2 and +2 are refused first and leave the challenge standing; each
  // accepted case clears it, so the next pass asks for a fresh one. After +1 is used, neither 0
  // nor -1 would be taken, so the accepted cases run from oldest to newest.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    if (challenge.empty()) challenge = Challenge();
    Result<SecondFactorLogin> login = Complete(challenge, CodeAt(Step() + c.offset));
    if (c.accepted) {
      ASSERT_TRUE(login.has_value()) << ResultText(login);
      EXPECT_EQ(login->kind, SecondFactorKind::kTotp);
      EXPECT_TRUE(ParseToken(login->login.token).has_value());
      challenge.clear();
    } else {
      EXPECT_TRUE(FailedWith(login, kSecondFactorInvalid)) << ResultText(login);
    }
  }
  // The completed second step, not the password step, stamps last_login_at, and it uses the pinned
  // clock.
  EXPECT_EQ(std::stoll(AdminColumn(admin_id_, "last_login_at")), kStartMs + 60'000);

  // Every code of the window is spent: the same codes again are refused,
  // and so is the same step through another challenge.
  challenge = Challenge();
  // All three steps of the window were spent above, so even a fresh challenge refuses every one of
  // them.
  for (int64_t offset : {-1, 0, 1}) {
    EXPECT_TRUE(FailedWith(Complete(challenge, CodeAt(Step() + offset)), kSecondFactorInvalid));
  }
  // The next step brings a new code.
  SetNowMs(kStartMs + 90'000);
  // At kStartMs + 90'000 the window moves on by one step, so only Step()+1 is unspent. The same
  // challenge still works because three failed attempts stay under the limit of five.
  EXPECT_TRUE(Complete(challenge, CodeAt(Step() + 1)).has_value());
}

TEST_F(SecondFactorTest, ChallengeLivesFiveMinutesForOneUseAndFiveWrongCodes) {
  Enrol();
  // Moves ten steps past the confirming code, so CodeAt(Step()) is unspent.
  SetNowMs(kStartMs + 300'000);

  // Expiry: good up to the last millisecond, gone at five minutes.
  std::string challenge = Challenge();
  // At exactly kSecondFactorChallengeMillis after issue the challenge has ended; one millisecond
  // less is still accepted a few lines below.
  SetNowMs(kStartMs + 300'000 + kSecondFactorChallengeMillis);
  EXPECT_TRUE(FailedWith(Complete(challenge, CodeAt(Step())), kSecondFactorChallengeEnded));
  SetNowMs(kStartMs + 600'000);
  challenge = Challenge();
  SetNowMs(kStartMs + 600'000 + kSecondFactorChallengeMillis - 1);
  ASSERT_TRUE(Complete(challenge, CodeAt(Step())).has_value());

  // Single use.
  SetNowMs(kStartMs + 1'200'000);
  // The clock is on a fresh step, so this refusal comes from the spent challenge and not from a
  // reused code.
  EXPECT_TRUE(FailedWith(Complete(challenge, CodeAt(Step())), kSecondFactorChallengeEnded));

  // Four wrong codes leave it standing; the fifth ends it, and then even the
  // right code is refused.
  challenge = Challenge();
  // Each wrong code counts against the challenge; attempts one to four report only an invalid
  // code.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(FailedWith(Complete(challenge, WrongCode()), kSecondFactorInvalid));
  }
  EXPECT_TRUE(FailedWith(Complete(challenge, WrongCode()), kSecondFactorChallengeEnded));
  EXPECT_TRUE(FailedWith(Complete(challenge, CodeAt(Step())), kSecondFactorChallengeEnded));

  // A challenge that was never issued reports the same error as one that has ended.
  EXPECT_TRUE(FailedWith(Complete("never-issued", CodeAt(Step())), kSecondFactorChallengeEnded));
}

TEST_F(SecondFactorTest, ChallengeIsBoundToTheAccountAsItWas) {
  Enrol();
  SetNowMs(kStartMs + 300'000);
  std::string challenge = Challenge();
  std::string username;
  // A password change since the password step (token version raised).
  ASSERT_TRUE(ChangeAdminPassword(&identity_, kPassword, kPassword).has_value());
  // The username output is filled even though the challenge is refused.
  EXPECT_TRUE(FailedWith(CompleteSecondFactorLogin(challenge, CodeAt(Step()), &username),
                         kSecondFactorChallengeEnded));
  EXPECT_EQ(username, "rootadmin");
}

TEST_F(SecondFactorTest, RecoveryCodesWorkOnceEachInPlaceOfACode) {
  std::vector<std::string> codes = Enrol();
  ASSERT_EQ(codes.size(), 10u);
  std::string typed = codes[3];
  // Upper-cases the code, puts a space in place of its first hyphen and adds a leading blank. The
  // match must therefore normalise case, blanks and separators.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  typed = " " + typed.substr(0, 4) + " " + typed.substr(5);  // one hyphen, some blanks

  Result<SecondFactorLogin> login = Complete(Challenge(), typed);
  ASSERT_TRUE(login.has_value()) << ResultText(login);
  EXPECT_EQ(login->kind, SecondFactorKind::kRecoveryCode);
  EXPECT_EQ(GetSecondFactorStatus(&identity_)->recovery_codes_left, 9);

  // The used code is spent, and an unissued code of the right shape also fails. Another unused
  // code still works, and the count drops to 8.
  EXPECT_TRUE(FailedWith(Complete(Challenge(), codes[3]), kSecondFactorInvalid));
  EXPECT_TRUE(FailedWith(Complete(Challenge(), "aaaa-aaaa-aaaa"), kSecondFactorInvalid));
  EXPECT_TRUE(Complete(Challenge(), codes[4]).has_value());
  EXPECT_EQ(GetSecondFactorStatus(&identity_)->recovery_codes_left, 8);
}

TEST_F(SecondFactorTest, TurningOffNeedsThePasswordAndACode) {
  std::vector<std::string> codes = Enrol();
  SetNowMs(kStartMs + 300'000);
  EXPECT_TRUE(FailedWith(DisableSecondFactor(&identity_, "wrong password", CodeAt(Step())),
                         kWrongPassword));
  EXPECT_TRUE(FailedWith(DisableSecondFactor(&identity_, kPassword, WrongCode()),
                         kSecondFactorInvalid));
  // Both refusals leave the factor active, so a password login still yields a challenge.
  EXPECT_FALSE(Challenge().empty()) << "refusals leave the factor on";

  // A recovery code is accepted in place of a TOTP code, and the audit summary below records which
  // kind was used.
  ASSERT_TRUE(DisableSecondFactor(&identity_, kPassword, codes[0]).has_value());
  EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_second_factor"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_recovery_code"), "0");
  EXPECT_EQ(Challenge(), "") << "the password alone signs in again";
  EXPECT_TRUE(FailedWith(DisableSecondFactor(&identity_, kPassword, CodeAt(Step())),
                         kSecondFactorNotEnabled));
  EXPECT_EQ(Value("SELECT summary FROM audit_log WHERE action = 'second_factor_disable'"),
            R"({"secondFactor":"recovery code"})");
}

TEST_F(SecondFactorTest, CredentialResetRemovesTheFactorAndLeavesANotice) {
  Enrol();
  bool removed = false;
  // The reset takes a loader for the admin, the new username and password and the clock, and
  // reports through removed whether an active factor was taken away.
  ASSERT_TRUE(resetAdminCredentials([this] { return GetAdminUserById(admin_id_); }, "NewAdmin1234",
                                    "new-password-1", kStartMs, &removed)
                  .has_value());
  EXPECT_TRUE(removed);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM admin_recovery_code"), "0");
  // The row is kept with state removed and an emptied key; the status below reports
  // removed_by_reset until the notice is dismissed.
  EXPECT_EQ(Value("SELECT state || '|' || key_ciphertext FROM admin_second_factor"), "removed|");
  EXPECT_EQ(Value("SELECT summary FROM audit_log WHERE action = 'reset_admin'"),
            R"({"username":"changed","password":"changed","secondFactor":"removed"})");

  Result<LoginResult> login = Login("NewAdmin1234", "new-password-1");
  ASSERT_TRUE(login.has_value()) << ResultText(login);
  EXPECT_FALSE(login->token.empty());

  // TokenVersion 2 matches the account after the reset raised it once.
  AccountBo renewed = identity_;
  renewed.Username = "NewAdmin1234";
  renewed.TokenVersion = 2;
  EXPECT_TRUE(GetSecondFactorStatus(&renewed)->removed_by_reset);
  ASSERT_TRUE(DismissSecondFactorNotice(&renewed).has_value());
  EXPECT_FALSE(GetSecondFactorStatus(&renewed)->removed_by_reset);

  // Nothing to remove the second time.
  ASSERT_TRUE(resetAdminCredentials([this] { return GetAdminUserById(admin_id_); }, "NewAdmin5678",
                                    "new-password-2", kStartMs, &removed)
                  .has_value());
  // The factor is already in state removed, so a second reset reports that nothing was removed.
  EXPECT_FALSE(removed);
}

}  // namespace
}  // namespace kelto
