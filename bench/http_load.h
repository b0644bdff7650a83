// What the in-process HTTP benchmarks (auth_bench, subscription_bench)
// share: their three flags, a stop for a broken set-up, the median and p99
// of timed samples, and sustained requests per second over keep-alive
// connections.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "http/server.h"
#include "store/database.h"
#include "util/log.h"

namespace kelto::bench {

struct LoadArgs {
  int peers = 100'000;
  double seconds = 5;
  int connections = 64;
};

// --peers N, --seconds S and --connections C, each optional.
inline LoadArgs ParseLoadArgs(int argc, char** argv) {
  LoadArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--peers") args.peers = std::atoi(argv[i + 1]);
    if (name == "--seconds") args.seconds = std::atof(argv[i + 1]);
    if (name == "--connections") args.connections = std::atoi(argv[i + 1]);
  }
  return args;
}

// Stops the benchmark at once: the server's threads are still running, so
// there is no orderly return from it.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Percentiles {
  double median_us;
  double p99_us;
};

inline Percentiles Summarise(std::vector<double>& samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    return samples_us[std::min(samples_us.size() - 1, static_cast<size_t>(q * samples_us.size()))];
  };
  return {at(0.5), at(0.99)};
}

// Requests per second over `connections` keep-alive connections to
// 127.0.0.1:`port` for `seconds`. `make_request(client, random, address)`
// sends one request and says whether its answer was the right one; `address`
// is a client address of its own for each request ("10.<connection>.x.y"),
// for requests that name the client they come from. The failed ones are
// counted into `failures`, not into the rate.
template <typename MakeRequest>
double Throughput(int port, int connections, double seconds, MakeRequest make_request,
                  int64_t* failures) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      // As Hysteria2's own client does; with Nagle on, a POST's body waits
      // for the ACK of its headers (up to 40 ms of delayed ACK).
      client.set_tcp_nodelay(true);
      std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1);
      uint32_t sent = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string address = fmt::format("10.{}.{}.{}", t, (sent >> 8) & 0xFF, sent & 0xFF);
        ++sent;
        if (make_request(client, random, address)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failures = failed.load();
  return static_cast<double>(done.load()) / elapsed;
}

// The end of a run: the server stopped and its loop joined, the database and
// the log closed, the run's folder removed; the exit status of the checks.
inline int FinishRun(http::Server& server, std::thread& loop, const std::filesystem::path& dir) {
  (void)server.Shutdown(std::chrono::seconds(3));
  loop.join();
  (void)CloseSqliteDB();
  ShutdownLog();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return CheckedExit();
}

}  // namespace kelto::bench
