/*
 * Runs a fixed list of read-only checks of the panel's set-up and prints each as a ✓ or ✗ line
 * with a fix, returning 1 when any failed. runDoctor calls the checks in order and passes what one
 * finds to later ones: CheckPanelAddress fills the panel address that CheckAuthUrl uses,
 * CheckDatabase leaves a DatabaseState that CheckMachineToken and CheckFirstStartCredentials read,
 * the machine token feeds the auth URL and Traffic Stats checks, and the Hysteria2 configuration
 * is read once for three checks. A check that lacks an earlier result reports NotChecked, which
 * counts as failed. The database is opened read-only.
 */
#include "cli/doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/server_main.h"
#include "hysteria/server_config.h"
#include "hysteria/traffic_stats.h"
#include "service/accounting/metrics.h"
#include "service/peers/share_link.h"
#include "store/admin_store.h"
#include "store/bootstrap.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "util/cleanup.h"
#include "util/credential.h"
#include "util/crypto.h"
#include "util/exec.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/url.h"

namespace kelto {
namespace {

// Only named in fix texts; the checks themselves read the process environment.
constexpr std::string_view kEnvFile = "/etc/kelto/kelto.env";
// The path Hysteria2's auth.http.url must carry; CheckAuthUrl compares it exactly and shows a
// URL's path only when it matches.
constexpr std::string_view kMachinePath = "/internal/hysteria/auth";
// A listener on the loopback interface answers a connection at once or
// refuses it; a second is plenty.
constexpr std::chrono::milliseconds kConnectTimeLimit{1000};

// One printed result; Checklist prints fix only when passed is false.
struct Check {
  bool passed = false;
  std::string line;  // what was found
  std::string fix;   // what to do about it, for a failed check
};

Check Passed(std::string line) { return Check{true, std::move(line), ""}; }

Check Failed(std::string line, std::string fix) {
  return Check{false, std::move(line), std::move(fix)};
}

// A check that needs what an earlier, failed check was to provide.
Check NotChecked(std::string_view label, std::string_view missing) {
  // A NotChecked line is a failed check, so a missing earlier result still makes doctor exit 1.
  return Failed(fmt::format("{}: not checked, {}", label, missing),
                "fix the failed line above first, then run doctor again");
}

// The name of the user the checks run as (the effective one).
std::string RunningUser() {
  // The effective uid is named, the same ids that Allowed tests with AT_EACCESS.
  const uid_t uid = ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The buffer is a fixed 16 KiB; when the lookup fails for any reason or finds no entry, the uid
  // number is shown instead.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return fmt::format("uid {}", uid);
}

// Whether the running user (effective ids) may use `path` as `mode` asks.
bool Allowed(const std::string& path, int mode) {
  // AT_EACCESS tests with the effective ids rather than the real ones, so the answer matches the
  // user RunningUser names.
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Control characters of a value read from a file or the environment would
// garble the terminal; each becomes '?'.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Only ASCII control bytes are replaced; bytes 0x80 and above pass through, so UTF-8 text
    // keeps its characters.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Environment.

struct PanelAddress {
  std::string host;
  int port = 0;
};

Check CheckPanelAddress(const std::string& port_option, std::optional<PanelAddress>* panel) {
  // A -p given to doctor takes precedence over KELTO_UI_PORT.
  const bool from_option = !port_option.empty();
  const std::string port_text = from_option ? port_option : GetEnv("KELTO_UI_PORT");
  const std::string port_fix =
      fmt::format("set KELTO_UI_PORT in {} to the panel's port (1-65535); the unit passes it as -p",
                  kEnvFile);
  // A blank value gets its own message before resolveUiPort sees it.
  if (TrimSpace(port_text).empty()) {
    return Failed("panel address: KELTO_UI_PORT is not set", port_fix);
  }
  Result<int> port = resolveUiPort(port_text);
  if (!port.has_value()) {
    return Failed(fmt::format("panel address: {}: {}", from_option ? "-p" : "KELTO_UI_PORT",
                              port.error().message()),
                  port_fix);
  }
  // Once the port is valid the bind host is resolved; a failure here also leaves panel unset.
  Result<std::string> host = resolveUiBindHost();
  if (!host.has_value()) {
    return Failed(fmt::format("panel address: {}", host.error().message()),
                  fmt::format("set KELTO_UI_BIND_HOST in {} to an IPv4 address (127.0.0.1 behind a "
                              "reverse proxy), or leave it empty for 127.0.0.1",
                              kEnvFile));
  }
  *panel = PanelAddress{*host, *port};
  // panel is set only on full success; on any failure it stays nullopt, which CheckAuthUrl reports
  // as not checked.
  return Passed(fmt::format("panel address: {}:{}", *host, *port));
}

Check CheckHysteriaProgram() {
  const std::string& bin = HysteriaBinPath();
  if (!Exists(bin)) {
    return Failed(fmt::format("Hysteria2 program {}: not found, and the server does not start "
                              "without it",
                              Printable(bin)),
                  "install Hysteria2 there, or point KELTO_HYSTERIA_BIN at the program");
  }
  return Passed(fmt::format("Hysteria2 program {}: present", Printable(bin)));
}

Check CheckTrustedProxies() {
  // The setting is parsed first; only a value that parses reaches the descriptions below.
  Result<http::TrustedProxies> proxies = resolveTrustedProxies();
  if (!proxies.has_value()) {
    return Failed(fmt::format("trusted proxies: {}", Printable(proxies.error().message())),
                  fmt::format("write KELTO_TRUSTED_PROXIES in {} as addresses or CIDR ranges "
                              "separated by commas (127.0.0.0/8,::1), without host names",
                              kEnvFile));
  }
  // std::getenv tells an unset variable (null) apart from one set to blank, and the two get
  // different lines.
  const char* setting = std::getenv("KELTO_TRUSTED_PROXIES");
  if (setting == nullptr) {
    return Passed("trusted proxies: KELTO_TRUSTED_PROXIES unset, a proxy on this host "
                  "(127.0.0.0/8, ::1) is trusted");
  }
  if (TrimSpace(setting).empty()) return Passed("trusted proxies: none (KELTO_TRUSTED_PROXIES empty)");
  return Passed(fmt::format("trusted proxies: {}", Printable(TrimSpace(setting))));
}

Check CheckShareEndpoint() {
  Result<PublicEndpoint> endpoint = resolvePublicEndpoint();
  if (!endpoint.has_value()) {
    return Failed(fmt::format("share links: {}", endpoint.error().message()),
                  fmt::format("set KELTO_PUBLIC_HOST and KELTO_PUBLIC_PORT in {} to the host name "
                              "(or address) and port clients connect to",
                              kEnvFile));
  }
  return Passed(fmt::format("share links: host {}, port {}", Printable(endpoint->host),
                            endpoint->port));
}

// ---------------------------------------------------------------------------
// Folders.

// The closest of `path` and its parents that exists.
std::string NearestExisting(const std::string& path) {
  // Walks up with parent_path until something exists. At the root parent_path returns the same
  // path and the loop stops; a relative path that runs out becomes empty, and "." stands for it.
  // For /srv/kelto/data where only /srv exists, the result is /srv.
  std::filesystem::path at(path);
  while (!at.empty() && !Exists(at.string())) {
    std::filesystem::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  return at.empty() ? std::string(".") : at.string();
}

// `dir` must be a folder the user may create files in, and each of `files`
// that exists must be writable.
Check CheckFolder(std::string_view label, std::string_view variable, const std::string& dir,
                  const std::vector<std::string>& files, const std::string& user) {
  const std::string head = fmt::format("{} {}", label, Printable(dir));
  const std::string chown_fix = fmt::format(
      "give {} to the service's user (chown -R <user> {}), or run doctor as that user",
      Printable(dir), Printable(dir));
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (::stat(dir.c_str(), &info) != 0) {
    // errno is read right after stat; any error but ENOENT, such as EACCES on a parent folder, is
    // reported as it is.
    if (errno != ENOENT) {
      return Failed(fmt::format("{}: {}", head, std::strerror(errno)),
                    fmt::format("point {} at a folder {} can reach", variable, user));
    }
    const std::string parent = NearestExisting(dir);
    struct stat parent_info {};
    // A missing folder passes when its nearest existing ancestor is a folder the user may write to
    // and search, which creating the missing levels inside it needs.
    if (::stat(parent.c_str(), &parent_info) == 0 && S_ISDIR(parent_info.st_mode) &&
        Allowed(parent, W_OK | X_OK)) {
      return Passed(fmt::format("{}: does not exist yet; the server creates it at start", head));
    }
    return Failed(fmt::format("{}: does not exist, and {} cannot create it in {}", head, user,
                              Printable(parent)),
                  fmt::format("create it for the service's user (install -d -m 0700 -o <user> {})",
                              Printable(dir)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return Failed(fmt::format("{}: not a folder", head),
                  fmt::format("point {} at a folder, or move the file away", variable));
  }
  // Creating files in a folder needs both write and search permission on it.
  if (!Allowed(dir, W_OK | X_OK)) {
    return Failed(fmt::format("{}: not writable by {}", head, user), chown_fix);
  }
  for (const std::string& file : files) {
    // Files that do not exist yet are not checked; the folder's write permission covers creating
    // them.
    if (Exists(file) && !Allowed(file, W_OK)) {
      return Failed(fmt::format("{}: {} is not writable by {}", head, Printable(file), user),
                    chown_fix);
    }
  }
  return Passed(fmt::format("{}: writable by {}", head, user));
}

// ---------------------------------------------------------------------------
// Database.

struct DatabaseState {
  // True only when the database file does not exist; CheckFirstStartCredentials then assumes both
  // accounts are still to be created.
  bool missing = false;
  // Connection needs a write lock to point at; nothing here writes.
  Mutex write_mu;
  // Open, readable and intact; null otherwise. Declared after write_mu, so
  // it closes first.
  std::unique_ptr<Connection> conn;
};

// The SQLite URI that reads `path` without changing anything. A server that
// has the database open keeps its -wal and -shm files: a read-only
// connection then shares them. Without them SQLite would create both, owned
// by whoever runs doctor (root, often, which would lock the service out of
// its own database): the file is then read as immutable, which no one is
// writing to. (A -wal that a crash left without its -shm is not read then;
// the server replays it at its next start.)
std::string ReadOnlyUri(const std::string& path) {
  // Both companions must exist; a -wal without its -shm selects immutable=1.
  const bool in_use = Exists(path + "-wal") && Exists(path + "-shm");
  return fmt::format("file:{}?{}", UrlEscape(path, UrlPart::kPath),
                     in_use ? "mode=ro" : "immutable=1");
}

Check CheckDatabase(const std::string& path, DatabaseState* state) {
  const std::string head = fmt::format("database {}", Printable(path));
  const std::string restore_fix =
      "stop kelto-admin and put back a copy from before the damage "
      "(sqlite3 <database> \".backup <file>\" makes one), or a new database and the peer export";
  // A missing file fails here, but the missing flag lets later checks treat it as a database not
  // yet created rather than an unreadable one.
  if (!Exists(path)) {
    state->missing = true;
    return Failed(fmt::format("{}: does not exist", head),
                  "start kelto-admin once (systemctl start kelto-admin): it creates and migrates "
                  "the database");
  }
  Result<std::unique_ptr<Connection>> opened =
      Connection::OpenReadOnly(ReadOnlyUri(path), &state->write_mu);
  if (!opened.has_value()) {
    return Failed(fmt::format("{}: cannot be opened: {}", head, opened.error().message()),
                  restore_fix);
  }
  Connection& conn = **opened;

  Result<std::vector<std::string>> checked = IntegrityCheckOn(conn);
  if (!checked.has_value()) {
    return Failed(fmt::format("{}: cannot be read: {}", head, checked.error().message()),
                  restore_fix);
  }
  const std::vector<std::string>& problems = *checked;
  // Only a single row reading "ok" passes. No rows shows as "no answer"; three problem rows show
  // the first and "(and 2 more)".
  if (problems.size() != 1 || problems.front() != "ok") {
    std::string first = problems.empty() ? std::string("no answer") : problems.front();
    std::string more = problems.size() > 1 ? fmt::format(" (and {} more)", problems.size() - 1) : "";
    return Failed(fmt::format("{}: integrity check failed: {}{}", head, Printable(first), more),
                  restore_fix);
  }

  Result<std::set<std::string>> listed = AppliedMigrationIdsOn(conn);
  if (!listed.has_value()) {
    return Failed(
        fmt::format("{}: its migrations cannot be read: {}", head, listed.error().message()),
        restore_fix);
  }
  const std::set<std::string>& applied = *listed;
  const std::vector<std::string_view> known = MigrationIds();
  std::vector<std::string> pending;
  // pending lists known migrations not yet applied, in MigrationIds order; unknown lists applied
  // ids this build does not know.
  for (std::string_view id : known) {
    if (!applied.contains(std::string(id))) pending.emplace_back(id);
  }
  std::vector<std::string> unknown;
  for (const std::string& id : applied) {
    if (std::find(known.begin(), known.end(), id) == known.end()) unknown.push_back(Printable(id));
  }
  // Readable and intact: later checks may read it, whatever its schema.
  state->conn = std::move(*opened);
  // The connection is kept before the migration verdicts, so a schema mismatch still lets the
  // token and credential checks read the database. Unknown migrations are reported ahead of
  // pending ones; with 5 known and 3 applied the line reads "2 of 5 migrations pending".
  if (!unknown.empty()) {
    return Failed(fmt::format("{}: migrations this kelto-admin ({}) does not know: {}", head,
                              kVersion, JoinStrings(unknown, ", ")),
                  "the database was written by a newer kelto-admin: install that version again");
  }
  if (!pending.empty()) {
    return Failed(fmt::format("{}: {} of {} migrations pending: {}", head, pending.size(),
                              known.size(), JoinStrings(pending, ", ")),
                  "restart kelto-admin (systemctl restart kelto-admin): it applies them at start");
  }
  return Passed(fmt::format("{}: opens, {} migrations current, integrity ok", head, known.size()));
}

// The token the panel expects from Hysteria2 and presents to its Traffic
// Stats API: the environment's, which start-up stores, else the stored one.
Check CheckMachineToken(const DatabaseState& db, std::string* token) {
  const std::string fix =
      fmt::format("set {} in {} to the value of trafficStats.secret in {}", kTrafficStatsSecretEnv,
                  kEnvFile, Printable(HysteriaConfigPath()));
  // The environment wins over the database; a blank value counts as unset in both places.
  std::string from_env = TrimSpace(GetEnv(kTrafficStatsSecretEnv));
  if (!from_env.empty()) {
    *token = std::move(from_env);
    return Passed(fmt::format("machine token: {} set", kTrafficStatsSecretEnv));
  }
  // Without an open connection, or when reading the stored value fails for any reason, the check
  // falls through to the failure below.
  if (db.conn != nullptr) {
    Result<Config> stored = GetConfigOn(*db.conn, kConfigTrafficStatsSecret);
    if (stored.has_value() && !TrimSpace(stored->Value.value_or("")).empty()) {
      *token = TrimSpace(*stored->Value);
      return Passed(fmt::format("machine token: {} unset, the panel uses the one in its database",
                                kTrafficStatsSecretEnv));
    }
  }
  return Failed(fmt::format("machine token: {} is not set", kTrafficStatsSecretEnv), fix);
}

// Whether the next start must create the administrator and the installer
// peer, and so needs their credentials from the environment.
struct FirstStartNeeds {
  // Both default to true, the state of a database that does not exist yet.
  bool admin = true;
  bool installer_peer = true;
};

Result<FirstStartNeeds> ReadFirstStartNeeds(Connection& conn) {
  FirstStartNeeds needs;
  // TRY hands a counting error back to the caller; an administrator is needed only when none
  // exists.
  needs.admin = TRY(CountAdminUsersOn(conn)) == 0;
  Result<Config> seeded = GetConfigOn(conn, kConfigBootstrapPeerSeeded);
  // A missing seeded flag is not an error and falls through to looking the installer peer up by
  // name; any other read error is returned.
  if (!seeded.has_value() && !seeded.error().Is(kConfigNotExist)) return seeded.error();
  // Only the exact trimmed value "true" marks the installer peer as done.
  if (seeded.has_value() && TrimSpace(seeded->Value.value_or("")) == "true") {
    needs.installer_peer = false;
    return needs;
  }
  Result<Peer> peer = GetPeerByNameOn(conn, kBootstrapPeerName);
  // kPeerNotFound means the peer still has to be created; any other error is returned.
  if (!peer.has_value() && !peer.error().Is(kPeerNotFound)) return peer.error();
  needs.installer_peer = !peer.has_value();
  return needs;
}

Check CheckFirstStartCredentials(const DatabaseState& db) {
  constexpr std::string_view kLabel = "first-start credentials";
  FirstStartNeeds needs;
  // For a missing database the defaults stand, so both credentials are required without reading
  // anything.
  if (!db.missing) {
    if (db.conn == nullptr) return NotChecked(kLabel, "the database could not be read");
    Result<FirstStartNeeds> read = ReadFirstStartNeeds(*db.conn);
    if (!read.has_value()) {
      return NotChecked(kLabel, fmt::format("the database could not be read: {}",
                                            read.error().message()));
    }
    needs = *read;
  }
  std::vector<std::string> problems;
  if (needs.admin) {
    const std::string password = GetEnv(kAdminInitialPasswordEnv);
    // The password is not trimmed: empty means not set, and any other value is checked with
    // IsValidAdminPassword, the same test the adminPassword rule applies.
    if (password.empty()) {
      problems.push_back(fmt::format("{} is not set and there is no administrator yet",
                                     kAdminInitialPasswordEnv));
    } else if (!IsValidAdminPassword(password)) {
      problems.push_back(fmt::format(
          "{} breaks the password rule ({} to {} characters, at most {} bytes, no control "
          "characters)",
          kAdminInitialPasswordEnv, kAdminPasswordMinLength, kAdminPasswordMaxLength,
          kAdminPasswordMaxBytes));
    }
  }
  // The installer peer's credential only has to be non-blank.
  if (needs.installer_peer && TrimSpace(GetEnv(kAdminConPassEnv)).empty()) {
    problems.push_back(
        fmt::format("{} is not set and the installer peer was never created", kAdminConPassEnv));
  }
  // All problems are joined into one line, so a single run lists each missing or invalid
  // credential.
  if (!problems.empty()) {
    return Failed(fmt::format("{}: {}", kLabel, JoinStrings(problems, "; ")),
                  fmt::format("set them in {} as the installer wrote them "
                              "(kelto-orchestrator repair --allow-partial-state)",
                              kEnvFile));
  }
  if (needs.admin || needs.installer_peer) {
    return Passed(fmt::format("{}: set for the accounts the next start creates", kLabel));
  }
  return Passed(fmt::format("{}: not needed, the administrator and the installer peer exist",
                            kLabel));
}

// ---------------------------------------------------------------------------
// Hysteria2.

Check CheckHysteriaConfig(const Result<Hysteria2ServerConfig>& config, const std::string& user) {
  const std::string path = Printable(HysteriaConfigPath());
  if (!config.has_value()) {
    return Failed(
        fmt::format("Hysteria2 configuration {}: {}", path, Printable(config.error().message())),
        fmt::format("make {} a YAML file {} can read, or point KELTO_HYSTERIA_CONFIG at it", path,
                    user));
  }
  return Passed(fmt::format("Hysteria2 configuration {}: read and parsed", path));
}

// "host:port" or "[v6]:port" split; the port is empty when absent.
std::pair<std::string, std::string> SplitUrlHost(std::string_view host_port) {
  size_t colon = host_port.rfind(':');
  size_t bracket = host_port.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return {std::string(host_port), ""};
  }
  return {std::string(host_port.substr(0, colon)), std::string(host_port.substr(colon + 1))};
}

// Hysteria2 must call the machine endpoint over loopback (it answers no
// other address), on the panel's port, with the panel's machine token.
Check CheckAuthUrl(const Result<Hysteria2ServerConfig>& config,
                   const std::optional<PanelAddress>& panel, const std::string& token) {
  constexpr std::string_view kLabel = "Hysteria2 auth";
  if (!config.has_value()) return NotChecked(kLabel, "the Hysteria2 configuration could not be read");
  const std::string path = Printable(HysteriaConfigPath());
  // The URL in the fixes uses the panel's port when it is known and a placeholder otherwise; the
  // token appears only as the variable's name.
  const std::string wanted_url = fmt::format(
      "http://127.0.0.1:{}{}?access_token=<{}>",
      panel ? std::to_string(panel->port) : std::string("<KELTO_UI_PORT>"), kMachinePath,
      kTrafficStatsSecretEnv);
  const std::string url_fix =
      fmt::format("set auth.http.url in {} to {} and restart hysteria-server", path, wanted_url);

  // A missing auth section gives an empty type, which fails here, so every later use of
  // config->Auth has an auth section behind it.
  const std::string type = config->Auth ? ToLowerAscii(TrimSpace(config->Auth->Type.value_or(""))) : "";
  if (type != "http") {
    return Failed(fmt::format("{}: auth.type is {}, the panel answers type http only", kLabel,
                              type.empty() ? std::string("not set") : Quote(type)),
                  fmt::format("set auth.type: http and auth.http.url: {} in {}, then restart "
                              "hysteria-server",
                              wanted_url, path));
  }
  // The type is checked before the panel address, so a wrong type is reported even without a valid
  // address.
  if (!panel) return NotChecked(kLabel, "the panel address is not valid");
  if (panel->host != "127.0.0.1" && panel->host != "0.0.0.0") {
    return Failed(fmt::format("{}: the panel listens on {}, where calls from 127.0.0.1 cannot "
                              "reach it",
                              kLabel, panel->host),
                  fmt::format("set KELTO_UI_BIND_HOST in {} to 127.0.0.1 (or 0.0.0.0) and put a "
                              "reverse proxy in front for the console",
                              kEnvFile));
  }

  const std::string url_text =
      config->Auth->HTTP ? TrimSpace(config->Auth->HTTP->URL.value_or("")) : std::string();
  if (url_text.empty()) return Failed(fmt::format("{}: auth.http.url is not set", kLabel), url_fix);
  Result<Url> url = ParseUrl(url_text);
  if (!url.has_value()) {
    return Failed(fmt::format("{}: auth.http.url is not a URL: {}", kLabel, url.error().message()),
                  url_fix);
  }

  // Neither the user information nor the query is ever shown: either may
  // carry a secret. The path only when it is the expected one.
  auto [host, port_text] = SplitUrlHost(url->host);
  const bool path_ok = url->path == kMachinePath;
  const std::string shown =
      fmt::format("{}://{}{}", Printable(url->scheme), Printable(url->host), path_ok ? url->path : "");
  // Every mismatch is collected, so one line names them all.
  std::vector<std::string> problems;
  if (url->scheme != "http") problems.push_back("the panel serves plain http");
  // A bracketed IPv6 host such as [::1] never matches here, since SplitUrlHost keeps the brackets.
  if (host != "127.0.0.1" && ToLowerAscii(host) != "localhost") {
    problems.push_back("its host is not 127.0.0.1, and the panel answers only calls from this host");
  }
  // No port means http's default 80; a port that does not parse becomes -1, which no valid panel
  // port equals.
  const int64_t port = port_text.empty() ? 80 : ParseInt64(port_text).value_or(-1);
  if (port != panel->port) problems.push_back(fmt::format("its port is not the panel's {}", panel->port));
  if (!path_ok) problems.push_back(fmt::format("its path is not {}", kMachinePath));
  const QueryValues query = ParseQuery(url->raw_query);
  auto presented = query.find("access_token");
  // Only the first access_token value is compared, trimmed and in constant time; without a machine
  // token there is nothing to compare with.
  if (token.empty()) {
    problems.push_back("the panel has no machine token to compare its access_token with");
  } else if (presented == query.end() || TrimSpace(presented->second.front()).empty()) {
    problems.push_back("it carries no access_token");
  } else if (!ConstantTimeEquals(TrimSpace(presented->second.front()), token)) {
    problems.push_back("its access_token is not the panel's machine token");
  }
  if (!problems.empty()) {
    return Failed(fmt::format("{}: auth.http.url {}: {}", kLabel, shown, JoinStrings(problems, "; ")),
                  url_fix);
  }
  return Passed(fmt::format("{}: type http, {} with the panel's machine token", kLabel, shown));
}

// Whether something accepts TCP connections on 127.0.0.1:port within
// kConnectTimeLimit.
bool AcceptsConnections(int64_t port) {
  // A non-blocking socket lets poll bound the wait; SOCK_CLOEXEC keeps it from being inherited by
  // child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closes the socket on every return below.
  Cleanup close_socket([fd] { ::close(fd); });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback the connect may complete at once; otherwise EINPROGRESS is the only errno meaning
  // the attempt is still under way.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
  // Anything but one ready descriptor, whether a timeout (0) or a poll error, counts as no
  // listener.
  if (::poll(&ready, 1, static_cast<int>(kConnectTimeLimit.count())) != 1) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  // Writability alone is not success: SO_ERROR holds the connect result, such as ECONNREFUSED when
  // nothing listens.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

Check CheckTrafficStats(const Result<Hysteria2ServerConfig>& config, const std::string& token) {
  constexpr std::string_view kLabel = "Traffic Stats API";
  if (!config.has_value()) return NotChecked(kLabel, "the Hysteria2 configuration could not be read");
  const std::string path = Printable(HysteriaConfigPath());
  // The port comes from GetHysteria2ApiPort; config is only tested for having been read.
  Result<int64_t> port = GetHysteria2ApiPort();
  if (!port.has_value()) {
    return Failed(fmt::format("{}: {}", kLabel, Printable(port.error().message())),
                  fmt::format("set trafficStats.listen in {} to 127.0.0.1:<port> and restart "
                              "hysteria-server",
                              path));
  }
  const std::string head = fmt::format("{} 127.0.0.1:{}", kLabel, *port);
  if (!AcceptsConnections(*port)) {
    return Failed(fmt::format("{}: nothing accepts connections", head),
                  fmt::format("start Hysteria2 (systemctl start hysteria-server) and check "
                              "trafficStats.listen in {}",
                              path));
  }
  // The connection is tried before the token is needed, so a missing token still lets the listener
  // be checked.
  if (token.empty()) return NotChecked(head, "the panel has no machine token");
  Result<Hysteria2OnlineMap> online = Hysteria2Api(*port).OnlineUsers(token);
  if (!online.has_value()) {
    // A kHttpConnectionError is taken as the token being refused; any other error as an answer
    // that is not the Traffic Stats API.
    if (online.error().Is(kHttpConnectionError)) {
      return Failed(fmt::format("{}: did not answer the machine token with 200 (the log line "
                                "above says what happened)",
                                head),
                    fmt::format("set trafficStats.secret in {} to the value of {} and restart "
                                "hysteria-server",
                                path, kTrafficStatsSecretEnv));
    }
    return Failed(fmt::format("{}: its answer is not one of the Traffic Stats API", head),
                  fmt::format("check that trafficStats.listen in {} names no other service's port",
                              path));
  }
  return Passed(fmt::format("{}: accepts the machine token, {} users online", head, online->size()));
}

Check CheckHysteriaService() {
  constexpr std::string_view kLabel = "Hysteria2 service hysteria-server";
  // The command runs under kHysteriaCommandTimeLimit; a probe that cannot run at all is its own
  // failure.
  Result<ProbeOutput> probe = ExecProbe(kHysteriaServiceStateCommand, kHysteriaCommandTimeLimit);
  if (!probe.has_value()) {
    return Failed(fmt::format("{}: `{}` could not run", kLabel, kHysteriaServiceStateCommand),
                  "run that command by hand to see why; the panel asks the same way");
  }
  const std::string state = parseSystemdActiveState(probe->output);
  // Only active passes; for any other state the first output line, cut to 80 bytes and made
  // printable, is shown.
  if (state == "active") return Passed(fmt::format("{}: active", kLabel));
  const std::string answer = TrimSpace(probe->output.substr(0, probe->output.find('\n')));
  return Failed(
      fmt::format("{}: {}", kLabel,
                  answer.empty() ? std::string("no answer") : Printable(answer.substr(0, 80))),
      state == "inactive"
          ? "systemctl start hysteria-server (journalctl -u hysteria-server says why it stopped)"
          : "systemctl status hysteria-server says whether systemd runs here and knows the unit");
}

// Prints each check as it is made, so that a reader's log line on standard
// error comes right before the check it explains.
class Checklist {
 public:
  void Add(const Check& check) {
    ++total_;
    if (!check.passed) ++failed_;
    // The fix is printed indented under its line; stdout is flushed after each check so the output
    // stays in order with log lines on standard error.
    fmt::print("{} {}\n", check.passed ? "✓" : "✗", check.line);
    if (!check.passed) fmt::print("    fix: {}\n", check.fix);
    std::fflush(stdout);
  }

  // Prints the count and returns the exit status.
  int Finish() const {
    if (failed_ == 0) {
      fmt::print("all {} checks passed\n", total_);
    } else {
      fmt::print("{} of {} checks failed\n", failed_, total_);
    }
    std::fflush(stdout);
    // The exit status is 1 when any check failed, NotChecked lines included.
    return failed_ == 0 ? 0 : 1;
  }

 private:
  int total_ = 0;
  int failed_ = 0;
};

}  // namespace

int runDoctor(const std::string& port_text) {
  // The user is looked up once and named in every folder and configuration message.
  const std::string user = RunningUser();
  Checklist checklist;

  std::optional<PanelAddress> panel;
  checklist.Add(CheckPanelAddress(port_text, &panel));
  checklist.Add(CheckHysteriaProgram());
  checklist.Add(CheckTrustedProxies());
  checklist.Add(CheckShareEndpoint());

  // The data folder's files include the SQLite -wal and -shm companions beside the database.
  checklist.Add(CheckFolder("data folder", "KELTO_DATA_DIR", DataDir(),
                            {DbPath(), DbPath() + "-wal", DbPath() + "-shm"}, user));
  checklist.Add(CheckFolder("log folder", "KELTO_LOG_DIR", LogDir(), {LogPath()}, user));

  DatabaseState db;
  // CheckDatabase fills db before the token and credential checks read it; the order of these
  // three calls is required.
  checklist.Add(CheckDatabase(DbPath(), &db));
  std::string token;
  checklist.Add(CheckMachineToken(db, &token));
  checklist.Add(CheckFirstStartCredentials(db));

  // The configuration is read once; its Result, error or not, goes to the three checks that need
  // it.
  const Result<Hysteria2ServerConfig> config = GetHysteria2Config();
  checklist.Add(CheckHysteriaConfig(config, user));
  checklist.Add(CheckAuthUrl(config, panel, token));
  checklist.Add(CheckTrafficStats(config, token));
  checklist.Add(CheckHysteriaService());
  return checklist.Finish();
}

}  // namespace kelto
