/*
 * Opens the database at path, migrates it, then makes sure the bootstrap accounts and generated
 * secrets exist, stopping at the first failing step.
 */
#include "store/startup.h"

#include "store/bootstrap.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"

namespace kelto {

Status InitSqlAt(const std::string& path) {
  TRY(InitSqliteDBAt(path));
  TRY(runMigrations());
  TRY(ensureSecureBootstrapAdmin());
  TRY(ensureSecureBootstrapPeer());
  TRY(getOrCreateJwtSecret());
  TRY(ensureTrafficStatsSecret());
  return Ok();
}

}  // namespace kelto
