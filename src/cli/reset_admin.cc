#include "cli/reset_admin.h"

#include <iostream>

namespace kelto {

// FIXME: the reset itself arrives with the administrator accounts; until then
// the command says so and fails rather than pretending to have reset anything.
int runResetAdmin() {
  std::cout << "reset-admin: administrator accounts are not available in this build" << std::endl;
  return 1;
}

}  // namespace kelto
