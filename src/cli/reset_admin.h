// File: cli/reset_admin.h
//
// `kelto-admin reset-admin`: gives the administrator a new username and
// password and prints them, working on the same database as a running server.
#pragma once

namespace kelto {

// Returns the exit status.
int runResetAdmin();

}  // namespace kelto
