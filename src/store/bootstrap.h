// File: store/bootstrap.h
//
// Start-up steps that make sure the records the installer relies on exist:
// the first administrator and the installer peer. Both run on the start-up
// thread, after the migrations and before the token-signing secret.
//
// Not thread-safe; start-up only.
#pragma once

#include "util/error.h"

namespace kelto {

// Makes sure the bootstrap administrator exists.
Status ensureSecureBootstrapAdmin();

// Makes sure the installer peer has been created once.
Status ensureSecureBootstrapPeer();

}  // namespace kelto
