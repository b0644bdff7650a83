// File: cli/reset_admin.h
//
// `kelto-admin reset-admin`: gives the first administrator (lowest id) a new
// random username and password, enables it, forces a password change at the
// next login, ends all of its tokens and prints the new credentials. Works on
// the same database file as a running server.
//
// Not thread-safe; runs as the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "model/entities.h"
#include "util/error.h"

namespace kelto {

// Runs the command: draws the credentials, runs the storage start-up on
// DbPath (without creating directories or opening the log file; what the
// storage layer logs goes to standard error), resets, closes the database and
// prints
//   KELTO admin Login Username: <12 characters>
//   KELTO admin Login Password: <24 characters>
// and, when the reset removed an active second factor,
//   KELTO admin second factor removed: enrol again from the console
// Any failure prints its text and a line feed on standard output instead.
// Returns the exit status (0 or 1).
int runResetAdmin();

// Returns the administrator to reset, kAdminNotFound when there is none, or
// another error when it cannot be read.
using AdminLookup = std::function<Result<AdminUser>()>;

// Gives the administrator that `lookup` returns the new username and
// password (hashed), status 1, force_password_change 1, password_changed_at
// `now_ms` and a raised token version, in one update. With no administrator
// at all (kAdminNotFound) it inserts one with those values and token version
// 1. The administrator's second factor and recovery codes go in the same
// transaction (the console then asks to enrol again); `second_factor_removed`,
// when given, tells whether an active one went. Errors, each wrapping its cause as "<text>: <cause>":
//   "не удалось захешировать пароль восстановления"
//   "не удалось создать учётную запись администратора"
//   "не удалось прочитать учётную запись администратора: база данных не
//    ответила. Сброс не выполнен: создавать вторую учётную запись при
//    недоступной базе нельзя" (nothing is written)
//   "не удалось обновить учётную запись администратора"
Status resetAdminCredentials(const AdminLookup& lookup, std::string_view username,
                             std::string_view password, int64_t now_ms,
                             bool* second_factor_removed = nullptr);

}  // namespace kelto
