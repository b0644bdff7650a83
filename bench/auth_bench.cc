// Hysteria2's authentication call under load, beside the same server's
// GET /healthz in the same run.
//
// A fresh database with N peers (default 100,000), the stand-in answering
// the online queries at once, and the full route table on a loopback port.
// Prints:
//   * the whole admission (digest, lookup, gate, online query, reservation,
//     stamp) measured in-process one at a time, and the online query alone;
//     the panel's own cost per admission is at most the whole;
//   * one keep-alive connection, one request at a time: an admission (only
//     {"ok":true} answers count) and GET /healthz;
//   * the same parts with 64 threads at once and no HTTP server, whole and
//     one by one (service without the stamp, online query, lookup, stamp,
//     lookup then stamp, one settings read, uncached and through the
//     settings cache): where the time goes;
//   * sustained admissions/s over 64 keep-alive connections, next to
//     GET /healthz/s over the same 64 connections.
//
// Every peer may be admitted, so a refusal or a failed request is a wrong
// result: each is counted apart and fails the run (exit status 1) after the
// figures are printed.
//
// Usage: auth_bench [--peers N] [--seconds S] [--connections C]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "check.h"
#include "http_load.h"
#include "api/routes.h"
#include "auth_client.h"
#include "http/router.h"
#include "http/server.h"
#include "service/admission/connection_stamps.h"
#include "service/admission/hysteria2_auth.h"
#include "service/hysteria2/hysteria2.h"
#include "service/peers/peer_secret.h"
#include "sim.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "store/settings_cache.h"
#include "util/log.h"
#include "util/open_files.h"
#include "util/strings.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Die;
using bench::Percentiles;
using bench::Summarise;
using bench::Throughput;

constexpr char kSecret[] = "bench-machine-secret";

std::string PeerSecret(int i) { return fmt::format("bench-peer-{:06d}", i); }

void Check(const Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
    std::exit(1);
  }
}

void SeedPeers(int count) {
  Check(WithPeerTx([&](PeerTx& tx) -> Status {
          for (int i = 0; i < count; ++i) {
            Peer peer;
            peer.Name = PeerSecret(i);
            peer.AuthId = fmt::format("bench{:013d}", i);
            peer.SecretDigest = TRY(PeerSecretDigest(PeerSecret(i)));
            peer.SecretEncrypted = "";
            peer.QuotaBytes = -1;
            peer.DownloadBytes = 0;
            peer.UploadBytes = 0;
            peer.ExpiresAt = 0;
            // High enough that reservations never refuse during the run.
            peer.MaxDevices = 1'000'000;
            peer.Disabled = 0;
            peer.BannedUntil = 0;
            peer.LastConnectionAt = 0;
            TRY(tx.SavePeer(peer));
          }
          return Ok();
        }),
        "seed peers");
}

// The handler's write: last_connection_at of one peer.
bool Stamp(int64_t peer_id) {
  ColumnValues stamp{{"last_connection_at", NowUnixMillis()}};
  return SharedPeerTx().UpdatePeer({peer_id}, stamp).has_value();
}

// The service's read: the peer whose secret digest matches.
Result<Peer> LookUp(const std::string& secret) {
  std::string digest = TRY(PeerSecretDigest(secret));
  return SharedPeerTx().GetPeer("secret_digest = ?", {digest});
}

// One in-process admission as the handler makes it: service, then stamp.
bool AdmitInProcess(const std::string& secret) {
  Result<Hysteria2Admission> admitted = Hysteria2Auth(secret);
  return admitted && Stamp(admitted->peer_id);
}

int Run(const bench::LoadArgs& args) {
  RaiseOpenFileLimit();
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("kelto-auth-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  InitLogAt((dir / "kelto-admin.log").string());
  Check(InitSqliteDBAt((dir / "kelto-admin.db").string()), "open database");
  Check(runMigrations(), "migrate");
  Check(UpsertConfigValue(kConfigTrafficStatsSecret, kSecret), "secret");

  Clock::time_point seed_start = Clock::now();
  SeedPeers(args.peers);
  std::printf("seeded %d peers in %.1f s\n", args.peers,
              std::chrono::duration<double>(Clock::now() - seed_start).count());

  http::Router engine;
  api::Router(engine);
  http::Server server(engine, http::ServerOptions{});
  Check(server.Bind(), "bind");
  std::thread loop([&] { (void)server.Serve(); });
  // As the server runs it: the handler's connection stamps are queued and
  // written in batches (the in-process admissions below stamp by themselves).
  StartConnectionStamps();

  sim::Options options;
  options.secret = kSecret;
  options.auth_url = fmt::format("http://127.0.0.1:{}/internal/hysteria/auth?access_token={}",
                                 server.port(), kSecret);
  options.online_delay = std::chrono::hours(1);
  sim::Sim stand_in(options);
  Check(stand_in.Start(), "start the stand-in");
  std::string config = (dir / "config.yaml").string();
  {
    FILE* file = std::fopen(config.c_str(), "w");
    std::fprintf(file, "trafficStats:\n  listen: 127.0.0.1:%d\n  secret: %s\n",
                 stand_in.stats_port(), kSecret);
    std::fclose(file);
  }
  setenv("KELTO_HYSTERIA_CONFIG", config.c_str(), 1);

  // Cost per admission, one at a time, in-process.
  constexpr int kSequential = 5000;
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, args.peers - 1);
  std::vector<double> admission_us;
  std::vector<double> online_us;
  for (int i = 0; i < 200; ++i) (void)AdmitInProcess(PeerSecret(pick(random)));  // warm-up
  for (int i = 0; i < kSequential; ++i) {
    std::string secret = PeerSecret(pick(random));
    Clock::time_point start = Clock::now();
    bool ok = AdmitInProcess(secret);
    Clock::time_point middle = Clock::now();
    Result<Hysteria2OnlineMap> online = hysteria2Online();
    Clock::time_point end = Clock::now();
    if (!ok || !online) Die(fmt::format("admission {} failed", i));
    admission_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    online_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  Percentiles admission = Summarise(admission_us);
  Percentiles online = Summarise(online_us);
  std::printf("\nper admission, in-process, %d sequential admissions over %d peers\n", kSequential,
              args.peers);
  std::printf("  whole admission       median %8.1f us   p99 %8.1f us\n", admission.median_us,
              admission.p99_us);
  std::printf("  online query alone    median %8.1f us   p99 %8.1f us\n", online.median_us,
              online.p99_us);

  // One at a time over one keep-alive connection: an admission and a
  // GET /healthz of the same server, side by side.
  {
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const std::string target = fmt::format("/internal/hysteria/auth?access_token={}", kSecret);
    std::vector<double> auth_us;
    std::vector<double> health_us;
    int64_t not_admitted = 0;
    for (int i = 0; i < kSequential; ++i) {
      std::string body = fmt::format(R"({{"addr":"203.0.113.7:40000","auth":"{}","tx":0}})",
                                     PeerSecret(pick(random)));
      Clock::time_point start = Clock::now();
      httplib::Result admitted = client.Post(target, body, "application/json");
      Clock::time_point middle = Clock::now();
      httplib::Result health = client.Get("/healthz");
      Clock::time_point end = Clock::now();
      if (!admitted || !health || health->status != 200) {
        Die(fmt::format("request {} over HTTP failed: admission {}, GET /healthz {}", i,
                        admitted ? std::to_string(admitted->status) : httplib::to_string(admitted.error()),
                        health ? std::to_string(health->status) : httplib::to_string(health.error())));
      }
      // Only an admission counts as one: a refusal is cheaper.
      if (admitted->status == 200 && admitted->body.starts_with(R"({"ok":true)")) {
        auth_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
      } else {
        not_admitted++;
      }
      health_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    }
    if (auth_us.empty()) Die("no request over HTTP was admitted");
    Percentiles auth = Summarise(auth_us);
    Percentiles health = Summarise(health_us);
    std::printf("\nover HTTP, one keep-alive connection, %d requests each\n", kSequential);
    std::printf("  POST /internal/hysteria/auth  median %8.1f us   p99 %8.1f us   (%zu admitted, "
                "%lld not admitted and left out)\n",
                auth.median_us, auth.p99_us, auth_us.size(), static_cast<long long>(not_admitted));
    std::printf("  GET /healthz                  median %8.1f us   p99 %8.1f us\n", health.median_us,
                health.p99_us);
    bench::CheckEqual(not_admitted, int64_t{0}, "one connection: admissions refused");
  }

  // The same parts concurrently, without the panel's HTTP server: where the
  // time of an admission goes when many arrive at once.
  auto concurrent = [&](auto work) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < args.connections; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(t) + 1000u);
        std::uniform_int_distribution<int> which(0, args.peers - 1);
        while (!stop.load(std::memory_order_relaxed)) {
          if (work(PeerSecret(which(rng)))) done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds / 2));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    return static_cast<double>(done.load()) /
           std::chrono::duration<double>(Clock::now() - start).count();
  };
  double inprocess_rate = concurrent([](const std::string& secret) { return AdmitInProcess(secret); });
  double service_rate =
      concurrent([](const std::string& secret) { return Hysteria2Auth(secret).has_value(); });
  double online_rate = concurrent([](const std::string&) { return hysteria2Online().has_value(); });
  double lookup_rate =
      concurrent([](const std::string& secret) { return LookUp(secret).has_value(); });
  const int64_t peers_stored = args.peers;
  std::atomic<int64_t> next_id{0};
  double stamp_rate = concurrent([&](const std::string&) {
    return Stamp(next_id.fetch_add(1, std::memory_order_relaxed) % peers_stored + 1);
  });
  double lookup_stamp_rate = concurrent([](const std::string& secret) {
    Result<Peer> peer = LookUp(secret);
    return peer && Stamp(*peer->Id);
  });
  double setting_rate = concurrent(
      [](const std::string&) { return GetConfig(kConfigTrafficStatsSecret).has_value(); });
  double cached_setting_rate = concurrent(
      [](const std::string&) { return CachedConfig(kConfigTrafficStatsSecret).has_value(); });
  std::printf("\nin-process, %d threads\n", args.connections);
  std::printf("  admissions (service + stamp)  %9.0f /s\n", inprocess_rate);
  std::printf("  service alone, no stamp       %9.0f /s\n", service_rate);
  std::printf("  online queries alone          %9.0f /s\n", online_rate);
  std::printf("  digest + peer lookup alone    %9.0f /s\n", lookup_rate);
  std::printf("  stamp alone                   %9.0f /s\n", stamp_rate);
  std::printf("  lookup, then stamp            %9.0f /s\n", lookup_stamp_rate);
  std::printf("  one settings read alone       %9.0f /s\n", setting_rate);
  std::printf("  the same through the cache    %9.0f /s\n", cached_setting_rate);

  // Sustained rates over HTTP, auth and healthz in the same run.
  std::string auth_target = fmt::format("/internal/hysteria/auth?access_token={}", kSecret);
  int peers = args.peers;
  int64_t auth_failures = 0;
  double auth_rate = Throughput(
      server.port(), args.connections, args.seconds,
      [&](httplib::Client& client, std::mt19937& rng, const std::string&) {
        std::uniform_int_distribution<int> which(0, peers - 1);
        std::string body = fmt::format(R"({{"addr":"203.0.113.7:40000","auth":"{}","tx":0}})",
                                       PeerSecret(which(rng)));
        httplib::Result answer = client.Post(auth_target, body, "application/json");
        return answer && answer->status == 200 && answer->body.starts_with(R"({"ok":true)");
      },
      &auth_failures);
  int64_t guard_failures = 0;
  double guard_rate = Throughput(
      server.port(), args.connections, args.seconds / 2,
      [&](httplib::Client& client, std::mt19937&, const std::string&) {
        httplib::Result answer =
            client.Post(auth_target, R"({"addr":"203.0.113.7:40000"})", "application/json");
        return answer && answer->status == 400;
      },
      &guard_failures);
  int64_t health_failures = 0;
  double health_rate = Throughput(
      server.port(), args.connections, args.seconds,
      [](httplib::Client& client, std::mt19937&, const std::string&) {
        httplib::Result answer = client.Get("/healthz");
        return answer && answer->status == 200;
      },
      &health_failures);
  std::printf("\nsustained over %d keep-alive connections, %.0f s each\n", args.connections,
              args.seconds);
  std::printf("  POST /internal/hysteria/auth  %9.0f admissions/s  (%lld failed)\n", auth_rate,
              static_cast<long long>(auth_failures));
  std::printf("  same, body refused (guards, request log and binding only)\n"
              "                                %9.0f requests/s    (%lld failed)\n",
              guard_rate, static_cast<long long>(guard_failures));
  std::printf("  GET /healthz                  %9.0f requests/s    (%lld failed)\n", health_rate,
              static_cast<long long>(health_failures));
  std::printf("  ratio auth / healthz          %9.2f\n", auth_rate / health_rate);
  bench::CheckEqual(auth_failures, int64_t{0}, "sustained: admissions refused or failed");
  bench::CheckEqual(guard_failures, int64_t{0}, "sustained: bodies refused other than with 400, or failed");
  bench::CheckEqual(health_failures, int64_t{0}, "sustained: GET /healthz other than 200, or failed");

  StopConnectionStamps();
  stand_in.Stop();
  return bench::FinishRun(server, loop, dir);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::Run(kelto::bench::ParseLoadArgs(argc, argv)); }
