#include "store/bootstrap.h"

namespace kelto {

// PLACEHOLDER: creating the administrator from KELTO_ADMIN_USER and
// KELTO_ADMIN_INITIAL_PASSWORD needs the administrator record operations,
// which do not exist yet. Until then start-up skips this step.
Status ensureSecureBootstrapAdmin() { return Ok(); }

// PLACEHOLDER: creating the installer peer from KELTO_ADMIN_CON_PASS needs
// the peer record operations and the peer secret helpers, which do not exist
// yet. Until then start-up skips this step.
Status ensureSecureBootstrapPeer() { return Ok(); }

}  // namespace kelto
