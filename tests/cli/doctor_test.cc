// `kelto-admin doctor` run as a process against a set-up of its own: a
// database made by the panel's own start-up, a Hysteria2 configuration, the
// Hysteria2 stand-in serving the Traffic Stats API, and a `systemctl`
// stand-in first on PATH.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim.h"
#include "store/migrations.h"
#include "support/process.h"
#include "util/strings.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

constexpr std::string_view kSecret = "doctor-machine-token-1";
constexpr std::string_view kAuthPath = "/internal/hysteria/auth";
constexpr uid_t kNobody = 65534;

// The database is opened read-write without the create flag, so a missing file fails the assertion
// instead of producing an empty database. The unique_ptr closes the connection even when an
// assertion returns early.
void ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  char* message = nullptr;
  int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
  // The error text is copied before sqlite3_free releases it, so the assertion message can still
  // show it.
  std::string why = message != nullptr ? message : "";
  sqlite3_free(message);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// What one run printed, split into lines.
struct DoctorRun {
  std::optional<int> status;
  std::string out;
  std::string err;

  std::vector<std::string> Lines() const { return SplitString(out, '\n'); }
  // A failed check is any output line that begins with the ✗ marker and a space.
  std::vector<std::string> FailedLines() const {
    std::vector<std::string> failed;
    for (const std::string& line : Lines()) {
      if (line.starts_with("✗ ")) failed.push_back(line);
    }
    return failed;
  }
  // The fix printed under the first ✗ line holding `piece`; empty if none.
  std::string FixOf(std::string_view piece) const {
    std::vector<std::string> lines = Lines();
    // The bound i + 1 < size guarantees a following line. Only the first matching ✗ line is
    // consulted: if the next line is not a fix line, the result is empty with no further search.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].starts_with("✗ ") && lines[i].find(piece) != std::string::npos) {
        return lines[i + 1].starts_with("    fix: ") ? lines[i + 1] : "";
      }
    }
    return "";
  }
};

// A working set-up; each case breaks one thing of it.
class DoctorStand {
 public:
  // Constructors cannot use ASSERT, so a failed start of the sim is recorded as a non-fatal
  // failure and construction carries on.
  DoctorStand() {
    sim::Options options;
    options.secret = std::string(kSecret);
    sim_ = std::make_unique<sim::Sim>(options);
    Status started = sim_->Start();
    if (!started.has_value()) ADD_FAILURE() << started.error().message();

    panel_port = testing::FreeLoopbackPort();
    auth_url = fmt::format("http://127.0.0.1:{}{}?access_token={}", panel_port, kAuthPath, kSecret);
    stats_listen = fmt::format("127.0.0.1:{}", sim_->stats_port());
    testing::WriteFile(dir_.Join("hysteria/hysteria"), "#!/bin/sh\n", 0755);
    ::mkdir(dir_.Join("data").c_str(), 0700);
    ::mkdir(dir_.Join("log").c_str(), 0700);
    // Each stand gets its own copy of the template bytes, so a case that damages the database
    // never affects another case.
    testing::WriteFile(DbPath(), TemplateDatabase(), 0600);
    // The stand's bin folder goes first on PATH, so doctor's systemctl call finds the script that
    // WriteSetUp writes there.
    env = {
        {"KELTO_DATA_DIR", dir_.Join("data")},
        {"KELTO_LOG_DIR", dir_.Join("log")},
        {"KELTO_HYSTERIA_CONFIG", ConfigPath()},
        {"KELTO_HYSTERIA_BIN", dir_.Join("hysteria/hysteria")},
        {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", std::string(kSecret)},
        {"KELTO_ADMIN_USER", "keltoadmin"},
        {"KELTO_ADMIN_INITIAL_PASSWORD", "initial-password-1"},
        {"KELTO_ADMIN_CON_PASS", "installer-peer-secret-1"},
        {"KELTO_UI_PORT", std::to_string(panel_port)},
        {"KELTO_PUBLIC_HOST", "vpn.example.org"},
        {"KELTO_PUBLIC_PORT", "8443"},
        {"PATH", dir_.Join("bin") + ":" + std::string(std::getenv("PATH"))},
    };
  }

  // A database as the panel's start-up leaves it, made once by running
  // `kelto-admin reset-admin` (which runs that start-up) in a folder of its
  // own.
  static const std::string& TemplateDatabase() {
    // The lambda-initialised static makes reset-admin run once per process. The bytes are read
    // into a heap string before the lambda's TempDir goes out of scope, and the string is never
    // freed.
    static const std::string* bytes = [] {
      TempDir dir;
      std::map<std::string, std::string> env = {
          {"KELTO_DATA_DIR", dir.Join("data")},
          {"KELTO_LOG_DIR", dir.Join("log")},
          {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", std::string(kSecret)},
          {"KELTO_ADMIN_INITIAL_PASSWORD", "initial-password-1"},
          {"KELTO_ADMIN_CON_PASS", "installer-peer-secret-1"},
      };
      ::mkdir(dir.Join("data").c_str(), 0700);
      // reset-admin runs the panel's start-up, which creates and migrates the database; the test
      // requires exit status 0.
      ChildProcess child(KELTO_ADMIN_BIN, {"reset-admin"}, env, dir.path());
      EXPECT_EQ(child.Wait(60s), 0) << child.Stdout() << child.Stderr();
      return new std::string(testing::ReadFile(dir.Join("data/kelto-admin.db")));
    }();
    return *bytes;
  }

  std::string Join(const std::string& name) const { return dir_.Join(name); }
  std::string DbPath() const { return dir_.Join("data/kelto-admin.db"); }
  std::string ConfigPath() const { return dir_.Join("hysteria/config.yaml"); }

  // `text` with {dir}, {db}, {config}, {port} (the panel's), {stats} (the
  // stand-in's port), {listen} (trafficStats.listen) and {secret} filled in.
  std::string Fill(std::string text) {
    const std::map<std::string, std::string> values = {
        {"{dir}", dir_.path()},
        {"{db}", DbPath()},
        {"{config}", ConfigPath()},
        {"{port}", std::to_string(panel_port)},
        {"{stats}", std::to_string(sim_->stats_port())},
        {"{listen}", stats_listen},
        {"{secret}", std::string(kSecret)},
    };
    for (const auto& [name, value] : values) {
      // The search resumes after the inserted value, so a value containing its own placeholder is
      // not replaced again. For example, "{port}/{port}" with port 8080 becomes "8080/8080" in two
      // passes. Placeholders are handled in the map's key order.
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        at += value.size();
      }
    }
    return text;
  }
  sim::Sim& sim() { return *sim_; }

  // Writes the configuration (unless a case wrote one of its own) and the
  // systemctl stand-in from the fields below.
  void WriteSetUp() {
    // own_config lets a case keep a configuration it wrote by hand, such as one that is not valid
    // YAML.
    if (!own_config) {
      testing::WriteFile(ConfigPath(),
                         fmt::format("listen: :8443\n"
                                     "auth:\n"
                                     "  type: {}\n"
                                     "  http:\n"
                                     "    url: {}\n"
                                     "trafficStats:\n"
                                     "  listen: {}\n"
                                     "  secret: {}\n",
                                     auth_type, auth_url, stats_listen, kSecret),
                         0600);
    }
    // The script answers only "is-active hysteria-server"; any other arguments exit 64. It prints
    // service_state and exits 0 when that is "active", 3 otherwise, so doctor sees the state both
    // in text and in status.
    testing::WriteFile(dir_.Join("bin/systemctl"),
                       fmt::format("#!/bin/sh\n"
                                   "[ \"$*\" = \"is-active hysteria-server\" ] || exit 64\n"
                                   "echo {}\nexit {}\n",
                                   service_state, service_state == "active" ? 0 : 3),
                       0755);
  }

  // Writes the set-up, then runs `kelto-admin doctor` with `args`, as `uid`
  // when given.
  DoctorRun Run(std::vector<std::string> args = {"doctor"}, std::optional<uid_t> uid = {}) {
    // The set-up is rewritten on each run, so fields a case changes after construction take
    // effect.
    WriteSetUp();
    std::string program = KELTO_ADMIN_BIN;
    if (uid) {
      // With a uid, setpriv is run with the options that switch user, group and groups. It is
      // followed by the real program and the original arguments.
      args.insert(args.begin(), {fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid),
                                 "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    ChildProcess child(program, args, env, dir_.path());
    DoctorRun run;
    // status stays empty if the child has not exited within 60 s.
    run.status = child.Wait(60s);
    run.out = child.Stdout();
    run.err = child.Stderr();
    return run;
  }

  // These public fields are what cases change before Run: the config fields, the systemctl answer
  // and the environment.
  int panel_port = 0;
  std::string auth_type = "http";
  std::string auth_url;
  std::string stats_listen;
  std::string service_state = "active";
  bool own_config = false;
  std::map<std::string, std::string> env;

 private:
  TempDir dir_;
  std::unique_ptr<sim::Sim> sim_;
};

// A case that points auth.http.url at `pattern`, filled in (DoctorStand::Fill).
std::function<void(DoctorStand&)> AuthUrl(std::string pattern) {
  // The pattern is captured by value and filled when the case is arranged, so its placeholders
  // take this stand's port and secret.
  return [pattern](DoctorStand& stand) { stand.auth_url = stand.Fill(pattern); };
}

// Fails the test unless every line of the run is a passed check, the count
// says so and the status is 0.
void ExpectAllPassed(const DoctorRun& run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.FailedLines().empty()) << run.out << run.err;
  std::vector<std::string> lines = run.Lines();
  ASSERT_GE(lines.size(), 2u) << run.out;
  // The summary must be the second-to-last element, and its count equals the number of lines
  // before it. For example, 9 elements mean "all 7 checks passed", and elements 0 to 6 must start
  // with ✓.
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("all {} checks passed", lines.size() - 2)) << run.out;
  for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("✓ ")) << lines[i];
}

TEST(DoctorTest, AGoodSetUpPassesEveryCheck) {
  struct Variant {
    const char* name;
    std::function<void(DoctorStand&)> arrange;
    std::vector<std::string> args = {"doctor"};
  };
  // Each variant changes the set-up in a way doctor must still accept as fully passing.
  const Variant variants[] = {
      {"as the installer leaves it", [](DoctorStand&) {}},
      {"the port given as -p", [](DoctorStand& stand) { stand.env.erase("KELTO_UI_PORT"); },
       {"doctor", "-p", "{port}"}},
      {"the machine token only in the database",
       [](DoctorStand& stand) { stand.env.erase("KELTO_HYSTERIA_TRAFFIC_STATS_SECRET"); }},
      {"listening on every address",
       [](DoctorStand& stand) { stand.env["KELTO_UI_BIND_HOST"] = "0.0.0.0"; }},
      {"no trusted proxy", [](DoctorStand& stand) { stand.env["KELTO_TRUSTED_PROXIES"] = ""; }},
      {"Hysteria2 calls localhost",
       AuthUrl("http://localhost:{port}/internal/hysteria/auth?x=1&access_token=%20{secret}%20")},
      {"a database the administrator and the installer peer are in, without their credentials",
       [](DoctorStand& stand) {
         stand.env.erase("KELTO_ADMIN_INITIAL_PASSWORD");
         stand.env.erase("KELTO_ADMIN_CON_PASS");
       }},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    DoctorStand stand;
    variant.arrange(stand);
    std::vector<std::string> args = variant.args;
    for (std::string& arg : args) {
      // The port is known only once the stand exists, so the {port} argument is replaced after
      // construction.
      if (arg == "{port}") arg = std::to_string(stand.panel_port);
    }
    DoctorRun run = stand.Run(args);
    ExpectAllPassed(run);
    // doctor compares the machine token but must never print it, neither on stdout nor on stderr.
    EXPECT_EQ(run.out.find(kSecret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
  }
}

TEST(DoctorTest, EachBrokenSetUpGetsItsFailedLineAndFix) {
  struct Broken {
    const char* name;
    std::function<void(DoctorStand&)> arrange;
    // A piece of each ✗ line, in the order printed; `{...}` are filled in.
    std::vector<std::string> failed;
    // A piece of the fix under the first of them.
    std::string fix;
  };
  // The last migration id is computed before the cases, so the pending-migration lambda can
  // capture it by reference.
  const std::string last_migration(MigrationIds().back());
  const std::vector<Broken> cases = {
      {"no panel port", [](DoctorStand& s) { s.env.erase("KELTO_UI_PORT"); },
       {"✗ panel address: KELTO_UI_PORT is not set", "✗ Hysteria2 auth: not checked"},
       "set KELTO_UI_PORT in /etc/kelto/kelto.env"},
      {"a panel port out of range", [](DoctorStand& s) { s.env["KELTO_UI_PORT"] = "70000"; },
       {"✗ panel address: KELTO_UI_PORT: the port range is between 0-65535",
        "✗ Hysteria2 auth: not checked"},
       "(1-65535)"},
      {"a bind host that is not IPv4",
       [](DoctorStand& s) { s.env["KELTO_UI_BIND_HOST"] = "localhost"; },
       {"✗ panel address: KELTO_UI_BIND_HOST must be IPv4", "✗ Hysteria2 auth: not checked"},
       "set KELTO_UI_BIND_HOST"},
      {"a bind host Hysteria2 cannot call from loopback",
       [](DoctorStand& s) { s.env["KELTO_UI_BIND_HOST"] = "10.1.2.3"; },
       {"✗ Hysteria2 auth: the panel listens on 10.1.2.3"}, "KELTO_UI_BIND_HOST"},
      {"no Hysteria2 program",
       [](DoctorStand& s) { s.env["KELTO_HYSTERIA_BIN"] = s.Join("missing/hysteria"); },
       {"✗ Hysteria2 program {dir}/missing/hysteria: not found"}, "KELTO_HYSTERIA_BIN"},
      {"malformed trusted proxies",
       [](DoctorStand& s) { s.env["KELTO_TRUSTED_PROXIES"] = "127.0.0.1, 10.0.0.0/33"; },
       {"✗ trusted proxies: KELTO_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or CIDR range"},
       "KELTO_TRUSTED_PROXIES"},
      {"no share host", [](DoctorStand& s) { s.env.erase("KELTO_PUBLIC_HOST"); },
       {"✗ share links: KELTO_PUBLIC_HOST must be set"}, "KELTO_PUBLIC_HOST and KELTO_PUBLIC_PORT"},
      {"a share port out of range", [](DoctorStand& s) { s.env["KELTO_PUBLIC_PORT"] = "0"; },
       {"✗ share links: KELTO_PUBLIC_PORT must be a valid port"}, "KELTO_PUBLIC_PORT"},
      {"a log folder that is a file",
       [](DoctorStand& s) {
         // A plain file where the log folder should be, so the path exists but is not a folder.
         testing::WriteFile(s.Join("log-file"), "x");
         s.env["KELTO_LOG_DIR"] = s.Join("log-file");
       },
       {"✗ log folder {dir}/log-file: not a folder"}, "point KELTO_LOG_DIR at a folder"},
      {"a data folder that cannot be created",
       [](DoctorStand& s) { s.env["KELTO_DATA_DIR"] = s.Join("hysteria/hysteria/data"); },
       {"✗ data folder {dir}/hysteria/hysteria/data: Not a directory",
        "✗ database {dir}/hysteria/hysteria/data/kelto-admin.db: does not exist"},
       "KELTO_DATA_DIR"},
      {"no database yet", [](DoctorStand& s) { std::filesystem::remove(s.DbPath()); },
       {"✗ database {db}: does not exist"}, "start kelto-admin once"},
      {"no database and no first administrator's password",
       [](DoctorStand& s) {
         std::filesystem::remove(s.DbPath());
         s.env.erase("KELTO_ADMIN_INITIAL_PASSWORD");
       },
       {"✗ database {db}: does not exist",
        "✗ first-start credentials: KELTO_ADMIN_INITIAL_PASSWORD is not set"},
       "start kelto-admin once"},
      {"a first administrator's password too short",
       [](DoctorStand& s) {
         // With no administrator row, doctor checks the first-start password, which is then too
         // short for the password rule.
         ExecSql(s.DbPath(), "DELETE FROM admin_user");
         s.env["KELTO_ADMIN_INITIAL_PASSWORD"] = "short";
       },
       {"✗ first-start credentials: KELTO_ADMIN_INITIAL_PASSWORD breaks the password rule"},
       "/etc/kelto/kelto.env"},
      {"a pending migration",
       [&](DoctorStand& s) {
         // Deleting only the last migration's row leaves exactly 1 of all migrations pending.
         ExecSql(s.DbPath(),
                 "DELETE FROM schema_migrations WHERE version = '" + last_migration + "'");
       },
       {"✗ database {db}: 1 of " + std::to_string(MigrationIds().size()) +
        " migrations pending: " + last_migration},
       "restart kelto-admin"},
      {"a migration of a newer version",
       [](DoctorStand& s) {
         // A version unknown to this binary must be reported as coming from a newer kelto-admin.
         ExecSql(s.DbPath(), "INSERT INTO schema_migrations(version) VALUES('9999_from_the_future')");
       },
       {"✗ database {db}: migrations this kelto-admin (v1.0.0) does not know: 9999_from_the_future"},
       "newer kelto-admin"},
      {"a damaged page",
       [](DoctorStand& s) {
         std::string bytes = testing::ReadFile(s.DbPath());
         ASSERT_GT(bytes.size(), 3u * 4096);
         // Overwrites bytes 8192 to 12287, which lie inside the file because the assertion
         // requires more than three 4096-byte blocks. SQLite's error wording varies, so only the
         // line's prefix is matched.
         for (size_t i = 2 * 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(0xa5);
         testing::WriteFile(s.DbPath(), bytes, 0600);
       },
       {"✗ database {db}: ", "✗ first-start credentials: not checked"}, "put back a copy"},
      {"a file that is no database",
       [](DoctorStand& s) { testing::WriteFile(s.DbPath(), std::string(8192, 'x'), 0600); },
       {"✗ database {db}: cannot be read: file is not a database",
        "✗ first-start credentials: not checked"},
       "put back a copy"},
      {"no machine token anywhere",
       [](DoctorStand& s) {
         s.env.erase("KELTO_HYSTERIA_TRAFFIC_STATS_SECRET");
         // Both the environment variable and the config row are emptied, so the panel has no
         // machine token from either source.
         ExecSql(s.DbPath(),
                 "UPDATE config SET value = '' WHERE key = 'HYSTERIA2_TRAFFIC_STATS_SECRET'");
       },
       {"✗ machine token: KELTO_HYSTERIA_TRAFFIC_STATS_SECRET is not set",
        "✗ Hysteria2 auth: auth.http.url http://127.0.0.1:{port}/internal/hysteria/auth: the "
        "panel has no machine token",
        "✗ Traffic Stats API 127.0.0.1:{stats}: not checked"},
       "trafficStats.secret"},
      {"no Hysteria2 configuration",
       [](DoctorStand& s) { s.env["KELTO_HYSTERIA_CONFIG"] = s.Join("hysteria/absent.yaml"); },
       {"✗ Hysteria2 configuration {dir}/hysteria/absent.yaml: open {dir}/hysteria/absent.yaml: "
        "no such file or directory",
        "✗ Hysteria2 auth: not checked", "✗ Traffic Stats API: not checked"},
       "KELTO_HYSTERIA_CONFIG"},
      {"a configuration that is not YAML",
       [](DoctorStand& s) {
         s.own_config = true;
         testing::WriteFile(s.ConfigPath(), "listen: [:8443\n", 0600);
       },
       {"✗ Hysteria2 configuration {config}: yaml: ", "✗ Hysteria2 auth: not checked",
        "✗ Traffic Stats API: not checked"},
       "a YAML file"},
      {"password authentication", [](DoctorStand& s) { s.auth_type = "password"; },
       {"✗ Hysteria2 auth: auth.type is \"password\", the panel answers type http only"},
       "set auth.type: http and auth.http.url: http://127.0.0.1:{port}/internal/hysteria/auth"
       "?access_token=<KELTO_HYSTERIA_TRAFFIC_STATS_SECRET>"},
      {"an auth URL over https",
       AuthUrl("https://127.0.0.1:{port}/internal/hysteria/auth?access_token={secret}"),
       {"✗ Hysteria2 auth: auth.http.url https://127.0.0.1:{port}/internal/hysteria/auth: the "
        "panel serves plain http"},
       "set auth.http.url in {config} to http://127.0.0.1:{port}/internal/hysteria/auth"},
      {"an auth URL to another host",
       AuthUrl("http://10.0.0.1:{port}/internal/hysteria/auth?access_token={secret}"),
       {"✗ Hysteria2 auth: auth.http.url http://10.0.0.1:{port}/internal/hysteria/auth: its host "
        "is not 127.0.0.1"},
       "auth.http.url"},
      {"an auth URL to another port",
       AuthUrl("http://127.0.0.1/internal/hysteria/auth?access_token={secret}"),
       {"✗ Hysteria2 auth: auth.http.url http://127.0.0.1/internal/hysteria/auth: its port is not "
        "the panel's {port}"},
       "auth.http.url"},
      {"an auth URL to another path", AuthUrl("http://127.0.0.1:{port}/auth?access_token={secret}"),
       {"✗ Hysteria2 auth: auth.http.url http://127.0.0.1:{port}: its path is not "
        "/internal/hysteria/auth"},
       "auth.http.url"},
      {"an auth URL with another token",
       AuthUrl("http://127.0.0.1:{port}/internal/hysteria/auth?access_token=stale-token-9"),
       {"✗ Hysteria2 auth: auth.http.url http://127.0.0.1:{port}/internal/hysteria/auth: its "
        "access_token is not the panel's machine token"},
       "auth.http.url"},
      {"an auth URL without a token", AuthUrl("http://127.0.0.1:{port}/internal/hysteria/auth"),
       {"✗ Hysteria2 auth: auth.http.url http://127.0.0.1:{port}/internal/hysteria/auth: it "
        "carries no access_token"},
       "auth.http.url"},
      {"a Traffic Stats listener nobody serves",
       [](DoctorStand& s) {
         // A free port nobody listens on, so connecting to the Traffic Stats API is refused.
         s.stats_listen = fmt::format("127.0.0.1:{}", testing::FreeLoopbackPort());
       },
       {"✗ Traffic Stats API {listen}: nothing accepts connections"},
       "systemctl start hysteria-server"},
      {"a Traffic Stats listener on another address",
       [](DoctorStand& s) { s.stats_listen = "10.0.0.1:25413"; },
       {"✗ Traffic Stats API: apiPort: 10.0.0.1:25413 is invalid: trafficStats.listen слушает "
        "10.0.0.1"},
       "set trafficStats.listen in {config} to 127.0.0.1:<port>"},
      {"a Traffic Stats API refusing the token",
       [](DoctorStand& s) { s.sim().SetSecret("another-secret"); },
       {"✗ Traffic Stats API 127.0.0.1:{stats}: did not answer the machine token with 200"},
       "set trafficStats.secret in {config} to the value of KELTO_HYSTERIA_TRAFFIC_STATS_SECRET"},
      {"a stopped service", [](DoctorStand& s) { s.service_state = "failed"; },
       {"✗ Hysteria2 service hysteria-server: failed"}, "systemctl start hysteria-server"},
  };

  for (const Broken& broken : cases) {
    SCOPED_TRACE(broken.name);
    DoctorStand stand;
    broken.arrange(stand);
    // An ASSERT inside an arrange lambda returns only from the lambda. This stops the test instead
    // of running doctor on a half-arranged stand.
    if (::testing::Test::HasFatalFailure()) return;
    DoctorRun run = stand.Run();

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::vector<std::string> failed = run.FailedLines();
    // The counts must match before both vectors are indexed together below.
    ASSERT_EQ(failed.size(), broken.failed.size()) << run.out << run.err;
    for (size_t i = 0; i < failed.size(); ++i) {
      // Pieces are filled per stand, because the folder and the ports differ on every run.
      std::string expected = stand.Fill(broken.failed[i]);
      // Each piece is the start of its line, or a part of it when the
      // exact text depends on the run (a free port, SQLite's wording).
      EXPECT_NE(failed[i].find(expected), std::string::npos)
          << "line " << failed[i] << "\nwanted " << expected;
    }
    // The fix is looked up under the first expected failed line, and must contain the filled fix
    // piece.
    EXPECT_NE(run.FixOf(stand.Fill(broken.failed.front())).find(stand.Fill(broken.fix)), std::string::npos)
        << run.out;
    // Every ✗ line has its fix, and the count says how many failed.
    std::vector<std::string> lines = run.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("✗ ")) {
        EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].starts_with("    fix: ")) << lines[i];
      }
    }
    // The summary must name the number of failures, in the form "N of ".
    EXPECT_NE(run.out.find(fmt::format("{} of ", failed.size())), std::string::npos) << run.out;
    // Neither the machine token nor the stale token placed in a URL may appear in any output.
    for (std::string_view secret : {kSecret, std::string_view("stale-token-9")}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }
}

// A folder the running user cannot write to. Root may write anywhere, so
// under root the command runs as nobody, to whom the rest of the set-up is
// handed over.
TEST(DoctorTest, AFolderTheUserCannotWriteFails) {
  DoctorStand stand;
  const std::string data = stand.Join("data");
  std::optional<uid_t> as;
  std::string user;
  // Under root, everything is handed to nobody except data. data stays owned by root with mode
  // 0755, so nobody can read it but not write to it.
  if (::geteuid() == 0) {
    as = kNobody;
    user = "nobody";
    stand.WriteSetUp();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stand.Join(""))) {
      // lchown changes symlinks themselves rather than their targets.
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(stand.Join("").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  } else {
    // Without root, mode 0555 removes the owner's write bit from the data folder.
    ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
  }
  // Right after the run, write permission is restored, before any assertion can return early.
  DoctorRun run = stand.Run({"doctor"}, as);
  ::chmod(data.c_str(), 0700);

  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> failed = run.FailedLines();
  ASSERT_EQ(failed.size(), 1u) << run.out << run.err;
  if (!user.empty()) {
    // The exact user name is known only in the root branch. Otherwise only the line's prefix is
    // checked.
    EXPECT_EQ(failed[0], fmt::format("✗ data folder {}: not writable by {}", data, user));
  } else {
    EXPECT_TRUE(failed[0].starts_with(fmt::format("✗ data folder {}: not writable by ", data)))
        << failed[0];
  }
  // The fix must suggest a chown of the data folder.
  EXPECT_NE(run.FixOf("data folder").find("chown -R <user> " + data), std::string::npos) << run.out;
}

// Everything under a folder: name → bytes (folders as "<dir>").
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Maps each path under root to its bytes, with folders as "<dir>", so two snapshots compare
  // every file's content.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    files[entry.path().string()] =
        entry.is_directory() ? std::string("<dir>") : testing::ReadFile(entry.path().string());
  }
  return files;
}

TEST(DoctorTest, ChangesNothingOnADatabaseThatNeedsAMigration) {
  DoctorStand stand;
  const std::string last(MigrationIds().back());
  // Leaves the database needing one migration, which doctor must report but never apply.
  ExecSql(stand.DbPath(), "DELETE FROM schema_migrations WHERE version = '" + last + "'");
  // The configuration and the stand-in script are written by the first run;
  // the second must leave all of it, and the database, exactly as it was.
  DoctorRun first = stand.Run();
  // The first run writes the configuration and the script, so the snapshot after it is compared
  // with the same files.
  ASSERT_EQ(first.status, 1) << first.out;
  std::map<std::string, std::string> before = Snapshot(stand.Join(""));
  struct stat db_before {};
  ASSERT_EQ(::stat(stand.DbPath().c_str(), &db_before), 0);

  DoctorRun second = stand.Run();
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_EQ(second.FailedLines().size(), 1u) << second.out;

  std::map<std::string, std::string> after = Snapshot(stand.Join(""));
  // The two runs' output files are the only new ones.
  auto is_output = [](const auto& entry) { return entry.first.find("/child-") != std::string::npos; };
  std::erase_if(before, is_output);
  std::erase_if(after, is_output);
  EXPECT_EQ(after, before);
  struct stat db_after {};
  ASSERT_EQ(::stat(stand.DbPath().c_str(), &db_after), 0);
  // Comparing the modification time to the nanosecond catches a write even when it leaves the same
  // bytes. No -wal or -shm file may appear either.
  EXPECT_EQ(db_after.st_mtim.tv_sec, db_before.st_mtim.tv_sec);
  EXPECT_EQ(db_after.st_mtim.tv_nsec, db_before.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(stand.DbPath() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(stand.DbPath() + "-shm"));
}

// Beside a running server the database is shared with it, not taken as
// immutable, and every check passes.
TEST(DoctorTest, BesideARunningServerEveryCheckPasses) {
  DoctorStand stand;
  ChildProcess server(KELTO_ADMIN_BIN, {"-p", std::to_string(stand.panel_port)}, stand.env,
                      stand.Join(""));
  ASSERT_TRUE(testing::WaitForPort(stand.panel_port, 30s)) << server.Stdout() << server.Stderr();
  // The -shm file shows the server already has the database open in WAL mode, which doctor must
  // share.
  ASSERT_TRUE(std::filesystem::exists(stand.DbPath() + "-shm"));

  ExpectAllPassed(stand.Run());

  // The panel still reaches its database for Hysteria2's call.
  sim::Options options;
  options.secret = std::string(kSecret);
  options.auth_url = stand.auth_url;
  sim::Sim client(options);
  // Connecting with the installer peer's secret goes through the auth URL. Admission shows the
  // panel still reads its database after doctor ran.
  sim::ConnectResult admitted = client.Connect("installer-peer-secret-1");
  EXPECT_TRUE(admitted.ok) << admitted.http_status << " " << admitted.error;

  // The server must stop on SIGTERM with status 0, which shows doctor left it in a working state.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0) << server.Stderr();
}

}  // namespace
}  // namespace kelto
