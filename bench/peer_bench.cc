// The administrator's peer list, import and export over a real database.
//
// Each database is a file in a temporary folder, brought up by the same
// start-up as the server's (InitSqlAt: migrations, settings, the installer
// peer). The Hysteria2 configuration points at the stand-in
// (tools/hysteria-sim) on loopback, so every page asks a real Traffic Stats
// API for the online map, as the server does; nobody is online there, so the
// map is empty.
//
//   * paging with 100,000 peers stored (create times spread over a year, in
//     an order unrelated to their ids): the first page and page 5,000 of 20,
//     unfiltered, with a name filter matching 10 % of the peers and with one
//     matching a single peer; the same two unfiltered pages from the store
//     alone (no online query), for scale;
//   * an import of 5,000 records with their secrets into a new installation
//     (a new database for every iteration) and into one that already holds
//     those 5,000 (every record updates, and the updated peers are
//     disconnected through the stand-in);
//   * an export with secrets of 5,000 peers: every secret opened, then the
//     file encoded.
//
// Every iteration is timed on its own (manual time, so a new database made
// for an iteration is not counted); besides the mean, each benchmark prints
// the median, the 99th percentile and the maximum of its iterations in ms.
// Every result is checked (page sizes, totals, the online state, the peers
// stored after an import); a wrong one stops the benchmark with an error and
// fails the run (exit status 1).
//
// Usage: peer_bench [--plan] [Google Benchmark flags, e.g.
//        --benchmark_filter=page]
//   --plan  prints SQLite's query plan of the page statements and stops.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "check.h"
#include "api/peer_export_file.h"
#include "service/peers/peer_secret.h"
#include "service/peers/peer_service.h"
#include "service/peers/peer_transfer.h"
#include "sim.h"
#include "store/bootstrap.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/peer_store.h"
#include "store/startup.h"
#include "util/log.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kStatsSecret[] = "bench-traffic-stats-secret";
constexpr int kPagingPeers = 100'000;
constexpr int kTransferPeers = 5'000;
constexpr int64_t kPageSize = 20;

// Every tenth peer's name starts with the same word: a filter on it matches
// 10 % of the peers.
constexpr const char* kNameWords[] = {"alpha", "bravo", "charlie", "delta", "echo",
                                      "foxtrot", "golf", "hotel", "india", "juliet"};

// The run's temporary folder, removed on the way out whatever happens.
std::filesystem::path& RunFolder() {
  static std::filesystem::path folder;
  return folder;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "peer_bench: %s\n", what.c_str());
  if (!RunFolder().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(RunFolder(), ignored);
  }
  std::_Exit(1);
}

void Check(const Status& status, const char* what) {
  if (!status) Die(fmt::format("{}: {}", what, status.error().message()));
}

template <typename T>
T Take(Result<T> result, const char* what) {
  if (!result) Die(fmt::format("{}: {}", what, result.error().message()));
  return std::move(*result);
}

std::string PeerName(int i) { return fmt::format("{}-{:06d}", kNameWords[i % 10], i); }
std::string PeerSecret(int i) { return fmt::format("bench-secret-{:06d}", i); }

// "YYYY-MM-DD HH:MM:SS" in UTC, as the database stamps rows.
std::string StoredTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string RandomHex() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}{:08x}", device(), device(), device());
}

// The folder of every database of the run, and the stand-in they point at.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }

  std::string PathOf(std::string_view name) const { return (dir_ / name).string(); }

  // Opens the database file at `path` as the process-wide database (a no-op
  // when it already is), through the server's start-up.
  void Use(const std::string& path) {
    if (path == current_) return;
    (void)CloseSqliteDB();
    current_.clear();
    Check(InitSqlAt(path), "start-up");
    current_ = path;
  }

  // A new installation at `path`: any earlier file there is removed first.
  void Fresh(const std::string& path) {
    (void)CloseSqliteDB();
    current_.clear();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ignored;
      std::filesystem::remove(path + suffix, ignored);
    }
    Use(path);
  }

  sim::Sim& stand_in() { return *stand_in_; }

  void Close() {
    (void)CloseSqliteDB();
    current_.clear();
    stand_in_->Stop();
    ShutdownLog();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-peer-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Die("cannot make a temporary folder");
    dir_ = pattern;
    RunFolder() = dir_;
    // The page's warning when Hysteria2 cannot be asked goes to this file,
    // not into the benchmark's output.
    InitLogAt(PathOf("kelto-admin.log"));
    // The start-up creates the first administrator and the installer peer
    // from these; throwaway values for throwaway databases.
    setenv(kAdminInitialPasswordEnv, RandomHex().c_str(), 1);
    setenv(kAdminConPassEnv, RandomHex().c_str(), 1);
    setenv(kTrafficStatsSecretEnv, kStatsSecret, 1);

    sim::Options options;
    options.secret = kStatsSecret;
    stand_in_ = std::make_unique<sim::Sim>(options);
    Check(stand_in_->Start(), "start the stand-in");
    std::string config = PathOf("hysteria.yaml");
    FILE* file = std::fopen(config.c_str(), "w");
    if (file == nullptr) Die("cannot write the Hysteria2 configuration");
    std::fprintf(file, "trafficStats:\n  listen: 127.0.0.1:%d\n  secret: %s\n",
                 stand_in_->stats_port(), kStatsSecret);
    std::fclose(file);
    setenv("KELTO_HYSTERIA_CONFIG", config.c_str(), 1);
  }

  std::filesystem::path dir_;
  std::string current_;
  std::unique_ptr<sim::Sim> stand_in_;
};

// Stores `count` peers with real secret digests and sealed secrets, in one
// transaction. With `spread_times`, create times are spread over the year
// before now in an order unrelated to the ids, so that sorting by create time
// has real work to do.
void SeedPeers(int count, bool spread_times) {
  std::vector<Peer> peers(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Peer& peer = peers[static_cast<size_t>(i)];
    peer.Name = PeerName(i);
    peer.Remark = fmt::format("seeded {}", i);
    peer.AuthId = fmt::format("bench{:011d}", i);
    peer.SecretDigest = Take(PeerSecretDigest(PeerSecret(i)), "secret digest");
    peer.SecretEncrypted = Take(EncryptPeerSecret(PeerSecret(i)), "seal secret");
    peer.QuotaBytes = (i % 3 == 0) ? -1 : int64_t{50} << 30;
    peer.DownloadBytes = int64_t{i} * 1000;
    peer.UploadBytes = int64_t{i} * 100;
    peer.MaxDevices = 3;
  }
  std::mt19937_64 random(7);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::uniform_int_distribution<int64_t> age(60, 365 * 24 * 3600);
  Check(WithPeerTx([&](PeerTx& tx) -> Status {
          for (const Peer& peer : peers) {
            int64_t id = TRY(tx.SavePeer(peer));
            if (spread_times) {
              ColumnValues created{{"create_time", StoredTime(now - age(random))}};
              TRY(tx.UpdatePeer({id}, created));
            }
          }
          return Ok();
        }),
        "seed peers");
}

int64_t StoredPeers() {
  return Take(CurrentDatabase()->WithConnection([](Connection& conn) {
                return conn.QueryInt64("SELECT COUNT(*) FROM peer", {});
              }),
              "count peers")
      .value_or(0);
}

// Samples of one benchmark run, in seconds, reported as counters in ms.
class Samples {
 public:
  template <typename F>
  void Time(benchmark::State& state, F&& work) {
    Clock::time_point start = Clock::now();
    std::forward<F>(work)();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    seconds_.push_back(seconds);
  }

  void Report(benchmark::State& state) {
    if (seconds_.empty()) return;
    std::sort(seconds_.begin(), seconds_.end());
    auto at = [&](double q) {
      return seconds_[std::min(seconds_.size() - 1, static_cast<size_t>(q * static_cast<double>(seconds_.size())))];
    };
    state.counters["p50_ms"] = at(0.5) * 1e3;
    state.counters["p99_ms"] = at(0.99) * 1e3;
    state.counters["max_ms"] = seconds_.back() * 1e3;
  }

 private:
  std::vector<double> seconds_;
};

// ---------------------------------------------------------------------------
// Paging

const std::string& PagingDatabase() {
  static const std::string path = [] {
    World& world = World::Get();
    std::string db = world.PathOf("paging.db");
    world.Fresh(db);
    Clock::time_point start = Clock::now();
    SeedPeers(kPagingPeers, /*spread_times=*/true);
    std::fprintf(stderr, "seeded %d peers for paging in %.1f s\n", kPagingPeers,
                 std::chrono::duration<double>(Clock::now() - start).count());
    return db;
  }();
  return path;
}

struct PageCase {
  const char* label;
  int64_t page;
  std::optional<std::string> name;
  size_t records;  // expected on the page
  int64_t total;   // expected matches
  bool with_online = true;
};

// The installer peer is stored too, so the unfiltered total is one more.
const std::vector<PageCase>& PageCases() {
  static const std::vector<PageCase> cases{
      {"page/all/first", 1, std::nullopt, 20, kPagingPeers + 1},
      {"page/all/5000", 5000, std::nullopt, 20, kPagingPeers + 1},
      {"page/name_10pct/first", 1, "bravo", 20, kPagingPeers / 10},
      {"page/name_10pct/last_500", 500, "bravo", 20, kPagingPeers / 10},
      {"page/name_10pct/5000_past_end", 5000, "bravo", 0, kPagingPeers / 10},
      {"page/name_one/first", 1, "-054321", 1, 1},
      {"page/name_one/5000_past_end", 5000, "-054321", 0, 1},
      {"store_page_no_online_query/all/first", 1, std::nullopt, 20, kPagingPeers + 1, false},
      {"store_page_no_online_query/all/5000", 5000, std::nullopt, 20, kPagingPeers + 1, false},
  };
  return cases;
}

void BM_Page(benchmark::State& state, const PageCase& c) {
  World::Get().Use(PagingDatabase());
  PeerPageQuery query;
  query.page_num = c.page;
  query.page_size = kPageSize;
  query.name = c.name;
  Samples samples;
  for (auto _ : state) {
    size_t records = 0;
    int64_t total = 0;
    std::string online_state = std::string(service::kOnlineStateOk);
    samples.Time(state, [&] {
      if (c.with_online) {
        Result<service::PeerPageVo> page = service::PagePeer(query);
        if (!page) Die(fmt::format("{}: {}", c.label, page.error().message()));
        records = page->records.size();
        total = page->total;
        online_state = page->onlineState;
        benchmark::DoNotOptimize(page);
      } else {
        Result<PeerPage> page = kelto::PagePeer(query);
        if (!page) Die(fmt::format("{}: {}", c.label, page.error().message()));
        records = page->peers.size();
        total = page->total;
        benchmark::DoNotOptimize(page);
      }
    });
    if (records != c.records || total != c.total || online_state != service::kOnlineStateOk) {
      bench::Wrong(state, fmt::format("{}: {} records of {} ({}), want {} of {}", c.label, records, total,
                                      online_state, c.records, c.total));
      break;
    }
  }
  samples.Report(state);
}

// SQLite's plan of the statements a page runs (every column, as the page
// selects them).
void PrintPlans() {
  World::Get().Use(PagingDatabase());
  const char* statements[] = {
      "SELECT COUNT(*) FROM peer",
      "SELECT * FROM peer ORDER BY create_time DESC, id DESC LIMIT 20 OFFSET 99980",
      "SELECT COUNT(*) FROM peer WHERE name LIKE '%bravo%'",
      "SELECT * FROM peer WHERE name LIKE '%bravo%' ORDER BY create_time DESC, id DESC "
      "LIMIT 20 OFFSET 0",
  };
  for (const char* sql : statements) {
    std::printf("%s\n", sql);
    Check(CurrentDatabase()->WithConnection([&](Connection& conn) {
            return conn.Query(fmt::format("EXPLAIN QUERY PLAN {}", sql), {},
                              [](const Row& row) { std::printf("  %s\n", row.Text(3).c_str()); });
          }),
          "query plan");
  }
}

// ---------------------------------------------------------------------------
// Import and export

// What an export with secrets of another installation holds for 5,000 peers.
const std::vector<PeerExport>& ImportRecords() {
  static const std::vector<PeerExport> records = [] {
    std::vector<PeerExport> out;
    for (int i = 0; i < kTransferPeers; ++i) {
      PeerExport record;
      record.id = i + 2;
      record.authId = fmt::format("import{:010d}", i);
      record.name = fmt::format("import-{:05d}", i);
      record.remark = fmt::format("office {}", i % 40);
      record.secret = fmt::format("import-secret-{:05d}", i);
      record.quotaBytes = (i % 4 == 0) ? -1 : int64_t{20} << 30;
      record.downloadBytes = int64_t{i} * 4096;
      record.uploadBytes = int64_t{i} * 512;
      record.expiresAt = (i % 5 == 0) ? 0 : int64_t{1'900'000'000'000};
      record.maxDevices = 1 + i % 5;
      record.disabled = (i % 50 == 0) ? 1 : 0;
      out.push_back(std::move(record));
    }
    return out;
  }();
  return records;
}

void BM_ImportIntoEmpty(benchmark::State& state) {
  World& world = World::Get();
  const std::string path = world.PathOf("import-empty.db");
  const std::vector<PeerExport>& records = ImportRecords();
  Samples samples;
  for (auto _ : state) {
    world.Fresh(path);  // not timed
    samples.Time(state, [&] { Check(service::UpsertPeerExport(records), "import into empty"); });
    if (int64_t stored = StoredPeers(); stored != kTransferPeers + 1) {
      bench::Wrong(state, fmt::format("{} peers stored after the import", stored));
      break;
    }
  }
  samples.Report(state);
}

void BM_ImportIntoFull(benchmark::State& state) {
  World& world = World::Get();
  const std::string path = world.PathOf("import-full.db");
  const std::vector<PeerExport>& records = ImportRecords();
  world.Fresh(path);
  Check(service::UpsertPeerExport(records), "first import");
  size_t kicks_before = world.stand_in().Kicks().size();
  Samples samples;
  for (auto _ : state) {
    samples.Time(state, [&] { Check(service::UpsertPeerExport(records), "import into full"); });
    if (int64_t stored = StoredPeers(); stored != kTransferPeers + 1) {
      bench::Wrong(state, fmt::format("{} peers stored after the import", stored));
      break;
    }
  }
  // How many ids the updated peers' disconnects sent to the stand-in.
  std::vector<std::vector<std::string>> kicks = world.stand_in().Kicks();
  size_t kicked = 0;
  for (size_t i = kicks_before; i < kicks.size(); ++i) kicked += kicks[i].size();
  state.counters["kicked_per_import"] =
      static_cast<double>(kicked) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  samples.Report(state);
}

const std::string& ExportDatabase() {
  static const std::string path = [] {
    World& world = World::Get();
    std::string db = world.PathOf("export.db");
    world.Fresh(db);
    SeedPeers(kTransferPeers, /*spread_times=*/false);
    return db;
  }();
  return path;
}

void BM_ExportWithSecrets(benchmark::State& state) {
  World::Get().Use(ExportDatabase());
  Samples samples;
  size_t bytes = 0;
  for (auto _ : state) {
    size_t records = 0;
    samples.Time(state, [&] {
      std::vector<PeerExport> exported = Take(service::ListExportPeer(true), "export");
      std::string file = api::EncodePeerExportFile(exported);
      records = exported.size();
      bytes = file.size();
      benchmark::DoNotOptimize(file);
    });
    if (records != kTransferPeers + 1) {
      bench::Wrong(state, fmt::format("{} records exported", records));
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  samples.Report(state);
}

void Register() {
  for (const PageCase& c : PageCases()) {
    benchmark::RegisterBenchmark(c.label, [&c](benchmark::State& state) { BM_Page(state, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200);
  }
  benchmark::RegisterBenchmark("import/5000/into_empty", BM_ImportIntoEmpty)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::RegisterBenchmark("import/5000/into_full_all_update", BM_ImportIntoFull)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::RegisterBenchmark("export/5000/with_secrets_and_file", BM_ExportWithSecrets)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(30);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  bool plan = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--plan") {
      plan = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  if (plan) {
    kelto::PrintPlans();
  } else {
    kelto::Register();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  kelto::World::Get().Close();
  return kelto::bench::CheckedExit();
}
