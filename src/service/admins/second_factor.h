// File: service/admins/second_factor.h
//
// The administrator's second factor: one-time codes from an authenticator
// app (util/totp.h) and ten one-time recovery codes.
//
// Enrolment: StartTotpEnrolment draws a 20-byte key, seals it like the peer
// secrets and answers it once, as base32 and as an otpauth:// address for a
// QR code. ConfirmTotpEnrolment takes a current code, turns the factor on
// and answers the recovery codes once; only their salted hashes are kept.
// DisableSecondFactor needs the password and a current or recovery code.
//
// Sign-in: when Login (admin_auth.h) finds an active factor behind a right
// password, it answers a challenge instead of a token. The challenge lives
// in this process only, 5 minutes, for one user and one use; the code (or a
// recovery code) sent with it completes the sign-in with
// CompleteSecondFactorLogin, and the fifth wrong code ends it. A code's step
// is accepted once: a second sign-in within the same step is refused.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/account.h"
#include "model/entities.h"
#include "service/admins/admin_auth.h"
#include "util/error.h"

namespace kelto {

inline constexpr FixedError kSecondFactorInvalid{"wrong code"};
inline constexpr FixedError kSecondFactorChallengeEnded{"sign in again"};
inline constexpr FixedError kSecondFactorEnabled{"second factor already enabled"};
inline constexpr FixedError kSecondFactorNotPending{"no enrolment in progress"};
inline constexpr FixedError kSecondFactorNotEnabled{"second factor not enabled"};

inline constexpr int64_t kSecondFactorChallengeMillis = 5 * 60 * 1000;
inline constexpr int kSecondFactorAttempts = 5;
inline constexpr int kRecoveryCodeCount = 10;
// Issuer and label prefix of the otpauth:// address (the app shows both).
inline constexpr std::string_view kTotpIssuer = "KELTO admin";

struct SecondFactorStatus {
  bool enabled = false;
  bool pending = false;
  int64_t recovery_codes_left = 0;
  // A credential reset removed the factor; the console asks to enrol again.
  bool removed_by_reset = false;
};

struct TotpEnrolment {
  std::string secret;       // base32 of the key, shown once
  std::string otpauth_url;  // otpauth://totp/KELTO%20admin:<user>?secret=...&issuer=KELTO%20admin
};

// Errors of every call taking an identity: those of GetAdminInfo
// (admin_profile.h), kSystemError.
Result<SecondFactorStatus> GetSecondFactorStatus(const AccountBo* identity);
// Errors: kSecondFactorEnabled.
Result<TotpEnrolment> StartTotpEnrolment(const AccountBo* identity);
// The recovery codes, "xxxx-xxxx-xxxx". Errors: kSecondFactorNotPending,
// kSecondFactorInvalid.
Result<std::vector<std::string>> ConfirmTotpEnrolment(const AccountBo* identity,
                                                      std::string_view code);
// Errors: kSecondFactorNotEnabled, kWrongPassword, kSecondFactorInvalid.
Status DisableSecondFactor(const AccountBo* identity, std::string_view password,
                           std::string_view code);
Status DismissSecondFactorNotice(const AccountBo* identity);

// A new challenge for `admin`, whose password was just checked.
Result<std::string> IssueSecondFactorChallenge(const AdminUser& admin);

// How the second step was passed.
enum class SecondFactorKind { kTotp, kRecoveryCode };
// "one-time code" or "recovery code", as the audit log names it.
std::string_view SecondFactorKindName(SecondFactorKind kind);

struct SecondFactorLogin {
  LoginResult login;
  std::string username;  // as the row names the administrator
  SecondFactorKind kind = SecondFactorKind::kTotp;
};

// Completes a sign-in. Errors: kSecondFactorChallengeEnded (unknown,
// expired or used challenge, the account changed since, or the fifth wrong
// code), kSecondFactorInvalid (a wrong code; the challenge stands), and
// those of issuing the token. `username` receives the challenge's user
// whenever the challenge was known, for the audit log.
Result<SecondFactorLogin> CompleteSecondFactorLogin(std::string_view challenge,
                                                    std::string_view code,
                                                    std::string* username);

// A recovery code as typed, reduced to its 12 characters (lower case, blanks
// and hyphens dropped); empty when it cannot be one.
std::string NormalizeRecoveryCode(std::string_view code);

// Forgets every challenge. Tests only.
void TEST_ClearSecondFactorChallenges();

}  // namespace kelto
