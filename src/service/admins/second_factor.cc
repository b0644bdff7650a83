/*
 * Enrols, checks and removes an administrator's app-based second factor with recovery codes, and
 * completes two-step sign-ins. StartTotpEnrolment stores an encrypted base32 key as pending.
 * ConfirmTotpEnrolment then checks a first code, creates hashed recovery codes and activates the
 * factor. CheckAndSpendCode is the shared check: digit codes are matched against the key's time
 * steps and the step is claimed, while anything else is normalized, compared with the unused
 * recovery hashes and spent. Sign-ins wait in a process-wide in-memory challenge table that
 * IssueSecondFactorChallenge fills and CompleteSecondFactorLogin takes from.
 */
#include "service/admins/second_factor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/admins/admin_profile.h"
#include "service/audit/audit.h"
#include "store/admin_factor_store.h"
#include "store/admin_store.h"
#include "store/database.h"
#include "store/peer_secret_store.h"
#include "store/store_errors.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/totp.h"
#include "util/url.h"

namespace kelto {
namespace {

constexpr char kRecoveryAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kRecoveryCodeChars = 12;
constexpr size_t kRecoverySaltBytes = 16;
constexpr size_t kChallengeBytes = 32;
// Challenges held at once; a right password is needed for each, so only a
// flood of sign-ins by the administrator could reach it. The oldest goes.
constexpr size_t kMaxChallenges = 1024;

// Seconds are floored, also below zero: for -1500 ms the division gives -1 and the negative
// remainder takes it to -2.
int64_t NowStep() {
  int64_t millis = AuthNowMillis();
  int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  return TotpStepAt(seconds);
}

// "<salt hex>$<HMAC-SHA256 of the code keyed with the salt hex>".
std::string RecoveryHash(std::string_view salt_hex, std::string_view normalized) {
  return std::string(salt_hex) + "$" + HmacSHA256Hex(normalized, salt_hex);
}

// Splits at the first '$', recomputes the hash with that salt and compares it with the whole
// stored text in constant time; a text without '$' never matches.
bool RecoveryHashMatches(std::string_view stored, std::string_view normalized) {
  size_t dollar = stored.find('$');
  if (dollar == std::string_view::npos) return false;
  return ConstantTimeEquals(RecoveryHash(stored.substr(0, dollar), normalized), stored);
}

// Ten fresh codes, as shown, and their hashes, as stored.
Status NewRecoveryCodes(std::vector<std::string>& shown, std::vector<std::string>& hashes) {
  // Each code gets a dash before every fourth character after the first, so 12 drawn bytes give
  // xxxx-xxxx-xxxx; the hash is taken of the normalized form, which drops the dashes.
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    Bytes drawn = TRY(RandomBytes(kRecoveryCodeChars));
    std::string code;
    for (size_t j = 0; j < drawn.size(); ++j) {
      if (j > 0 && j % 4 == 0) code.push_back('-');
      // 256 is a multiple of 32: every character is equally likely.
      code.push_back(kRecoveryAlphabet[drawn[j] & 0x1F]);
    }
    // A fresh salt per code, so two equal codes still hash differently.
    Bytes salt = TRY(RandomBytes(kRecoverySaltBytes));
    hashes.push_back(RecoveryHash(EncodeHex(salt), NormalizeRecoveryCode(code)));
    shown.push_back(std::move(code));
  }
  return Ok();
}

// A code as typed without its blanks: six digits for the app's codes.
std::string WithoutBlanks(std::string_view code) {
  std::string kept;
  for (char c : code) {
    if (c != ' ' && c != '\t') kept.push_back(c);
  }
  return kept;
}

bool IsAppCode(std::string_view code) {
  return code.size() == static_cast<size_t>(kTotpDigits) &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Bytes> OpenKey(const AdminSecondFactor& factor) {
  std::string base32 = TRY(DecryptPeerSecret(factor.key_ciphertext));
  std::optional<Bytes> key = DecodeBase32(base32);
  // A key that fails to decode or has the wrong length is logged and reported as a system error,
  // not as a wrong code.
  if (!key.has_value() || key->size() != kTotpKeyBytes) {
    LogError("second factor key of administrator {} does not decode", factor.admin_id);
    return kSystemError;
  }
  return *key;
}

// Checks `code` against the active factor of `admin_id`, spending what it
// uses (the step, or the recovery code). nullopt for a wrong or used code.
Result<std::optional<SecondFactorKind>> CheckAndSpendCode(const AdminSecondFactor& factor,
                                                          std::string_view code) {
  const std::string typed = WithoutBlanks(code);
  // Digit codes of the app's length only take the app path; anything else is tried as a recovery
  // code.
  if (IsAppCode(typed)) {
    Bytes key = TRY(OpenKey(factor));
    std::optional<int64_t> step = MatchTotpStep(key, typed, NowStep());
    if (!step.has_value()) return std::optional<SecondFactorKind>();
    bool claimed = TRY(ClaimAdminFactorStep(factor.admin_id, *step));
    // A refused claim answers as a wrong code, so the same step cannot sign in twice.
    if (!claimed) return std::optional<SecondFactorKind>();
    return std::optional<SecondFactorKind>(SecondFactorKind::kTotp);
  }
  const std::string normalized = NormalizeRecoveryCode(code);
  if (normalized.empty()) return std::optional<SecondFactorKind>();
  std::vector<StoredRecoveryCode> codes = TRY(ListUnusedRecoveryCodes(factor.admin_id));
  for (const StoredRecoveryCode& stored : codes) {
    if (!RecoveryHashMatches(stored.hash, normalized)) continue;
    bool spent = TRY(SpendRecoveryCode(stored.id, AuthNowMillis()));
    // A refused spend ends the search with no match, the same answer as a wrong code.
    if (!spent) break;
    return std::optional<SecondFactorKind>(SecondFactorKind::kRecoveryCode);
  }
  return std::optional<SecondFactorKind>();
}

// Sign-ins waiting for their second step.
class Challenges {
 public:
  struct Entry {
    int64_t admin_id = 0;
    int64_t token_version = 0;
    int64_t expires_at_ms = 0;
    int64_t issued_at_ms = 0;
    int failures = 0;
  };

  void Add(std::string challenge, Entry entry) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    // Expiry is judged against the new entry's issue time, which stands for now; expired
    // challenges go first, so only live ones count toward the limit.
    std::erase_if(entries_,
                  [&](const auto& item) { return item.second.expires_at_ms <= entry.issued_at_ms; });
    // At the limit the entry with the oldest issue time is evicted, found by a linear scan over
    // the table.
    if (entries_.size() >= kMaxChallenges) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.issued_at_ms < b.second.issued_at_ms;
      });
      entries_.erase(oldest);
    }
    entries_.emplace(std::move(challenge), entry);
  }

  // Takes the challenge out while its code is checked, so that two requests
  // with one challenge cannot both use it. nullopt when unknown or expired.
  std::optional<Entry> Take(const std::string& challenge, int64_t now_ms) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    auto found = entries_.find(challenge);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = found->second;
    entries_.erase(found);
    // An expired challenge has been erased as well, so it is gone for good.
    if (entry.expires_at_ms <= now_ms) return std::nullopt;
    return entry;
  }

  // Puts a challenge back after a wrong code.
  void Return(std::string challenge, Entry entry) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    // Take removed the key, so this normally inserts; if the key is present again, emplace keeps
    // the existing entry.
    entries_.emplace(std::move(challenge), entry);
  }

  void Clear() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    entries_.clear();
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

Challenges& PendingChallenges() {
  // Never deleted, so the table stays usable until the process ends.
  static Challenges* challenges = new Challenges();
  return *challenges;
}

}  // namespace

std::string_view SecondFactorKindName(SecondFactorKind kind) {
  return kind == SecondFactorKind::kTotp ? "one-time code" : "recovery code";
}

std::string NormalizeRecoveryCode(std::string_view code) {
  std::string normalized;
  for (char c : code) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any character outside the recovery alphabet makes the result empty, which callers treat as
    // invalid. For example, 'ABCD-efgh 2345' becomes abcdefgh2345.
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return std::string();
    normalized.push_back(c);
  }
  if (normalized.size() != kRecoveryCodeChars) return std::string();
  return normalized;
}

Result<SecondFactorStatus> GetSecondFactorStatus(const AccountBo* identity) {
  AdminInfo info = TRY(GetAdminInfo(identity));
  std::optional<AdminSecondFactor> factor = TRY(GetAdminSecondFactor(info.id));
  SecondFactorStatus status;
  if (factor.has_value()) {
    status.enabled = factor->state == kFactorActive;
    status.pending = factor->state == kFactorPending;
    status.removed_by_reset = factor->state == kFactorRemoved;
  }
  // Recovery codes are counted only for an active factor; otherwise recovery_codes_left keeps its
  // default.
  if (status.enabled) status.recovery_codes_left = TRY(CountUnusedRecoveryCodes(info.id));
  return status;
}

Result<TotpEnrolment> StartTotpEnrolment(const AccountBo* identity) {
  AdminInfo info = TRY(GetAdminInfo(identity));
  Bytes key = TRY(RandomBytes(kTotpKeyBytes));
  std::string secret = EncodeBase32(key);
  std::string sealed = TRY(EncryptPeerSecret(secret));
  bool begun = TRY(BeginAdminSecondFactor(info.id, sealed, AuthNowMillis()));
  // A refused begin returns kSecondFactorEnabled before any secret or URL leaves this function.
  if (!begun) return kSecondFactorEnabled;
  AdminUser admin = TRY(GetAdminUserById(info.id));
  const std::string issuer = UrlEscape(kTotpIssuer, UrlPart::kPath);
  // The username comes from the fresh row, falling back to the token's; the base32 secret goes in
  // unescaped.
  std::string url = "otpauth://totp/" + issuer + ":" +
                    UrlEscape(admin.Username.value_or(info.username), UrlPart::kPath) +
                    "?secret=" + secret + "&issuer=" + issuer;
  return TotpEnrolment{.secret = std::move(secret), .otpauth_url = std::move(url)};
}

Result<std::vector<std::string>> ConfirmTotpEnrolment(const AccountBo* identity,
                                                      std::string_view code) {
  AdminInfo info = TRY(GetAdminInfo(identity));
  std::optional<AdminSecondFactor> factor = TRY(GetAdminSecondFactor(info.id));
  if (!factor.has_value() || factor->state != kFactorPending) return kSecondFactorNotPending;
  const std::string typed = WithoutBlanks(code);
  if (!IsAppCode(typed)) return kSecondFactorInvalid;
  Bytes key = TRY(OpenKey(*factor));
  // The code is checked before any recovery code is made or anything is written, so a wrong code
  // leaves the factor pending.
  std::optional<int64_t> step = MatchTotpStep(key, typed, NowStep());
  if (!step.has_value()) return kSecondFactorInvalid;

  std::vector<std::string> shown;
  std::vector<std::string> hashes;
  TRY(NewRecoveryCodes(shown, hashes));
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  // Activation and its audit record go in one write transaction; the shown codes are returned only
  // when it succeeded.
  TRY(db->WithWriteTx([&](Connection&) -> Status {
    // The confirming code's step counts as used: it cannot sign in.
    bool activated = TRY(ActivateAdminSecondFactor(info.id, *step, hashes, AuthNowMillis()));
    if (!activated) return Fail(kSecondFactorNotPending);
    return service::RecordAudit(
        {.action = service::kAuditSecondFactorEnable,
         .target = {.type = "admin", .id = std::to_string(info.id), .name = info.username},
         .summary = {{"recoveryCodes", kRecoveryCodeCount}}});
  }));
  return shown;
}

Status DisableSecondFactor(const AccountBo* identity, std::string_view password,
                           std::string_view code) {
  AdminInfo info = TRY(GetAdminInfo(identity));
  std::optional<AdminSecondFactor> factor = TRY(GetAdminSecondFactor(info.id));
  if (!factor.has_value() || factor->state != kFactorActive) return Fail(kSecondFactorNotEnabled);
  AdminUser admin = TRY(GetAdminUserById(info.id));
  // Both the password and a code are required; the code is spent before the transaction opens.
  if (!VerifyPassword(password, admin.PasswordHash.value_or(""))) return Fail(kWrongPassword);
  std::optional<SecondFactorKind> kind = TRY(CheckAndSpendCode(*factor, code));
  if (!kind.has_value()) return Fail(kSecondFactorInvalid);

  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithWriteTx([&](Connection&) -> Status {
    TRY(RemoveAdminSecondFactor(info.id, /*leave_notice=*/false, AuthNowMillis()));
    return service::RecordAudit(
        {.action = service::kAuditSecondFactorDisable,
         .target = {.type = "admin", .id = std::to_string(info.id), .name = info.username},
         .summary = {{"secondFactor", SecondFactorKindName(*kind)}}});
  });
}

Status DismissSecondFactorNotice(const AccountBo* identity) {
  AdminInfo info = TRY(GetAdminInfo(identity));
  return DismissAdminFactorNotice(info.id);
}

Result<std::string> IssueSecondFactorChallenge(const AdminUser& admin) {
  Bytes drawn = TRY(RandomBytes(kChallengeBytes));
  std::string challenge = EncodeBase64Url(drawn);
  const int64_t now = AuthNowMillis();
  // The entry records the token version at this moment; a password change or reset that alters it
  // before the second step ends the challenge.
  PendingChallenges().Add(challenge, {.admin_id = admin.Id.value_or(0),
                                      .token_version = EffectiveTokenVersion(admin),
                                      .expires_at_ms = now + kSecondFactorChallengeMillis,
                                      .issued_at_ms = now,
                                      .failures = 0});
  return challenge;
}

Result<SecondFactorLogin> CompleteSecondFactorLogin(std::string_view challenge,
                                                    std::string_view code,
                                                    std::string* username) {
  const std::string key(challenge);
  // Take removes the challenge, so concurrent requests with the same challenge cannot both check a
  // code; each path below either puts it back or leaves it ended.
  std::optional<Challenges::Entry> entry = PendingChallenges().Take(key, AuthNowMillis());
  if (!entry.has_value()) return kSecondFactorChallengeEnded;

  // The account as it is now: a reset, a password change or a disabled
  // account since the password step ends the challenge.
  Result<AdminUser> admin = GetAdminUserById(entry->admin_id);
  if (!admin.has_value()) {
    if (IsNotFound(admin.error())) return kSecondFactorChallengeEnded;
    // A storage error is not the administrator's doing, so the challenge goes back untouched and
    // can be tried again.
    PendingChallenges().Return(key, *entry);
    return admin.error();
  }
  // Filled before the status checks, so the caller learns the username even when the challenge has
  // ended.
  if (username != nullptr) *username = admin->Username.value_or("");
  if (admin->Status.value_or(1) != 1 || EffectiveTokenVersion(*admin) != entry->token_version) {
    return kSecondFactorChallengeEnded;
  }
  Result<std::optional<AdminSecondFactor>> factor = GetAdminSecondFactor(entry->admin_id);
  if (!factor.has_value()) {
    PendingChallenges().Return(key, *entry);
    return factor.error();
  }
  // Turned off since the password step: nothing to ask for any more, but
  // the sign-in starts again from the password.
  if (!factor->has_value() || (*factor)->state != kFactorActive) {
    return kSecondFactorChallengeEnded;
  }
  Result<std::optional<SecondFactorKind>> kind = CheckAndSpendCode(**factor, code);
  if (!kind.has_value()) {
    PendingChallenges().Return(key, *entry);
    return kind.error();
  }
  if (!kind->has_value()) {
    // Failures accumulate across returns of the same challenge; the wrong code that reaches
    // kSecondFactorAttempts ends it instead of putting it back.
    if (++entry->failures >= kSecondFactorAttempts) return kSecondFactorChallengeEnded;
    PendingChallenges().Return(key, *entry);
    return kSecondFactorInvalid;
  }
  // The code passed; IssueLogin signs the token and stamps the login, and a failure there leaves
  // the challenge ended.
  LoginResult login = TRY(IssueLogin(*admin));
  return SecondFactorLogin{.login = std::move(login),
                           .username = admin->Username.value_or(""),
                           .kind = **kind};
}

void TEST_ClearSecondFactorChallenges() { PendingChallenges().Clear(); }

}  // namespace kelto
