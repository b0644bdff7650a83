#include "service/admins/admin_auth.h"

#include <jwt.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/admins/second_factor.h"
#include "store/admin_factor_store.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/store_errors.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto {
namespace {

constexpr const char* kIssuer = "kelto-admin";
constexpr int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

std::atomic<AuthClock> g_clock{nullptr};

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtHandle = std::unique_ptr<jwt_t, JwtFree>;

// Texts libjwt hands out are malloc'ed.
struct MallocFree {
  void operator()(char* text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Seconds since the epoch for a time in milliseconds, rounded down (also
// below zero), so that "now < t seconds" holds exactly when the millisecond
// time lies before second t.
int64_t FloorSeconds(int64_t millis) {
  int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  return seconds;
}

// The signing key: the JWT_SECRET setting as stored. Missing, unreadable or
// blank is kSystemError (the next start generates a new key).
Result<std::string> jwtSecret() {
  Result<Config> config = GetConfig(kConfigJwtSecret);
  if (!config.has_value()) return kSystemError;
  std::string value = config->Value.value_or("");
  if (TrimSpace(value).empty()) return kSystemError;
  if (value.size() > static_cast<size_t>(INT_MAX)) return kSystemError;
  return value;
}

nlohmann::ordered_json AccountJson(const AccountBo& account) {
  return nlohmann::ordered_json{
      {"id", account.Id},
      {"username", account.Username},
      {"roles", account.Roles},
      {"deleted", account.Deleted},
      {"tokenVersion", account.TokenVersion},
  };
}

// Claim values are read the way a strict JSON decoder fills typed fields: a
// value of the wrong type is a decoding failure, null or absence leaves the
// field unset.
bool ReadInt64(const nlohmann::json& value, int64_t& out) {
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(value.get<uint64_t>());
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<int64_t>();
  return true;
}

bool ReadText(const nlohmann::json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A registered time claim in whole seconds: a JSON number, fractions cut off.
bool ReadNumericDate(const nlohmann::json& claims, const char* name,
                     std::optional<int64_t>& out) {
  auto found = claims.find(name);
  if (found == claims.end() || found->is_null()) return true;
  if (found->is_number_integer() || found->is_number_unsigned()) {
    int64_t seconds = 0;
    if (!ReadInt64(*found, seconds)) return false;
    out = seconds;
    return true;
  }
  if (!found->is_number_float()) return false;
  double seconds = std::trunc(found->get<double>());
  // 2^63 and beyond do not fit; the bound itself is exactly representable.
  if (!std::isfinite(seconds) || seconds >= 9223372036854775808.0 ||
      seconds < -9223372036854775808.0) {
    return false;
  }
  out = static_cast<int64_t>(seconds);
  return true;
}

bool ReadAccount(const nlohmann::json& value, AccountBo& account) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (key == "id") {
      if (!ReadInt64(item, account.Id)) return false;
    } else if (key == "username") {
      if (!ReadText(item, account.Username)) return false;
    } else if (key == "roles") {
      if (item.is_null()) continue;
      if (!item.is_array()) return false;
      for (const auto& role : item) {
        if (!role.is_string()) return false;
        account.Roles.push_back(role.get<std::string>());
      }
    } else if (key == "deleted") {
      if (!ReadInt64(item, account.Deleted)) return false;
    } else if (key == "tokenVersion") {
      if (!ReadInt64(item, account.TokenVersion)) return false;
    }
  }
  return true;
}

// The stored hash of a random password. A lookup that finds no row is
// compared against it, so a login costs one bcrypt comparison whether or not
// the username exists and the answer time does not tell which.
const std::string& DecoyHash() {
  static const std::string hash = [] {
    Result<std::string> password = RandomString(24);
    if (!password.has_value()) return std::string();
    Result<std::string> hashed = HashPassword(*password);
    return hashed.has_value() ? *hashed : std::string();
  }();
  return hash;
}

}  // namespace

int64_t AuthNowMillis() {
  AuthClock clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : NowUnixMillis();
}

void TEST_SetAuthClock(AuthClock clock) { g_clock.store(clock, std::memory_order_release); }

int64_t EffectiveTokenVersion(const AdminUser& admin) {
  int64_t version = admin.TokenVersion.value_or(0);
  return version > 0 ? version : 1;
}

Result<std::string> GenToken(const AccountBo& account) {
  std::string key = TRY(jwtSecret());
  int64_t now = FloorSeconds(AuthNowMillis());

  nlohmann::ordered_json claims{
      {"admin", AccountJson(account)},
      {"iss", kIssuer},
      {"exp", now + kTokenLifetimeSeconds},
      {"nbf", now},
      {"iat", now},
  };

  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return kSystemError;
  JwtHandle jwt(raw);
  if (jwt_add_grants_json(jwt.get(), claims.dump().c_str()) != 0 ||
      jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) != 0) {
    LogError("cannot sign the access token");
    return kSystemError;
  }
  MallocText token(jwt_encode_str(jwt.get()));
  if (!token) {
    LogError("cannot encode the access token");
    return kSystemError;
  }
  return std::string(token.get());
}

Result<AccountBo> ParseToken(std::string_view token) {
  std::string key = TRY(jwtSecret());

  // libjwt reads a C string: a NUL inside would cut the token short and let
  // a signed prefix stand for the whole text.
  if (token.empty() || token.find('\0') != std::string_view::npos) return kAuthenticationFailed;
  std::string text(token);

  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                 static_cast<int>(key.size())) != 0) {
    if (raw != nullptr) jwt_free(raw);
    return kAuthenticationFailed;
  }
  JwtHandle jwt(raw);
  // libjwt verifies with whatever algorithm the header names (none
  // included); only our own algorithm is accepted.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return kAuthenticationFailed;

  MallocText grants(jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return kAuthenticationFailed;
  nlohmann::json claims = nlohmann::json::parse(grants.get(), nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) return kAuthenticationFailed;

  AccountBo account;
  account.TokenVersion = 0;  // a token without the claim states no version
  std::string issuer;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> not_before;
  std::optional<int64_t> issued_at;
  auto admin = claims.find("admin");
  if (admin != claims.end() && !ReadAccount(*admin, account)) return kAuthenticationFailed;
  auto iss = claims.find("iss");
  if (iss != claims.end() && !ReadText(*iss, issuer)) return kAuthenticationFailed;
  if (!ReadNumericDate(claims, "exp", expires_at) || !ReadNumericDate(claims, "nbf", not_before) ||
      !ReadNumericDate(claims, "iat", issued_at)) {
    return kAuthenticationFailed;
  }

  if (!expires_at.has_value()) return kAuthenticationFailed;
  int64_t now = FloorSeconds(AuthNowMillis());
  if (!(now < *expires_at)) return kTokenExpired;
  if (not_before.has_value() && now < *not_before) return kAuthenticationFailed;
  if (issuer != kIssuer) return kAuthenticationFailed;
  return account;
}

Result<AdminUser> GetAdminForTokenValidation(int64_t id) {
  return GetAdminUserById(id);
}

Result<LoginResult> Login(std::string_view username, std::string_view password) {
  Result<AdminUser> admin = GetActiveAdminUserByUsername(username);
  if (!admin.has_value()) {
    if (!IsNotFound(admin.error())) return admin.error();
    (void)VerifyPassword(password, DecoyHash());
    return kWrongPassword;
  }
  if (!VerifyPassword(password, admin->PasswordHash.value_or(""))) return kWrongPassword;

  std::optional<AdminSecondFactor> factor = TRY(GetAdminSecondFactor(admin->Id.value_or(0)));
  if (factor.has_value() && factor->state == kFactorActive) {
    return LoginResult{.token = "",
                       .force_password_change = false,
                       .second_factor_challenge = TRY(IssueSecondFactorChallenge(*admin))};
  }
  return IssueLogin(*admin);
}

Result<LoginResult> IssueLogin(const AdminUser& admin) {
  int64_t id = admin.Id.value_or(0);
  AccountBo account{
      .Id = id,
      .Username = admin.Username.value_or(""),
      .Roles = {"admin"},
      .Deleted = 0,
      .TokenVersion = EffectiveTokenVersion(admin),
  };
  std::string token = TRY(GenToken(account));

  if (Status stamped = StampAdminLogin(id, AuthNowMillis()); !stamped.has_value()) {
    LogError("не удалось записать время входа администратора {}: {}", id,
             stamped.error().message());
  }
  return LoginResult{.token = std::move(token),
                     .force_password_change = admin.ForcePasswordChange.value_or(0) != 0};
}

}  // namespace kelto
