#include <unistd.h>

#include <cstdio>

#include "cli/command.h"
#include "cli/server_main.h"
#include "util/log.h"

int main(int argc, char** argv) {
  int status = kelto::Execute(argc, argv);
  kelto::ShutdownLog();
  if (kelto::HasAbandonedRequests()) {
    // Handlers still run on the server's threads; destructors of what they
    // use must not run under them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  return status;
}
