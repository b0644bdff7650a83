// Everything at once for a bounded time, then checks that nothing went wrong.
//
// The panel runs as its own process (the built kelto-admin) over a database
// seeded beforehand with N peers (default 100,000); the stand-in runs here,
// its Traffic Stats API answering the panel's own jobs (the accounting cycle
// every 30 s, the metrics job every 10 s, as the panel schedules them). For
// `--seconds` (default 300):
//
//   * every `--burst-every-ms` a burst of `--burst` connection attempts goes
//     through the stand-in's client side: peers with no connection (which
//     must be admitted), wrong secrets (refused), a few peers that allow 3
//     devices each tried many times at once (some admitted, never past the
//     limit), and peers the administrator has just kicked and banned
//     (refused). Admitted devices stay 5 to 45 s, then leave;
//   * every 5 s the stand-in moves traffic for every user online;
//   * an administrator pages through the peers, edits remarks, kicks and
//     bans connected peers, reads the dashboard and exports every peer, over
//     the real HTTP API, paced under the API's rate limit;
//   * halfway through, the administrator imports 5,000 new peers, which later
//     bursts connect as well.
//
// Afterwards it waits for the next accounting cycle to take the last traffic,
// stops the panel cleanly and checks:
//   1. no user ever held more connections (pending or online) than its
//      limit, by the stand-in's own record of each user's peak;
//   2. every byte the stand-in handed over is in the peers' counters exactly
//      once: what this program added = what the stand-in handed over = the
//      sum of the counters = the sum of the samples = the sum of the hourly
//      aggregates;
//   3. every answer is one the rules call for, counted by status per kind
//      of request;
//   4. resident memory is flat: the peak of the last fifth of the run at
//      most 10 % above the peak of the second fifth (for 300 s, the last
//      minute against the second one), sampled from /proc/<pid>/status every
//      250 ms; memory handed back (a lower last peak) is no failure;
//   5. no error line in the panel's log (followed live across rotations) or
//      on its standard output and error;
// and that the scheduled jobs ran: accounting cycles and metric samples.
// Prints a summary and exits 1 when any check fails.
//
// The default burst (600 attempts within 200 ms) stays under the panel's cap
// of 1,024 open connections: past it the server makes room by closing the
// connection that has waited longest, which in a burst is one whose request
// has arrived but not been read yet, and that attempt gets no answer (see the
// soak section of docs/PERFORMANCE.md). --burst 1000 or more shows it.
//
// Usage: soak [--seconds S] [--peers N] [--burst B] [--burst-every-ms MS]
//             [--import N] [--panel PATH] [--keep] [--skip-memory-check]
//   --skip-memory-check  check 4 prints its figures and decides nothing (the
//                        60-second test's setting: see docs/PERFORMANCE.md)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/peer_export_file.h"
#include "auth_client.h"
#include "panel_launch.h"
#include "service/peers/peer_secret.h"
#include "sim.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/open_files.h"


namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kSecret[] = "soak-machine-secret";
constexpr char kAdminPassword[] = "soak-admin-password-1";
constexpr int kSharedPeers = 20;      // peers 0..19 allow 3 devices and get many attempts
constexpr int kSharedLimit = 3;
constexpr int kLimit = 2;             // every other peer, imported ones included
constexpr int64_t kBanMillis = 10'000;

struct Args {
  int seconds = 300;
  int peers = 100'000;
  int burst = 600;
  int burst_every_ms = 5'000;
  int import = 5'000;
  std::string panel;
  bool keep = false;
  // The memory windows print their peaks but decide nothing (see
  // docs/PERFORMANCE.md, "Soak": what an export leaves behind is not flat yet).
  bool skip_memory_check = false;
};

Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--keep") {
      args.keep = true;
      continue;
    }
    if (name == "--skip-memory-check") {
      args.skip_memory_check = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s wants a value\n", name.c_str());
      std::exit(2);
    }
    std::string value = argv[++i];
    if (name == "--seconds") args.seconds = std::atoi(value.c_str());
    else if (name == "--peers") args.peers = std::atoi(value.c_str());
    else if (name == "--burst") args.burst = std::atoi(value.c_str());
    else if (name == "--burst-every-ms") args.burst_every_ms = std::atoi(value.c_str());
    else if (name == "--import") args.import = std::atoi(value.c_str());
    else if (name == "--panel") args.panel = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (args.seconds < 20 || args.peers <= kSharedPeers * 10 || args.burst < 10 ||
      args.burst_every_ms < 100 || args.import < 0) {
    std::fprintf(stderr, "want --seconds >= 20, --peers > %d, --burst >= 10, "
                 "--burst-every-ms >= 100, --import >= 0\n", kSharedPeers * 10);
    std::exit(2);
  }
  return args;
}

// Peers 0..N-1 are seeded; N..N+import-1 come with the import.
std::string PeerSecret(int i) { return fmt::format("soak-peer-secret-{:06d}", i); }
std::string PeerName(int i) { return fmt::format("soak-peer-{:06d}", i); }
std::string PeerAuthId(int i) { return fmt::format("soak{:013d}", i); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Status& status, const char* what) {
  if (!status) Die(fmt::format("{}: {}", what, status.error().message()));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The panel's id of each seeded peer, by index.
std::vector<int64_t> FillDatabase(const std::string& path, int count) {
  return bench::SeedDatabase(path, kSecret, count, [](int i) {
    return bench::SeedPeer{.name = PeerName(i),
                           .auth_id = PeerAuthId(i),
                           .secret = PeerSecret(i),
                           .max_devices = i < kSharedPeers ? kSharedLimit : kLimit};
  });
}

// Answers counted by kind of request and outcome ("200 ok", "200 refused",
// "status 429", "no answer: ..."); an outcome outside the kind's expected
// set is a failure.
class AnswerTally {
 public:
  void Expect(const std::string& kind, std::vector<std::string> outcomes) {
    MutexLock lock(&mu_);
    expected_[kind] = std::move(outcomes);
    counts_[kind];
  }
  void Count(const std::string& kind, const std::string& outcome) {
    MutexLock lock(&mu_);
    counts_[kind][outcome]++;
  }
  // Prints every kind and returns the number of unexpected answers.
  int64_t Print() {
    MutexLock lock(&mu_);
    int64_t unexpected = 0;
    for (const auto& [kind, outcomes] : counts_) {
      const std::vector<std::string>& allowed = expected_[kind];
      std::string line;
      for (const auto& [outcome, count] : outcomes) {
        bool fine = std::find(allowed.begin(), allowed.end(), outcome) != allowed.end();
        if (!fine) unexpected += count;
        line += fmt::format("  {} x {}{}", count, outcome, fine ? "" : " (UNEXPECTED)");
      }
      std::printf("    %-22s%s\n", kind.c_str(), line.empty() ? "  none" : line.c_str());
    }
    return unexpected;
  }

 private:
  Mutex mu_;
  std::map<std::string, std::vector<std::string>> expected_ GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, int64_t>> counts_ GUARDED_BY(mu_);
};

// Reads the panel's log file as it grows, across rotations: a moved file is
// read to its end through the descriptor already open, then the new file at
// the path is opened. Counts lines at level error and keeps the first few.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}
  ~LogFollower() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Poll() {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY);
      if (fd_ < 0) return;
    }
    while (true) {
      ReadAvailable();
      struct stat open_file{};
      struct stat at_path{};
      if (::fstat(fd_, &open_file) != 0) return;
      if (::stat(path_.c_str(), &at_path) != 0) return;  // being moved: next poll
      if (open_file.st_ino == at_path.st_ino && open_file.st_dev == at_path.st_dev) return;
      ReadAvailable();  // the rest of the moved file
      ::close(fd_);
      fd_ = ::open(path_.c_str(), O_RDONLY);
      if (fd_ < 0) return;
      rotations_++;
    }
  }

  int64_t lines() const { return lines_; }
  int64_t errors() const { return errors_; }
  int64_t rotations() const { return rotations_; }
  const std::vector<std::string>& first_errors() const { return first_errors_; }

 private:
  void ReadAvailable() {
    char buffer[1 << 16];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof(buffer));
      if (n <= 0) return;
      pending_.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      size_t end = 0;
      while ((end = pending_.find('\n', start)) != std::string::npos) {
        Line(std::string_view(pending_).substr(start, end - start));
        start = end + 1;
      }
      pending_.erase(0, start);
    }
  }

  void Line(std::string_view text) {
    if (text.empty()) return;
    lines_++;
    json entry = json::parse(text, nullptr, false);
    bool error = entry.is_discarded() || !entry.is_object() || !entry.contains("level") ||
                 entry["level"] == "error";
    if (!error) return;
    errors_++;
    if (first_errors_.size() < 5) first_errors_.emplace_back(text.substr(0, 400));
  }

  std::string path_;
  int fd_ = -1;
  std::string pending_;
  int64_t lines_ = 0;
  int64_t errors_ = 0;
  int64_t rotations_ = 0;
  std::vector<std::string> first_errors_;
};

// What this program knows of each peer, to tell which answer each attempt
// must get.
struct PeerState {
  int connected = 0;            // admitted devices this program has not ended yet
  int in_flight = 0;            // attempts without an answer yet
  bool active = true;           // false for imported peers before the import
  bool admin_reserved = false;  // the administrator is kicking it: no ordinary attempt
  int64_t banned_until = 0;     // wall-clock ms; refusals expected while it lasts
};

enum class AttemptKind { kFresh, kBadSecret, kShared, kBanned };

const char* KindName(AttemptKind kind) {
  switch (kind) {
    case AttemptKind::kFresh: return "auth: unconnected peer";
    case AttemptKind::kBadSecret: return "auth: wrong secret";
    case AttemptKind::kShared: return "auth: shared peer";
    case AttemptKind::kBanned: return "auth: banned peer";
  }
  return "?";
}

std::string AuthOutcome(const sim::ConnectResult& r) {
  if (r.http_status == 0) return "no answer: " + r.error.substr(0, 60);
  if (!r.error.empty()) return fmt::format("status {} undecodable", r.http_status);
  if (r.http_status == 200) return r.ok ? "200 ok" : "200 refused";
  return fmt::format("status {}", r.http_status);
}

struct Device {
  int peer = 0;
  Clock::time_point ends;
};

// The shared state of the drivers.
struct World {
  Mutex mu;
  std::vector<PeerState> peers GUARDED_BY(mu);
  std::unordered_map<int64_t, Device> devices GUARDED_BY(mu);  // by the stand-in's handle
  std::vector<int> banned GUARDED_BY(mu);                      // peers under a ban now
  std::mt19937_64 random GUARDED_BY(mu){20261216};
  int64_t wrong_ids GUARDED_BY(mu) = 0;  // admitted under another id than the peer's
  int64_t in_flight GUARDED_BY(mu) = 0;
};

std::string Envelope(const httplib::Result& res) {
  if (!res) return "no answer: " + httplib::to_string(res.error());
  if (res->status != 200) return fmt::format("status {}", res->status);
  json body = json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("code")) return "200 not an envelope";
  if (body["code"] != 20000) return fmt::format("200 code {}", body["code"].dump());
  return "200 ok";
}

struct Phase {
  double second_lo, second_hi, last_lo, last_hi;  // memory windows, seconds from the start
};

int Run(const Args& args) {
  RaiseOpenFileLimit();
  std::string panel = args.panel;
  if (panel.empty()) {
    panel = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
             "kelto-admin")
                .string();
  }
  if (!std::filesystem::exists(panel)) Die("no panel at " + panel + ": give --panel PATH");
  std::filesystem::path hysteria_bin =
      std::filesystem::path(panel).parent_path() / "tools/hysteria-sim/hysteria-sim";
  if (!std::filesystem::exists(hysteria_bin)) hysteria_bin = "/bin/true";

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("kelto-soak-{}", ::getpid());
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "log");
  InitLogAt((dir / "bench.log").string());
  const std::string db_path = (dir / "data" / "kelto-admin.db").string();

  Clock::time_point seed_start = Clock::now();
  std::vector<int64_t> panel_ids = FillDatabase(db_path, args.peers);
  const double seed_seconds = std::chrono::duration<double>(Clock::now() - seed_start).count();

  const int port = bench::FreePort();
  sim::Options options;
  options.secret = kSecret;
  options.auth_url =
      fmt::format("http://127.0.0.1:{}/internal/hysteria/auth?access_token={}", port, kSecret);
  sim::Sim stand_in(options);
  Check(stand_in.Start(), "start the stand-in");
  std::string config = (dir / "config.yaml").string();
  bench::WriteHysteriaConfig(config, options.auth_url, stand_in.stats_port(), kSecret);
  const std::string panel_out = (dir / "panel.out").string();
  pid_t pid = bench::StartPanel(
      panel, port,
      {"KELTO_DATA_DIR=" + (dir / "data").string(), "KELTO_LOG_DIR=" + (dir / "log").string(),
       "KELTO_HYSTERIA_CONFIG=" + config, "KELTO_HYSTERIA_BIN=" + hysteria_bin.string(),
       std::string("KELTO_HYSTERIA_TRAFFIC_STATS_SECRET=") + kSecret,
       std::string("KELTO_ADMIN_INITIAL_PASSWORD=") + kAdminPassword,
       "KELTO_ADMIN_CON_PASS=soak-installer-peer", "KELTO_FORCE_PASSWORD_CHANGE=false"},
      panel_out);
  bool panel_running = true;
  auto stop_panel = [&]() -> int {
    if (!panel_running) return 0;
    panel_running = false;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };

  httplib::Client admin("127.0.0.1", port);
  admin.set_connection_timeout(std::chrono::seconds(5));
  admin.set_read_timeout(std::chrono::seconds(60));
  admin.set_write_timeout(std::chrono::seconds(60));
  admin.set_keep_alive(true);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    httplib::Result health = admin.Get("/healthz");
    up = health && health->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    stop_panel();
    Die("the panel did not answer /healthz; see " + panel_out);
  }
  httplib::Result login = admin.Post(
      "/api/auth/login", json{{"username", "keltoadmin"}, {"pass", kAdminPassword}}.dump(),
      "application/json");
  std::string token;
  if (login && login->status == 200) {
    json body = json::parse(login->body, nullptr, false);
    if (body.is_object() && body["data"].is_object() && body["data"]["accessToken"].is_string()) {
      token = body["data"]["accessToken"].get<std::string>();
    }
  }
  if (token.empty()) {
    stop_panel();
    Die("login failed: " + (login ? login->body : std::string("no answer")));
  }
  const httplib::Headers auth_headers = {{"Authorization", "Bearer " + token}};

  const int total_peers = args.peers + args.import;
  World world;
  {
    MutexLock lock(&world.mu);
    world.peers.resize(static_cast<size_t>(total_peers));
    for (int i = args.peers; i < total_peers; ++i) world.peers[static_cast<size_t>(i)].active = false;
  }
  std::unordered_map<std::string, int> index_by_auth_id;
  for (int i = 0; i < total_peers; ++i) index_by_auth_id[PeerAuthId(i)] = i;

  AnswerTally tally;
  tally.Expect(KindName(AttemptKind::kFresh), {"200 ok"});
  tally.Expect(KindName(AttemptKind::kBadSecret), {"200 refused"});
  tally.Expect(KindName(AttemptKind::kShared), {"200 ok", "200 refused"});
  // An attempt answered only after the ban ended may have been handled after it.
  tally.Expect(KindName(AttemptKind::kBanned), {"200 refused", "200 ok after the ban"});
  for (const char* kind : {"admin: page", "admin: edit", "admin: kick", "admin: dashboard",
                           "admin: export", "admin: import"}) {
    tally.Expect(kind, {"200 ok"});
  }
  std::atomic<int64_t> kicks_not_effective{0};
  std::atomic<int64_t> export_mismatches{0};
  std::vector<std::string> admin_notes;
  Mutex notes_mu;
  auto note = [&](std::string text) {
    MutexLock lock(&notes_mu);
    if (admin_notes.size() < 10) admin_notes.push_back(std::move(text));
  };

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(args.seconds);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::atomic<bool> load_over{false};
  std::atomic<bool> sampling_over{false};

  // Resident memory, every 250 ms.
  std::vector<std::pair<double, int64_t>> rss_samples;
  std::thread memory([&] {
    while (!sampling_over.load()) {
      int64_t rss = bench::ReadProcessStatus(pid).rss_kib;
      if (rss > 0) rss_samples.emplace_back(elapsed(), rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // The panel's log, followed live.
  LogFollower log((dir / "log" / "kelto-admin.log").string());
  std::thread log_thread([&] {
    while (!sampling_over.load()) {
      log.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    log.Poll();
  });

  // Sleeps until `when`; false when the load ended meanwhile.
  auto sleep_until = [&](Clock::time_point when) {
    while (!load_over.load() && Clock::now() < when) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !load_over.load();
  };

  // Traffic for every user online, every 5 s.
  sim::TrafficTotals added;
  std::thread traffic([&] {
    std::mt19937_64 random(42);
    auto next = Clock::now();
    while (true) {
      next += std::chrono::seconds(5);
      if (!sleep_until(next)) break;
      for (const auto& [id, devices] : stand_in.Online()) {
        int64_t tx = std::uniform_int_distribution<int64_t>(1'000, 2'000'000)(random) * devices;
        int64_t rx = std::uniform_int_distribution<int64_t>(100, 200'000)(random) * devices;
        stand_in.AddTraffic(id, tx, rx);
        added.tx += tx;
        added.rx += rx;
      }
    }
  });

  // The administrator: one request every 400 ms in turn (the API allows 5 a
  // second per path and address), four exports of every peer, the import
  // halfway.
  int64_t export_records_first = -1;
  double import_seconds = -1;
  int64_t export_count = 0;
  std::vector<double> export_seconds;
  std::thread administrator([&] {
    std::mt19937_64 random(7);
    int64_t page = 1;
    int64_t pages = 1;
    std::vector<int64_t> seen_ids;
    int step = 0;
    // Exports at 0.1, 0.45, 0.55 and 0.65 of the run: well outside the windows the
    // memory check compares (0.2-0.4 and 0.8-1.0), so that it compares what
    // the panel keeps, not the passing peak of one export.
    const double kExportsAt[] = {0.1, 0.45, 0.55, 0.65};
    size_t next_export = 0;
    bool imported = args.import == 0;
    auto next = Clock::now();
    while (true) {
      next += std::chrono::milliseconds(400);
      if (!sleep_until(next)) break;
      const double at = elapsed() / args.seconds;
      if (next_export < std::size(kExportsAt) && at >= kExportsAt[next_export]) {
        next_export++;
        Clock::time_point t0 = Clock::now();
        httplib::Result res = admin.Post("/api/peer-export", auth_headers, "", "application/json");
        export_seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        std::string outcome = !res ? "no answer: " + httplib::to_string(res.error())
                              : res->status != 200 ? fmt::format("status {}", res->status)
                                                   : "200 ok";
        if (outcome == "200 ok") {
          json records = json::parse(res->body, nullptr, false);
          if (!records.is_array()) {
            outcome = "200 not a JSON array";
          } else {
            export_count++;
            int64_t count = static_cast<int64_t>(records.size());
            int64_t want = export_records_first < 0 ? -1
                           : export_records_first + (imported ? args.import : 0);
            if (export_records_first < 0 && !imported) export_records_first = count;
            if (count < args.peers || (want >= 0 && count != want)) {
              export_mismatches++;
              note(fmt::format("export at {:.0f} s: {} records, want {}", elapsed(), count,
                               want >= 0 ? want : args.peers));
            }
          }
        }
        tally.Count("admin: export", outcome);
        continue;
      }
      if (!imported && at >= 0.5) {
        imported = true;
        std::vector<PeerExport> records;
        for (int i = args.peers; i < total_peers; ++i) {
          PeerExport record;
          record.authId = PeerAuthId(i);
          record.name = PeerName(i);
          record.secret = PeerSecret(i);
          record.quotaBytes = -1;
          record.maxDevices = kLimit;
          records.push_back(std::move(record));
        }
        httplib::MultipartFormDataItems items = {
            {"file", api::EncodePeerExportFile(records), "soak-import.json", "application/json"}};
        Clock::time_point t0 = Clock::now();
        httplib::Result res = admin.Post("/api/peer-import", auth_headers, items);
        import_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::string outcome = Envelope(res);
        tally.Count("admin: import", outcome);
        if (outcome == "200 ok") {
          MutexLock lock(&world.mu);
          for (int i = args.peers; i < total_peers; ++i) world.peers[static_cast<size_t>(i)].active = true;
        } else if (res) {
          note("import: " + res->body.substr(0, 200));
        }
        continue;
      }
      switch (step++ % 5) {
        case 0: {  // the next page of 50
          httplib::Result res =
              admin.Get(fmt::format("/api/peers?pageNum={}&pageSize=50", page), auth_headers);
          std::string outcome = Envelope(res);
          if (outcome == "200 ok") {
            json body = json::parse(res->body);
            const json& data = body["data"];
            int64_t total = data.value("total", int64_t{0});
            if (!data["records"].is_array() || data["records"].empty() || total < args.peers) {
              outcome = "200 short page";
              note(fmt::format("page {}: total {}, {} records", page, total,
                               data["records"].size()));
            } else {
              seen_ids.clear();
              for (const json& r : data["records"]) seen_ids.push_back(r.value("id", int64_t{0}));
              pages = (total + 49) / 50;
            }
          }
          tally.Count("admin: page", outcome);
          page = page % pages + 1;
          break;
        }
        case 1: {  // a remark edited on a peer of the last page
          if (seen_ids.empty()) break;
          int64_t id = seen_ids[random() % seen_ids.size()];
          httplib::Result res = admin.Patch(
              fmt::format("/api/peers/{}", id), auth_headers,
              json{{"remark", fmt::format("soak edit at {:.0f} s", elapsed())}}.dump(),
              "application/json");
          tally.Count("admin: edit", Envelope(res));
          break;
        }
        case 2: {  // a connected peer kicked and banned for 10 s
          int target = -1;
          {
            MutexLock lock(&world.mu);
            for (int tries = 0; tries < 2000 && target < 0; ++tries) {
              int i = static_cast<int>(world.random() % static_cast<uint64_t>(args.peers));
              PeerState& p = world.peers[static_cast<size_t>(i)];
              if (i >= kSharedPeers && p.connected > 0 && p.in_flight == 0 && !p.admin_reserved) {
                p.admin_reserved = true;
                target = i;
              }
            }
          }
          if (target < 0) break;
          const int64_t until = NowMillis() + kBanMillis;
          httplib::Result res = admin.Patch(
              fmt::format("/api/peers/{}/kick", panel_ids[static_cast<size_t>(target)]),
              auth_headers, json{{"bannedUntil", until}}.dump(), "application/json");
          std::string outcome = Envelope(res);
          tally.Count("admin: kick", outcome);
          if (outcome == "200 ok") {
            // The kick is done when the answer comes: the user holds nothing.
            const std::string id = PeerAuthId(target);
            if (stand_in.Online().count(id) > 0 || stand_in.Pending().count(id) > 0) {
              kicks_not_effective++;
              note(fmt::format("kick of {}: still connected after the answer", id));
            }
            MutexLock lock(&world.mu);
            world.peers[static_cast<size_t>(target)].banned_until = until;
            world.banned.push_back(target);
          } else {
            MutexLock lock(&world.mu);
            world.peers[static_cast<size_t>(target)].admin_reserved = false;
          }
          break;
        }
        case 3: {
          tally.Count("admin: dashboard", Envelope(admin.Get("/api/dashboard/summary", auth_headers)));
          break;
        }
        default:
          break;  // a pause: the API's per-address budget is shared by every path
      }
    }
  });

  // The bursts, and the devices leaving.
  std::mt19937_64 burst_random(1);
  int64_t bursts = 0;
  int64_t attempts = 0;
  auto attempt = [&](int peer, AttemptKind kind, const std::string& secret, int64_t ban_ends) {
    attempts++;
    std::string addr = fmt::format("203.0.113.{}:{}", attempts % 250 + 1, 20000 + attempts % 40000);
    stand_in.ConnectAsync(secret, addr, 0, [&, peer, kind, ban_ends](sim::ConnectResult r) {
      std::string outcome = AuthOutcome(r);
      if (kind == AttemptKind::kBanned && r.ok && NowMillis() >= ban_ends) {
        outcome = "200 ok after the ban";
      }
      tally.Count(KindName(kind), outcome);
      std::uniform_int_distribution<int> stay(5'000, 45'000);
      MutexLock lock(&world.mu);
      world.in_flight--;
      if (peer < 0) return;
      PeerState& p = world.peers[static_cast<size_t>(peer)];
      p.in_flight--;
      if (!r.ok) return;
      if (r.id != PeerAuthId(peer)) world.wrong_ids++;
      p.connected++;
      world.devices[r.device] =
          Device{peer, Clock::now() + std::chrono::milliseconds(stay(world.random))};
    });
  };
  auto next_burst = Clock::now();
  while (Clock::now() < end) {
    // Devices whose stay is over leave (a kicked one is gone already).
    {
      MutexLock lock(&world.mu);
      const Clock::time_point now = Clock::now();
      for (auto it = world.devices.begin(); it != world.devices.end();) {
        if (it->second.ends > now) {
          ++it;
          continue;
        }
        stand_in.Disconnect(it->first);
        world.peers[static_cast<size_t>(it->second.peer)].connected--;
        it = world.devices.erase(it);
      }
      // Bans over (with 2 s to spare) give the peer back to the bursts.
      const int64_t wall = NowMillis();
      std::erase_if(world.banned, [&](int i) {
        PeerState& p = world.peers[static_cast<size_t>(i)];
        if (p.banned_until + 2'000 > wall) return false;
        p.admin_reserved = false;
        p.banned_until = 0;
        return true;
      });
    }
    if (Clock::now() < next_burst) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    next_burst += std::chrono::milliseconds(args.burst_every_ms);
    bursts++;
    // 80 % unconnected peers, 8 % wrong secrets, 10 % three shared peers at
    // once, 2 % banned peers (unconnected ones when nobody is banned).
    struct Planned {
      int peer;
      AttemptKind kind;
      int64_t ban_ends = 0;
    };
    std::vector<Planned> plan;
    {
      MutexLock lock(&world.mu);
      const int64_t wall = NowMillis();
      std::vector<int> banned_now;
      for (int i : world.banned) {
        if (world.peers[static_cast<size_t>(i)].banned_until - 2'000 > wall) banned_now.push_back(i);
      }
      int shared[3];
      for (int& s : shared) s = static_cast<int>(burst_random() % kSharedPeers);
      for (int k = 0; k < args.burst; ++k) {
        int roll = static_cast<int>(burst_random() % 100);
        if (roll < 8) {
          plan.push_back({-1, AttemptKind::kBadSecret});
        } else if (roll < 18) {
          plan.push_back({shared[k % 3], AttemptKind::kShared});
        } else if (roll < 20 && !banned_now.empty()) {
          int i = banned_now[burst_random() % banned_now.size()];
          plan.push_back({i, AttemptKind::kBanned, world.peers[static_cast<size_t>(i)].banned_until});
        } else {
          for (int tries = 0; tries < 50; ++tries) {
            int i = kSharedPeers +
                    static_cast<int>(burst_random() % static_cast<uint64_t>(total_peers - kSharedPeers));
            PeerState& p = world.peers[static_cast<size_t>(i)];
            if (p.active && p.connected == 0 && p.in_flight == 0 && !p.admin_reserved) {
              plan.push_back({i, AttemptKind::kFresh});
              p.in_flight++;  // taken now, so no other attempt of this burst picks it
              break;
            }
          }
        }
      }
      for (const Planned& planned : plan) {
        if (planned.peer >= 0 && planned.kind != AttemptKind::kFresh) {
          world.peers[static_cast<size_t>(planned.peer)].in_flight++;
        }
      }
      world.in_flight += static_cast<int64_t>(plan.size());
    }
    std::shuffle(plan.begin(), plan.end(), burst_random);
    // Spread over 200 ms.
    const Clock::time_point burst_start = Clock::now();
    for (size_t k = 0; k < plan.size(); ++k) {
      std::this_thread::sleep_until(burst_start + std::chrono::milliseconds(200) *
                                                      static_cast<int64_t>(k) /
                                                      static_cast<int64_t>(plan.size()));
      const Planned& planned = plan[k];
      std::string secret = planned.kind == AttemptKind::kBadSecret
                               ? fmt::format("soak-wrong-secret-{}", burst_random() % 1'000'000)
                               : PeerSecret(planned.peer);
      attempt(planned.peer, planned.kind, secret, planned.ban_ends);
    }
  }
  const double load_seconds = elapsed();
  load_over = true;
  administrator.join();
  traffic.join();
  // Every attempt answered (each has a 10 s limit of its own).
  for (int i = 0; i < 300; ++i) {
    {
      MutexLock lock(&world.mu);
      if (world.in_flight == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The last traffic goes with the next accounting cycle; then a clean stop,
  // which lets a collection in progress finish.
  const Clock::time_point drain_start = Clock::now();
  while (stand_in.UnreadTraffic() != sim::TrafficTotals{} &&
         Clock::now() - drain_start < std::chrono::seconds(45)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double drain_seconds = std::chrono::duration<double>(Clock::now() - drain_start).count();
  const sim::TrafficTotals unread = stand_in.UnreadTraffic();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sampling_over = true;
  memory.join();
  const int exit_status = stop_panel();
  log_thread.join();
  const sim::TrafficTotals handed = stand_in.HandedOverTraffic();
  const std::map<std::string, int64_t> peaks = stand_in.PeakDevices();
  const int64_t traffic_reads = stand_in.RequestCount("/traffic");
  const int64_t kick_requests = stand_in.RequestCount("/kick");
  const int64_t connections = stand_in.ConnectionsOpened();
  stand_in.Stop();

  // The database, read after the panel has closed it.
  Mutex read_mu;
  auto conn = Connection::OpenReadOnly("file:" + db_path + "?mode=ro", &read_mu);
  if (!conn) Die("open the database: " + conn.error().message());
  auto sum = [&](const char* sql) -> int64_t {
    Result<std::optional<int64_t>> value = (*conn)->QueryInt64(sql);
    if (!value) Die(fmt::format("{}: {}", sql, value.error().message()));
    return value->value_or(0);
  };
  const sim::TrafficTotals counters{sum("SELECT SUM(upload_bytes) FROM peer"),
                                    sum("SELECT SUM(download_bytes) FROM peer")};
  const sim::TrafficTotals samples{sum("SELECT SUM(tx_bytes) FROM traffic_sample"),
                                   sum("SELECT SUM(rx_bytes) FROM traffic_sample")};
  const sim::TrafficTotals hourly{sum("SELECT SUM(tx_bytes) FROM traffic_aggregate_hourly"),
                                  sum("SELECT SUM(rx_bytes) FROM traffic_aggregate_hourly")};
  const int64_t sample_rows = sum("SELECT COUNT(*) FROM traffic_sample");
  const int64_t metric_rows = sum("SELECT COUNT(*) FROM metric_sample");
  const int64_t peer_rows = sum("SELECT COUNT(*) FROM peer");
  conn->reset();

  // Stray output of the panel: before its log is set up, and failures of
  // the log itself, go there.
  int64_t stray_errors = 0;
  std::vector<std::string> stray;
  {
    std::ifstream out(panel_out);
    std::string line;
    while (std::getline(out, line)) {
      if (line.empty()) continue;
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("level") && entry["level"] != "error") continue;
      stray_errors++;
      if (stray.size() < 5) stray.push_back(line.substr(0, 400));
    }
  }

  // --- the summary ---
  int failures = 0;
  auto verdict = [&](bool ok) {
    if (!ok) failures++;
    return ok ? "ok  " : "FAIL";
  };
  std::printf("\nsoak: %d peers seeded in %.1f s (+%d imported); load for %.0f s: %lld bursts of "
              "up to %d attempts every %.1f s, %lld attempts, %lld connections opened by the "
              "stand-in's client\n",
              args.peers, seed_seconds, args.import, load_seconds, static_cast<long long>(bursts),
              args.burst, args.burst_every_ms / 1000.0, static_cast<long long>(attempts),
              static_cast<long long>(connections));
  std::printf("  jobs: %lld traffic reads (accounting cycles), %lld traffic samples written, "
              "%lld metric samples, %lld kick requests; import %.2f s; %lld exports (%s s)\n",
              static_cast<long long>(traffic_reads), static_cast<long long>(sample_rows),
              static_cast<long long>(metric_rows), static_cast<long long>(kick_requests),
              import_seconds, static_cast<long long>(export_count),
              fmt::format("{:.2f}", fmt::join(export_seconds, ", ")).c_str());

  // 1. device limits
  int64_t over = 0;
  int64_t unknown = 0;
  int64_t shared_peak = 0;
  for (const auto& [id, peak] : peaks) {
    auto found = index_by_auth_id.find(id);
    if (found == index_by_auth_id.end()) {
      unknown++;
      continue;
    }
    const int limit = found->second < kSharedPeers ? kSharedLimit : kLimit;
    if (found->second < kSharedPeers) shared_peak = std::max(shared_peak, peak);
    if (peak > limit) {
      over++;
      std::printf("    %s held %lld connections, limit %d\n", id.c_str(),
                  static_cast<long long>(peak), limit);
    }
  }
  int64_t wrong_ids = 0;
  {
    MutexLock lock(&world.mu);
    wrong_ids = world.wrong_ids;
  }
  std::printf("  [%s] device limits: %zu users admitted, %lld over their limit, %lld unknown "
              "ids, %lld admissions under another peer's id (shared peers peaked at %lld of %d)\n",
              verdict(over == 0 && unknown == 0 && wrong_ids == 0), peaks.size(),
              static_cast<long long>(over), static_cast<long long>(unknown),
              static_cast<long long>(wrong_ids), static_cast<long long>(shared_peak), kSharedLimit);

  // 2. bytes
  const bool bytes_ok = unread == sim::TrafficTotals{} && added == handed && handed == counters &&
                        counters == samples && samples == hourly && handed.tx > 0;
  std::printf("  [%s] traffic (tx / rx bytes): added %lld / %lld; handed over %lld / %lld "
              "(unread after %.1f s: %lld / %lld); peer counters %lld / %lld; samples %lld / "
              "%lld; hourly aggregates %lld / %lld\n",
              verdict(bytes_ok), static_cast<long long>(added.tx), static_cast<long long>(added.rx),
              static_cast<long long>(handed.tx), static_cast<long long>(handed.rx), drain_seconds,
              static_cast<long long>(unread.tx), static_cast<long long>(unread.rx),
              static_cast<long long>(counters.tx), static_cast<long long>(counters.rx),
              static_cast<long long>(samples.tx), static_cast<long long>(samples.rx),
              static_cast<long long>(hourly.tx), static_cast<long long>(hourly.rx));

  // 3. answers
  std::printf("  answers by kind:\n");
  const int64_t unexpected = tally.Print();
  for (const std::string& n : admin_notes) std::printf("    note: %s\n", n.c_str());
  const bool answers_ok = unexpected == 0 && kicks_not_effective == 0 && export_mismatches == 0;
  std::printf("  [%s] answers: %lld unexpected; %lld kicks still connected after the answer; "
              "%lld exports with a wrong number of records; %lld peers stored at the end\n",
              verdict(answers_ok), static_cast<long long>(unexpected),
              static_cast<long long>(kicks_not_effective.load()),
              static_cast<long long>(export_mismatches.load()), static_cast<long long>(peer_rows));

  // 4. memory: the second fifth against the last fifth of the load.
  const Phase phase{load_seconds * 0.2, load_seconds * 0.4, load_seconds * 0.8, load_seconds};
  int64_t second_peak = 0;
  int64_t last_peak = 0;
  int64_t overall_peak = 0;
  for (const auto& [t, rss] : rss_samples) {
    if (t >= phase.second_lo && t < phase.second_hi) second_peak = std::max(second_peak, rss);
    if (t >= phase.last_lo && t <= phase.last_hi) last_peak = std::max(last_peak, rss);
    overall_peak = std::max(overall_peak, rss);
  }
  // The peak of each tenth of the load, to show when memory grew.
  std::string tenths;
  for (int k = 0; k < 10; ++k) {
    int64_t peak = 0;
    for (const auto& [t, rss] : rss_samples) {
      if (t >= load_seconds * k / 10 && t < load_seconds * (k + 1) / 10) peak = std::max(peak, rss);
    }
    tenths += fmt::format(" {:.0f}", peak / 1024.0);
  }
  const double ratio = second_peak > 0 ? static_cast<double>(last_peak) / second_peak : 0;
  std::printf("  [%s] resident memory: peak %.1f MiB in %.0f-%.0f s, %.1f MiB in %.0f-%.0f s "
              "(x%.3f; at most x1.10 wanted%s); %.1f MiB peak overall; %zu samples\n",
              args.skip_memory_check ? "skip" : verdict(second_peak > 0 && ratio <= 1.1), second_peak / 1024.0,
              phase.second_lo, phase.second_hi, last_peak / 1024.0, phase.last_lo, phase.last_hi,
              ratio, args.skip_memory_check ? ", not checked: --skip-memory-check" : "",
              overall_peak / 1024.0, rss_samples.size());
  std::printf("         peak of each tenth of the load, MiB:%s\n", tenths.c_str());

  // 5. the log
  std::printf("  [%s] log: %lld lines followed over %lld rotations, %lld error lines; %lld "
              "stray lines on the panel's output\n",
              verdict(log.errors() == 0 && stray_errors == 0), static_cast<long long>(log.lines()),
              static_cast<long long>(log.rotations()), static_cast<long long>(log.errors()),
              static_cast<long long>(stray_errors));
  for (const std::string& line : log.first_errors()) std::printf("    %s\n", line.c_str());
  for (const std::string& line : stray) std::printf("    output: %s\n", line.c_str());

  // The jobs ran as scheduled: a collection per 30 s, metrics per 10 s.
  const int64_t want_cycles = static_cast<int64_t>(load_seconds / 30);
  const int64_t want_metrics = static_cast<int64_t>(load_seconds / 10) - 1;
  const bool jobs_ok = traffic_reads >= want_cycles && metric_rows >= want_metrics &&
                       WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0;
  std::printf("  [%s] jobs and stop: %lld traffic reads (>= %lld wanted), %lld metric samples "
              "(>= %lld wanted); the panel exited with %d\n",
              verdict(jobs_ok), static_cast<long long>(traffic_reads),
              static_cast<long long>(want_cycles), static_cast<long long>(metric_rows),
              static_cast<long long>(want_metrics),
              WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : -1);

  std::printf("soak: %s\n", failures == 0 ? "every check passed" : fmt::format("{} checks failed", failures).c_str());
  ShutdownLog();
  if (args.keep || failures > 0) {
    std::printf("soak: kept %s\n", dir.string().c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::Run(kelto::ParseArgs(argc, argv)); }
