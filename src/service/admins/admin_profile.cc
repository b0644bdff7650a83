/*
 * Reads and changes the signed-in administrator's own account. GetAdminInfo refuses a null
 * identity, reads the row by id and refuses a disabled one, then joins the token's id, name and
 * roles with the row's flag. ChangeAdminPassword runs that first and verifies the old password
 * against the row's hash. It then replaces the credentials and records an audit entry in one write
 * transaction.
 */
#include "service/admins/admin_profile.h"

#include <memory>

#include "service/admins/admin_auth.h"
#include "service/audit/audit.h"
#include "store/admin_store.h"
#include "store/database.h"
#include "store/store_errors.h"
#include "util/crypto.h"

namespace kelto {

Result<AdminInfo> GetAdminInfo(const AccountBo* identity) {
  if (identity == nullptr) return kUnauthorized;
  AdminUser admin = TRY(GetAdminUserById(identity->Id));
  // A row without a status counts as active; only 0 disables.
  if (admin.Status.value_or(1) == 0) return kAccountDisabled;
  return AdminInfo{
      .id = identity->Id,
      .username = identity->Username,
      .roles = identity->Roles,
      .force_password_change = admin.ForcePasswordChange.value_or(0) != 0,
  };
}

Status ChangeAdminPassword(const AccountBo* identity, std::string_view old_password,
                           std::string_view new_password) {
  AdminInfo info = TRY(GetAdminInfo(identity));
  AdminUser admin = TRY(GetAdminUserById(info.id));
  std::string stored_hash = admin.PasswordHash.value_or("");
  if (stored_hash.empty()) return Fail(kSystemError);
  if (!VerifyPassword(old_password, stored_hash)) return Fail(kWrongPassword);
  // The new hash is computed before the transaction opens, so the write transaction does not wait
  // on the slow hashing.
  std::string new_hash = TRY(HashPassword(new_password));

  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Fail(kSqliteNotInitialized);
  return db->WithWriteTx([&](Connection&) -> Status {
    TRY(ReplaceAdminCredentials(info.id, AdminCredentialChange{
                                             .password_hash = std::move(new_hash),
                                             .force_password_change = 0,
                                             .password_changed_at = AuthNowMillis(),
                                             .username = std::nullopt,
                                             .status = std::nullopt,
                                         }));
    return service::RecordAudit(
        {.action = service::kAuditPasswordChange,
         .target = {.type = "admin", .id = std::to_string(info.id), .name = info.username},
         .summary = {{"password", "changed"}}});
  });
}

}  // namespace kelto
