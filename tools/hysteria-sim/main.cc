// hysteria-sim: the Hysteria2 stand-in as a program.
//
//   hysteria-sim version
//   hysteria-sim serve [--config PATH] [--listen HOST:PORT] [--secret S]
//                      [--auth-url URL] [--kick-mode all|one]
//                      [--online-delay-ms N] [--tick-ms N]
//                      [--demo (--demo-secret S)... [--demo-secret-file PATH]
//                       [--demo-clients N]]
//   hysteria-sim       (serve, with --config from KELTO_HYSTERIA_CONFIG if set)
//
// Serves the Traffic Stats API and the control API under /_sim/ until
// SIGINT or SIGTERM, then exits 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "auth_client.h"
#include "sim.h"
#include "util/open_files.h"
#include "util/strings.h"

namespace {

using kelto::sim::Options;

// Each optional member stays empty unless its flag is given, so Serve overrides only those
// settings and the config file or Options defaults supply the rest.
struct ServeFlags {
  std::string config;
  std::optional<std::string> listen;
  std::optional<std::string> secret;
  std::optional<std::string> auth_url;
  std::optional<std::string> kick_mode;
  std::optional<int64_t> online_delay_ms;
  std::optional<int64_t> tick_ms;
  bool demo = false;
  std::vector<std::string> demo_secrets;
  std::string demo_secret_file;
  int demo_clients = 2;
};

// Prints the message to stderr and returns 1, which Serve passes on as the exit status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "hysteria-sim: %s\n", message.c_str());
  return 1;
}

// One secret a line; blank lines and lines starting with '#' are skipped.
bool ReadSecretFile(const std::string& path, std::vector<std::string>* secrets) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // The secrets are appended after any already given by --demo-secret, so both sources add up.
  while (std::getline(in, line)) {
    std::string secret = kelto::TrimSpace(line);
    if (secret.empty() || secret.front() == '#') continue;
    secrets->push_back(secret);
  }
  // getline stops by setting failbit and eofbit at end of file, which is normal; only badbit, an
  // I/O error, makes the read fail.
  return !in.bad();
}

int Serve(ServeFlags flags) {
  // The control API under /_sim/ is always on in this program.
  Options options;
  options.control_api = true;
  // The config file is read first so that each flag given afterwards overrides the value it set;
  // for example, --secret wins over trafficStats/secret.
  if (!flags.config.empty()) {
    kelto::Status read = kelto::sim::ReadConfigFile(flags.config, &options);
    if (!read) return Fail(read.error().message());
  }
  if (flags.listen) {
    kelto::Status parsed =
        kelto::sim::ParseListen(*flags.listen, &options.listen_host, &options.stats_port);
    if (!parsed) return Fail(parsed.error().message());
  }
  if (flags.secret) options.secret = *flags.secret;
  if (flags.auth_url) options.auth_url = *flags.auth_url;
  if (flags.kick_mode) {
    std::optional<kelto::sim::KickMode> mode = kelto::sim::ParseKickMode(*flags.kick_mode);
    if (!mode) return Fail("--kick-mode: want all or one");
    options.kick_mode = *mode;
  }
  if (flags.online_delay_ms) options.online_delay = std::chrono::milliseconds(*flags.online_delay_ms);
  if (flags.tick_ms) options.tick = std::chrono::milliseconds(*flags.tick_ms);
  if (!flags.demo_secret_file.empty() &&
      !ReadSecretFile(flags.demo_secret_file, &flags.demo_secrets)) {
    return Fail("cannot read " + flags.demo_secret_file);
  }
  // This check comes after the file is read, so --demo with only a secret file passes; a file
  // holding only blank or '#' lines still fails here.
  if (flags.demo && flags.demo_secrets.empty()) {
    return Fail("--demo needs --demo-secret or --demo-secret-file");
  }

  // Signals are taken by sigwait below, so every thread started from here
  // on has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A storm of simulated clients holds one socket per attempt in progress.
  kelto::RaiseOpenFileLimit();

  // The Sim is built only after the mask is set, so its server, ticker and auth-client threads
  // inherit the blocked signals.
  kelto::sim::Sim sim(options);
  kelto::Status started = sim.Start();
  if (!started) return Fail(started.error().message());
  // The port comes from sim.stats_port(), not options, because a configured port of 0 binds any
  // free port and only the Sim knows which one.
  std::printf("Hysteria2 stand-in %s: Traffic Stats API on %s:%d\n", options.version.c_str(),
              options.listen_host.c_str(), sim.stats_port());
  std::fflush(stdout);
  // The demo starts only once the server is listening; a second StartDemo would be ignored.
  if (flags.demo) sim.StartDemo(flags.demo_secrets, flags.demo_clients);

  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives; which one does not matter, and the exit status is 0
  // either way.
  sigwait(&stop_signals, &received);
  sim.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Hysteria2 stand-in: the Traffic Stats API and simulated clients"};
  // At most one subcommand; none at all is allowed and means serve.
  app.require_subcommand(0, 1);
  CLI::App* version = app.add_subcommand("version", "Print the version");
  CLI::App* serve = app.add_subcommand("serve", "Serve until SIGINT or SIGTERM");
  ServeFlags flags;
  serve->add_option("--config", flags.config, "Hysteria2 YAML configuration to read");
  serve->add_option("--listen", flags.listen, "Traffic Stats API address, HOST:PORT");
  serve->add_option("--secret", flags.secret, "Traffic Stats API secret");
  serve->add_option("--auth-url", flags.auth_url, "The panel's auth URL");
  serve->add_option("--kick-mode", flags.kick_mode, "all or one")
      ->check(CLI::IsMember({"all", "one"}));
  serve->add_option("--online-delay-ms", flags.online_delay_ms,
                    "Delay from admission to being counted online")
      ->check(CLI::NonNegativeNumber);
  serve->add_option("--tick-ms", flags.tick_ms, "Tick of one-at-a-time kicks and the demo")
      ->check(CLI::PositiveNumber);
  CLI::Option* demo = serve->add_flag("--demo", flags.demo, "Play simulated clients");
  // needs(demo) makes the parser reject the demo options when --demo is absent.
  serve->add_option("--demo-secret", flags.demo_secrets, "Secret of a simulated client")
      ->needs(demo);
  serve->add_option("--demo-secret-file", flags.demo_secret_file,
                    "File of secrets for simulated clients, one a line")
      ->needs(demo);
  serve->add_option("--demo-clients", flags.demo_clients, "Simulated clients per secret")
      ->check(CLI::Range(1, 1000))
      ->needs(demo);
  CLI11_PARSE(app, argc, argv);

  if (version->parsed()) {
    // The version printed is the default held in Options.
    std::printf("Hysteria2 stand-in\nVersion:\t%s\n", Options{}.version.c_str());
    return 0;
  }
  // With no subcommand every serve flag keeps its default, and only then is KELTO_HYSTERIA_CONFIG
  // read; an explicit serve ignores it even without --config.
  if (!serve->parsed()) {
    if (const char* config = std::getenv("KELTO_HYSTERIA_CONFIG"); config != nullptr) {
      flags.config = config;
    }
  }
  return Serve(std::move(flags));
}
