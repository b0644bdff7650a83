// GET /sub/<token> under load, beside the same server's GET /healthz in the
// same run.
//
// A fresh database with N peers (default 100,000) written as an older
// version wrote them, without subscription tokens; the start-up backfill
// gives each its token (timed), and the full route table serves on a
// loopback port. Prints:
//   * the backfill's time;
//   * one keep-alive connection, one request at a time: GET /sub/<token>
//     and GET /healthz, median and p99;
//   * sustained requests/s over 64 keep-alive connections, each request for
//     a token drawn at random from all N and from a client address of its
//     own (X-Forwarded-For through the loopback proxy the panel trusts), so
//     that the limits of 60 a minute per client and 30 per token stay out
//     of the way as they would for many real clients; next to it
//     GET /healthz over the same connections, and the ratio.
//
// Every answer must be 200 with the plain profile of the peer the token
// belongs to (its share URI, which holds its secret); anything else is a
// wrong result, counted, and fails the run (exit status 1) after the
// figures are printed.
//
// Usage: subscription_bench [--peers N] [--seconds S] [--connections C]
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

#include "api/routes.h"
#include "check.h"
#include "http_load.h"
#include "http/router.h"
#include "http/server.h"
#include "service/peers/peer_secret.h"
#include "service/subscription/subscription_service.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "store/subscription_store.h"
#include "util/crypto.h"
#include "util/log.h"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Die;
using bench::Percentiles;
using bench::Summarise;
using bench::Throughput;

void CheckOk(const Status& status, const char* what) {
  if (!status) Die(fmt::format("{}: {}", what, status.error().message()));
}

std::string PeerSecret(int i) { return fmt::format("bench-peer-{:06d}", i); }

// Peers as they were before subscriptions: sealed secrets, no token.
std::vector<int64_t> SeedPeers(int count) {
  std::vector<int64_t> ids(static_cast<size_t>(count));
  Bytes sealing_key = *GetOrCreatePeerSecretEncryptionKey();
  CheckOk(WithPeerTx([&](PeerTx& tx) -> Status {
            for (int i = 0; i < count; ++i) {
              Peer peer;
              peer.Name = fmt::format("peer{:06d}", i);
              peer.AuthId = fmt::format("bench{:013d}", i);
              peer.SecretDigest = TRY(PeerSecretDigest(PeerSecret(i)));
              peer.SecretEncrypted = TRY(EncryptAESGCM(PeerSecret(i), sealing_key));
              peer.QuotaBytes = -1;
              ids[static_cast<size_t>(i)] = TRY(tx.SavePeer(peer));
            }
            return Ok();
          }),
          "seed peers");
  return ids;
}

// Every peer's token, by index, opened from its stored form.
std::vector<std::string> ReadTokens(const std::vector<int64_t>& ids) {
  Bytes sealing_key = *GetOrCreatePeerSecretEncryptionKey();
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (int64_t id : ids) {
    Result<StoredSubscriptionToken> stored = GetPeerSubscriptionToken(id);
    if (!stored) Die(fmt::format("peer {} has no token after the backfill", id));
    Result<std::string> token = DecryptAESGCM(stored->ciphertext, sealing_key);
    if (!token) Die(fmt::format("peer {}: token cannot be opened", id));
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

// The plain profile of peer `i`: its share URI, whose user info is its
// secret (letters, digits, "-" need no escaping).
bool IsProfileOf(const httplib::Result& answer, int i) {
  return answer && answer->status == 200 &&
         answer->body.starts_with("hysteria2://" + PeerSecret(i) + "@vpn.example.com:443/") &&
         answer->body.ends_with("#peer" + fmt::format("{:06d}", i) + "\n");
}

int Run(const bench::LoadArgs& args) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("kelto-subscription-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  InitLogAt((dir / "kelto-admin.log").string());
  CheckOk(InitSqliteDBAt((dir / "kelto-admin.db").string()), "open database");
  CheckOk(runMigrations(), "migrate");

  const std::string config = (dir / "config.yaml").string();
  {
    FILE* file = std::fopen(config.c_str(), "w");
    std::fprintf(file, "listen: :443\n");
    std::fclose(file);
  }
  setenv("KELTO_HYSTERIA_CONFIG", config.c_str(), 1);
  setenv("KELTO_PUBLIC_HOST", "vpn.example.com", 1);
  setenv("KELTO_PUBLIC_PORT", "443", 1);

  Clock::time_point seed_start = Clock::now();
  std::vector<int64_t> ids = SeedPeers(args.peers);
  std::printf("seeded %d peers without tokens in %.1f s\n", args.peers,
              std::chrono::duration<double>(Clock::now() - seed_start).count());

  Clock::time_point backfill_start = Clock::now();
  Result<int64_t> given = service::BackfillSubscriptionTokens();
  if (!given) Die("backfill: " + given.error().message());
  std::printf("start-up backfill: %lld tokens in %.2f s\n", static_cast<long long>(*given),
              std::chrono::duration<double>(Clock::now() - backfill_start).count());
  bench::CheckEqual(*given, static_cast<int64_t>(args.peers), "backfill: tokens given");
  const std::vector<std::string> tokens = ReadTokens(ids);

  http::Router engine;
  api::Router(engine);
  http::Server server(engine, http::ServerOptions{});
  CheckOk(server.Bind(), "bind");
  std::thread loop([&] { (void)server.Serve(); });

  const int peers = args.peers;
  auto get_profile = [&](httplib::Client& client, std::mt19937& rng,
                         const std::string& client_address) {
    std::uniform_int_distribution<int> which(0, peers - 1);
    const int i = which(rng);
    httplib::Result answer = client.Get("/sub/" + tokens[static_cast<size_t>(i)] + "?format=plain",
                                        {{"X-Forwarded-For", client_address}});
    return IsProfileOf(answer, i);
  };
  auto get_health = [](httplib::Client& client, std::mt19937&, const std::string&) {
    httplib::Result answer = client.Get("/healthz");
    return answer && answer->status == 200;
  };

  // One at a time over one keep-alive connection, side by side.
  {
    constexpr int kSequential = 2000;
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::mt19937 rng(7);
    std::vector<double> sub_us;
    std::vector<double> health_us;
    int64_t wrong = 0;
    for (int i = 0; i < kSequential; ++i) {
      Clock::time_point start = Clock::now();
      const bool profile_ok = get_profile(client, rng, fmt::format("10.250.{}.{}", i >> 8, i & 0xFF));
      Clock::time_point middle = Clock::now();
      const bool health_ok = get_health(client, rng, "");
      Clock::time_point end = Clock::now();
      if (!profile_ok || !health_ok) ++wrong;
      sub_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
      health_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    }
    Percentiles sub = Summarise(sub_us);
    Percentiles health = Summarise(health_us);
    std::printf("\nover HTTP, one keep-alive connection, %d requests each\n", kSequential);
    std::printf("  GET /sub/<token>   median %8.1f us   p99 %8.1f us\n", sub.median_us, sub.p99_us);
    std::printf("  GET /healthz       median %8.1f us   p99 %8.1f us\n", health.median_us,
                health.p99_us);
    bench::CheckEqual(wrong, int64_t{0}, "one at a time: wrong or failed answers");
  }

  int64_t sub_failures = 0;
  const double sub_rate =
      Throughput(server.port(), args.connections, args.seconds, get_profile, &sub_failures);
  int64_t health_failures = 0;
  const double health_rate =
      Throughput(server.port(), args.connections, args.seconds, get_health, &health_failures);
  std::printf("\nsustained over %d keep-alive connections, %.0f s each, %d peers\n",
              args.connections, args.seconds, args.peers);
  std::printf("  GET /sub/<token>   %9.0f requests/s  (%lld wrong or failed)\n", sub_rate,
              static_cast<long long>(sub_failures));
  std::printf("  GET /healthz       %9.0f requests/s  (%lld failed)\n", health_rate,
              static_cast<long long>(health_failures));
  std::printf("  ratio sub / healthz %8.2f   (goal >= 0.30)\n", sub_rate / health_rate);
  bench::CheckEqual(sub_failures, int64_t{0}, "sustained: GET /sub answers wrong or failed");
  bench::CheckEqual(health_failures, int64_t{0}, "sustained: GET /healthz other than 200, or failed");

  return bench::FinishRun(server, loop, dir);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::Run(kelto::bench::ParseLoadArgs(argc, argv)); }
