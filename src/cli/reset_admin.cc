/*
 * Resets or creates the first administrator from the command line. runResetAdmin draws a random
 * username and password, opens the database at DbPath and passes GetFirstAdminUser as the lookup
 * to resetAdminCredentials. resetAdminCredentials hashes the password, then either inserts a new
 * administrator when the lookup reports kAdminNotFound or replaces the existing one's credentials.
 * Both paths go through withResetAudit, which puts the write, the second-factor removal and the
 * audit row in one write transaction. The credentials are printed only after the database has
 * closed without error.
 */
#include "cli/reset_admin.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "service/admins/admin_auth.h"
#include "service/audit/audit.h"
#include "store/admin_factor_store.h"
#include "store/admin_store.h"
#include "store/database.h"
#include "store/startup.h"
#include "store/store_errors.h"
#include "util/cleanup.h"
#include "util/crypto.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelto {
namespace {

constexpr int kUsernameLength = 12;
constexpr int kPasswordLength = 24;

// Gives every failure in runResetAdmin the same single-statement exit: the message and a line feed
// on standard output, then status 1.
int PrintResetFailure(const Error& err) {
  fmt::print("{}\n", err.message());
  std::fflush(stdout);
  return 1;
}

// Runs the credential write, the removal of the second factor and the audit
// row in one transaction: the row names the account as it was (empty for a
// new one) and never the new credentials. `second_factor_removed` tells
// whether an active second factor went.
Result<int64_t> withResetAudit(service::AuditTarget target, bool& second_factor_removed,
                               const std::function<Result<int64_t>()>& write) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return kSqliteNotInitialized;
  return db->WithWriteTx([&](Connection&) -> Result<int64_t> {
    int64_t id = TRY(write());
    // Whoever lost the password may have lost the app too. The row left
    // behind has the console ask the administrator to enrol again.
    second_factor_removed = TRY(RemoveAdminSecondFactor(id, /*leave_notice=*/true, NowUnixMillis()));
    // A new account arrives with an empty target, so the target is built from the id just
    // inserted, with an empty name because no account existed before.
    if (target.id.empty()) target = {.type = "admin", .id = std::to_string(id), .name = ""};
    // The summary only says what changed and never holds the new values, so the audit row cannot
    // leak the credentials.
    nlohmann::ordered_json summary = {{"username", "changed"}, {"password", "changed"}};
    if (second_factor_removed) summary["secondFactor"] = "removed";
    TRY(service::RecordAudit(
        {.action = service::kAuditResetAdmin,
         .target = target,
         .summary = std::move(summary),
         .actor = service::AuditActor{.admin = "", .client_ip = std::string(service::kAuditCommandLine)}}));
    return id;
  });
}

}  // namespace

Status resetAdminCredentials(const AdminLookup& lookup, std::string_view username,
                             std::string_view password, int64_t now_ms,
                             bool* second_factor_removed) {
  bool removed = false;
  // The out flag is written only on the success paths; on any failure the caller's bool keeps
  // whatever it held.
  auto succeeded = [&] {
    if (second_factor_removed != nullptr) *second_factor_removed = removed;
    return Ok();
  };
  // Hashing comes before the lookup, so a hashing failure returns before anything is read or
  // written.
  Result<std::string> hash = HashPassword(password);
  if (!hash.has_value()) {
    return Fail(hash.error().With("не удалось захешировать пароль восстановления"));
  }

  Result<AdminUser> admin = lookup();
  if (!admin.has_value()) {
    // Only kAdminNotFound leads to an insert. Any other read error stops here, so a database that
    // fails to answer can never end up with a second administrator.
    if (!admin.error().Is(kAdminNotFound)) {
      return Fail(admin.error().With(
          "не удалось прочитать учётную запись администратора: база данных не ответила. "
          "Сброс не выполнен: создавать вторую учётную запись при недоступной базе нельзя"));
    }
    // The new account is enabled, must change its password at first login, has never logged in and
    // starts at token version 1.
    AdminUser created;
    created.Username = std::string(username);
    created.PasswordHash = *hash;
    created.Status = 1;
    created.ForcePasswordChange = 1;
    created.LastLoginAt = 0;
    created.PasswordChangedAt = now_ms;
    created.TokenVersion = 1;
    Result<int64_t> saved = withResetAudit({}, removed, [&]() -> Result<int64_t> { return SaveAdminUser(created); });
    if (!saved.has_value()) {
      return Fail(saved.error().With("не удалось создать учётную запись администратора"));
    }
    return succeeded();
  }

  // An administrator read back without an id has no row to update, so this fails as kSystemError
  // before any transaction starts.
  if (!admin->Id.has_value()) {
    return Fail(Error(kSystemError).With("не удалось обновить учётную запись администратора"));
  }
  AdminCredentialChange change{
      .password_hash = *hash,
      .force_password_change = 1,
      .password_changed_at = now_ms,
      .username = std::string(username),
      .status = 1,
  };
  Result<int64_t> updated = withResetAudit(
      service::AuditTarget{.type = "admin",
                           .id = std::to_string(*admin->Id),
                           .name = admin->Username.value_or("")},
      removed, [&]() -> Result<int64_t> {
        // ReplaceAdminCredentials yields no id, so the lambda returns the id it already knows.
        // withResetAudit needs that id to remove the second factor.
        TRY(ReplaceAdminCredentials(*admin->Id, change));
        return *admin->Id;
      });
  if (!updated.has_value()) {
    return Fail(updated.error().With("не удалось обновить учётную запись администратора"));
  }
  return succeeded();
}

int runResetAdmin() {
  Result<std::string> username = RandomString(kUsernameLength);
  if (!username.has_value()) return PrintResetFailure(username.error());
  Result<std::string> password = RandomString(kPasswordLength);
  if (!password.has_value()) return PrintResetFailure(password.error());

  // Released on every path; on success the close is the last step and its
  // failure is reported like any other.
  Cleanup close_on_failure([] { (void)CloseSqliteDB(); });

  // Opening failures return here, and the Cleanup still runs the close.
  if (Status opened = InitSqlAt(DbPath()); !opened.has_value()) {
    return PrintResetFailure(opened.error());
  }
  bool second_factor_removed = false;
  Status reset = resetAdminCredentials([] { return GetFirstAdminUser(); }, *username,
                                       *password, NowUnixMillis(), &second_factor_removed);
  if (!reset.has_value()) return PrintResetFailure(reset.error());

  // Cancelling the Cleanup makes the close below run exactly once and report its own error. If
  // that close fails after a successful reset, the new credentials are never printed.
  close_on_failure.Cancel();
  if (Status closed = CloseSqliteDB(); !closed.has_value()) {
    return PrintResetFailure(closed.error());
  }

  fmt::print("KELTO admin Login Username: {}\nKELTO admin Login Password: {}\n", *username,
             *password);
  if (second_factor_removed) {
    fmt::print("KELTO admin second factor removed: enrol again from the console\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace kelto
