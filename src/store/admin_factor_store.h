// File: store/admin_factor_store.h
//
// Record operations on an administrator's second factor: admin_second_factor
// (one row per administrator: the sealed one-time-code key, its state and the
// last step a code was accepted for) and admin_recovery_code (hashes of the
// one-time recovery codes). The service (service/admins/second_factor.h)
// seals keys and hashes codes; nothing here sees a key or a code in the
// clear.
//
// Each change that must not happen twice (a step used, a recovery code
// spent, an enrolment confirmed) is one conditional statement, so two
// requests racing for it cannot both win. Storage failures are logged and
// returned as kSystemError.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto {

// admin_second_factor.state
inline constexpr std::string_view kFactorPending = "pending";  // enrolment begun, not confirmed
inline constexpr std::string_view kFactorActive = "active";    // asked for at every sign-in
// Removed by a credential reset: no key, kept only so that the console can
// ask the administrator to enrol again.
inline constexpr std::string_view kFactorRemoved = "removed";

struct AdminSecondFactor {
  int64_t admin_id = 0;
  std::string state;
  std::string key_ciphertext;  // empty once removed
  int64_t last_step = -1;      // the newest step a code was accepted for
};

struct StoredRecoveryCode {
  int64_t id = 0;
  std::string hash;
};

// The administrator's row, or nullopt when there is none.
Result<std::optional<AdminSecondFactor>> GetAdminSecondFactor(int64_t admin_id);

// Begins (or begins again, with a new key) an enrolment: the row becomes
// pending with this key. False, with nothing written, when the factor is
// already active.
Result<bool> BeginAdminSecondFactor(int64_t admin_id, std::string_view key_ciphertext,
                                    int64_t now_ms);

// Confirms a pending enrolment: the row becomes active with `step` as its
// last used step, and `recovery_hashes` replace every recovery code. False,
// with nothing written, when no enrolment is pending.
Result<bool> ActivateAdminSecondFactor(int64_t admin_id, int64_t step,
                                       const std::vector<std::string>& recovery_hashes,
                                       int64_t now_ms);

// Records `step` as used when the factor is active and `step` is newer than
// every step used before. False when it is not (a replayed code).
Result<bool> ClaimAdminFactorStep(int64_t admin_id, int64_t step);

// The recovery codes not spent yet, and how many there are.
Result<std::vector<StoredRecoveryCode>> ListUnusedRecoveryCodes(int64_t admin_id);
Result<int64_t> CountUnusedRecoveryCodes(int64_t admin_id);

// Spends one recovery code. False when it was spent already.
Result<bool> SpendRecoveryCode(int64_t code_id, int64_t now_ms);

// Removes the factor and its recovery codes. With `leave_notice`, an active
// factor leaves a row in state kFactorRemoved behind. True when an active
// factor was removed.
Result<bool> RemoveAdminSecondFactor(int64_t admin_id, bool leave_notice, int64_t now_ms);

// Drops the kFactorRemoved row, if there is one.
Status DismissAdminFactorNotice(int64_t admin_id);

}  // namespace kelto
