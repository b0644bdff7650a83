/*
 * Builds the kelto-admin command line with CLI11 and runs exactly one action: the version,
 * reset-admin or doctor subcommand, or else the root action, which prints the version for -v or
 * verifies the port and runs the server. The shared request validator is built before any parsing.
 */
#include "cli/command.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "api/validator.h"
#include "cli/doctor.h"
#include "cli/reset_admin.h"
#include "cli/server_main.h"
#include "util/paths.h"

namespace kelto {
namespace {

void PrintVersion() { std::cout << "KELTO admin version " << kVersion << std::endl; }

// The error goes to standard output; the 1 becomes the process's exit status.
int PrintFailure(const Error& err) {
  std::cout << err.message() << std::endl;
  return 1;
}

// The root action.
int run(bool show_version, const std::string& port) {
  if (show_version) {
    PrintVersion();
    return 0;
  }
  // The port is verified before the server starts, so a bad port never reaches runServer.
  if (Status verified = VerifyPort(port); !verified.has_value()) {
    return PrintFailure(verified.error());
  }
  if (Status served = runServer(port); !served.has_value()) return PrintFailure(served.error());
  return 0;
}

int runVersion() {
  PrintVersion();
  return 0;
}

}  // namespace

int Execute(int argc, char** argv) {
  // The request validator and its custom rules are set up once at process
  // start; a rule that fails to register stops the process here.
  (void)api::processValidator();

  CLI::App app{"KELTO admin panel for Hysteria2.", "kelto-admin"};
  app.footer("KELTO admin panel for Hysteria2");
  bool show_version = false;
  std::string port;
  app.add_flag("-v,--version", show_version, "Show version");
  app.add_option("-p,--port", port, "The port of the web server");

  CLI::App* version = app.add_subcommand("version", "Show version");
  version->footer("Show version.");
  CLI::App* reset = app.add_subcommand("reset-admin", "Reset admin username and password");
  reset->footer("Reset admin username and password.");
  reset->allow_extras();  // the command takes no arguments and ignores any given
  CLI::App* doctor = app.add_subcommand("doctor", "Check the set-up without changing anything");
  doctor->footer(
      "Check the environment, the folders, the database, Hysteria2's configuration, its Traffic "
      "Stats API and its service; exit 1 when a check fails.");
  std::string doctor_port;
  // doctor has its own -p, separate from the root command's.
  doctor->add_option("-p,--port", doctor_port, "The panel's port (default: KELTO_UI_PORT)");
  // Zero or one subcommand is accepted; with none the root action runs.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error and returns its code; zero, as for help, is kept
    // and any other code becomes 1.
    return app.exit(e) == 0 ? 0 : 1;
  }

  // Subcommands are looked at before the root action, so the root's -v and -p are ignored once a
  // subcommand was parsed.
  if (version->parsed()) return runVersion();
  if (reset->parsed()) return runResetAdmin();
  if (doctor->parsed()) return runDoctor(doctor_port);
  return run(show_version, port);
}

}  // namespace kelto
