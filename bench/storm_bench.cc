// A reconnect storm, as when the proxy server restarts and every client
// connects again at once.
//
// The panel runs as its own process (the built kelto-admin), its database
// filled beforehand with N peers (default 100,000). The stand-in runs here:
// its Traffic Stats API answers the panel's online queries and its client
// side sends the attempts, connecting as the real server's client does (a new
// connection for every attempt made while the others are busy, at most 2 idle
// ones kept, 10 s per attempt). Within one second it starts
//   * one attempt each for C different peers (default 20,000), and
//   * H attempts (default 1,000) for one peer that allows 3 devices and has
//     one online already,
// in a shuffled order, evenly spread. Meanwhile probers ask GET /healthz and
// GET /api/admin/me (logged in) about 4 times a second per path from each of
// a few loopback addresses (the API allows 5 a second per path and address).
//
// Prints the time until every attempt is answered, answer latency p50/p99,
// how many of the C attempts were admitted within 3 s of their start (answers
// that refuse are counted apart, by HTTP status), the probers' latency
// p50/p99, the panel's peak threads and resident memory, the stand-in's own
// time per /online answer (its share of each online query), and the
// over-admissions: devices admitted beyond a peer's limit, counting the
// devices the stand-in had online before the storm. Any over-admission fails
// the run (exit status 1) after the figures are printed.
//
// With --restart, the storm of a large server after a restart: nobody is
// online, and every stored peer but the shared one makes one attempt
// (default 100,000 peers) within 5 s; the goal is every attempt answered
// within 10 s of its start.
//
// Usage: storm_bench [--peers N] [--clients C] [--hot H] [--spread-ms MS]
//                    [--within-ms MS] [--probe-addresses K] [--panel PATH]
//        storm_bench --restart [--peers N] [--spread-ms MS] [--within-ms MS] ...
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth_client.h"
#include "check.h"
#include "panel_launch.h"
#include "service/peers/peer_secret.h"
#include "sim.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"
#include "util/log.h"
#include "util/open_files.h"


namespace kelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kSecret[] = "storm-machine-secret";
constexpr char kAdminPassword[] = "storm-admin-password-1";
constexpr int kHotMaxDevices = 3;
constexpr int kMaxDevices = 2;

struct Args {
  int peers = 100'000;
  int clients = 20'000;
  int hot = 1'000;
  int spread_ms = 1'000;
  // An admission within this much of its start counts as in time.
  int within_ms = 3'000;
  int probe_addresses = 4;
  bool restart = false;
  std::string panel;
};

Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--restart") continue;
    args.restart = true;
    args.hot = 0;
    args.spread_ms = 5'000;
    args.within_ms = 10'000;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--restart") {
      --i;  // a flag, no value
      continue;
    }
    if (name == "--peers") args.peers = std::atoi(argv[i + 1]);
    if (name == "--clients") args.clients = std::atoi(argv[i + 1]);
    if (name == "--hot") args.hot = std::atoi(argv[i + 1]);
    if (name == "--spread-ms") args.spread_ms = std::atoi(argv[i + 1]);
    if (name == "--within-ms") args.within_ms = std::atoi(argv[i + 1]);
    if (name == "--probe-addresses") args.probe_addresses = std::atoi(argv[i + 1]);
    if (name == "--panel") args.panel = argv[i + 1];
  }
  if (args.restart) args.clients = args.peers;
  args.clients = std::min(args.clients, args.peers - 1);
  return args;
}

std::string PeerSecret(int i) { return fmt::format("storm-peer-{:06d}", i); }
std::string PeerAuthId(int i) { return fmt::format("storm{:013d}", i); }

void Check(const Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
    std::exit(1);
  }
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Peer 0 is the one many devices share; the others allow kMaxDevices.
void FillDatabase(const std::string& path, int count) {
  bench::SeedDatabase(path, kSecret, count, [](int i) {
    return bench::SeedPeer{.name = PeerSecret(i),
                           .auth_id = PeerAuthId(i),
                           .secret = PeerSecret(i),
                           .max_devices = i == 0 ? kHotMaxDevices : kMaxDevices};
  });
}

// One HTTP exchange at a time on a keep-alive connection from a chosen
// loopback address, for the probers and the login. Each exchange has a
// 120 s limit, so that a panel that never answers ends the bench instead of
// hanging it.
class ProbeConnection {
 public:
  ProbeConnection(std::string source, int port) : source_(std::move(source)), port_(port) {}

  // Status and body, or nullopt on a transport failure (the connection is
  // then opened again by the next call).
  std::optional<std::pair<int, std::string>> Exchange(bhttp::verb method, const std::string& target,
                                                      const std::string& token,
                                                      const std::string& body = "") {
    bhttp::request<bhttp::string_body> request(method, target, 11);
    request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port_));
    request.set(bhttp::field::user_agent, "kelto-storm-bench");
    if (!token.empty()) request.set(bhttp::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      request.set(bhttp::field::content_type, "application/json");
      request.body() = body;
    }
    request.prepare_payload();
    bhttp::response<bhttp::string_body> response;
    boost::system::error_code failure;
    auto on_read = [&](const boost::system::error_code& ec, size_t) { failure = ec; };
    auto on_write = [&](const boost::system::error_code& ec, size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      bhttp::async_read(*stream_, buffer_, response, on_read);
    };
    if (!stream_) {
      stream_.emplace(io_);
      boost::system::error_code ec;
      tcp::socket& socket = stream_->socket();
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source_), 0), ec);
      if (ec) return Reset();
      stream_->expires_after(std::chrono::seconds(120));
      stream_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                             [&](const boost::system::error_code& connect_ec) {
                               if (connect_ec) {
                                 failure = connect_ec;
                                 return;
                               }
                               stream_->socket().set_option(tcp::no_delay(true), failure);
                               bhttp::async_write(*stream_, request, on_write);
                             });
    } else {
      stream_->expires_after(std::chrono::seconds(120));
      bhttp::async_write(*stream_, request, on_write);
    }
    io_.restart();
    io_.run();
    if (failure) return Reset();
    if (!response.keep_alive()) Reset();
    return std::make_pair(static_cast<int>(response.result_int()), std::move(response.body()));
  }

 private:
  std::nullopt_t Reset() {
    stream_.reset();
    buffer_.clear();
    return std::nullopt;
  }

  asio::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::string source_;
  int port_;
};

struct ProbeResults {
  std::mutex mu;
  std::vector<double> ms;
  int64_t limited = 0;  // 429
  int64_t failed = 0;   // anything else than 200 and 429, or no answer
};

// About 4 requests a second until `stop`; a late answer delays the next
// request, never bunches them.
void Probe(const std::string& source, int port, const std::string& target,
           const std::string& token, const std::atomic<bool>& stop, ProbeResults* out) {
  ProbeConnection connection(source, port);
  auto next = Clock::now();
  while (!stop.load()) {
    Clock::time_point start = Clock::now();
    auto answer = connection.Exchange(bhttp::verb::get, target, token);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    {
      std::lock_guard<std::mutex> lock(out->mu);
      if (answer && answer->first == 200) {
        out->ms.push_back(ms);
      } else if (answer && answer->first == 429) {
        out->limited++;
      } else {
        out->failed++;
      }
    }
    next = std::max(next + std::chrono::milliseconds(250), Clock::now());
    while (!stop.load() && Clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

// Peak of the panel's threads and resident memory, polled.
struct ProcessPeaks {
  std::atomic<int64_t> threads{0};
  std::atomic<int64_t> rss_kib{0};
};

struct Attempt {
  int peer = 0;
  Clock::time_point start;
  Clock::time_point end;
  sim::ConnectResult result;
};

int Run(const Args& args) {
  uint64_t open_files = RaiseOpenFileLimit();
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

  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("kelto-storm-bench-{}", ::getpid());
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "log");
  InitLogAt((dir / "bench.log").string());

  Clock::time_point seed_start = Clock::now();
  FillDatabase((dir / "data" / "kelto-admin.db").string(), args.peers);
  std::printf("seeded %d peers in %.1f s; open files allowed here: %llu\n", args.peers,
              std::chrono::duration<double>(Clock::now() - seed_start).count(),
              static_cast<unsigned long long>(open_files));

  const int port = bench::FreePort();
  sim::Options options;
  options.secret = kSecret;
  options.auth_url =
      fmt::format("http://127.0.0.1:{}/internal/hysteria/auth?access_token={}", port, kSecret);
  sim::Sim stand_in(options);
  Check(stand_in.Start(), "start the stand-in");
  std::string config = (dir / "config.yaml").string();
  bench::WriteHysteriaConfig(config, options.auth_url, stand_in.stats_port(), kSecret);

  pid_t pid = bench::StartPanel(
      panel, port,
      {"KELTO_DATA_DIR=" + (dir / "data").string(), "KELTO_LOG_DIR=" + (dir / "log").string(),
       "KELTO_HYSTERIA_CONFIG=" + config, "KELTO_HYSTERIA_BIN=" + hysteria_bin.string(),
       std::string("KELTO_HYSTERIA_TRAFFIC_STATS_SECRET=") + kSecret,
       std::string("KELTO_ADMIN_INITIAL_PASSWORD=") + kAdminPassword,
       "KELTO_ADMIN_CON_PASS=storm-installer-peer", "KELTO_FORCE_PASSWORD_CHANGE=false"},
      (dir / "panel.out").string());
  auto stop_panel = [&] {
    ::kill(pid, SIGTERM);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
  };
  ProbeConnection setup("127.0.0.1", port);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    auto health = setup.Exchange(bhttp::verb::get, "/healthz", "");
    up = health && health->first == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    stop_panel();
    Die(fmt::format("the panel did not answer /healthz; see {}", (dir / "panel.out").string()));
  }
  auto login = setup.Exchange(bhttp::verb::post, "/api/auth/login", "",
                              json{{"username", "keltoadmin"}, {"pass", kAdminPassword}}.dump());
  std::string token;
  if (login && login->first == 200) {
    json body = json::parse(login->second, nullptr, false);
    if (body.is_object() && body["data"].is_object() && body["data"]["accessToken"].is_string()) {
      token = body["data"]["accessToken"].get<std::string>();
    }
  }
  if (token.empty()) {
    stop_panel();
    Die("login failed: " + (login ? login->second : std::string("no answer")));
  }

  // The shared peer has one device online before the storm; after a
  // restart nobody has.
  std::string hot_id;
  const int hot_online_before = args.restart ? 0 : 1;
  if (!args.restart) {
    sim::ConnectResult first = stand_in.Connect(PeerSecret(0), "198.51.100.1:40000", 0);
    if (!first.ok) {
      stop_panel();
      Die(fmt::format("the shared peer's first device was not admitted: HTTP {} {}",
                      first.http_status, first.error));
    }
    stand_in.SettleNow();
    hot_id = first.id;
  }

  int64_t idle_threads = 0;
  int64_t idle_rss = 0;
  {
    bench::ProcessStatus idle = bench::ReadProcessStatus(pid);
    idle_threads = idle.threads;
    idle_rss = idle.rss_kib;
  }

  // The attempts: C different peers (drawn from 1..N-1) and H of peer 0,
  // shuffled.
  std::mt19937 random(7);
  std::vector<int> others(static_cast<size_t>(args.peers - 1));
  for (size_t i = 0; i < others.size(); ++i) others[i] = static_cast<int>(i) + 1;
  std::shuffle(others.begin(), others.end(), random);
  std::vector<Attempt> attempts;
  for (int i = 0; i < args.clients; ++i) attempts.push_back(Attempt{others[i], {}, {}, {}});
  for (int i = 0; i < args.hot; ++i) attempts.push_back(Attempt{0, {}, {}, {}});
  std::shuffle(attempts.begin(), attempts.end(), random);
  // Built beforehand, so that starting an attempt costs only the attempt.
  std::vector<std::string> secrets;
  std::vector<std::string> addrs;
  secrets.reserve(attempts.size());
  addrs.reserve(attempts.size());
  for (size_t i = 0; i < attempts.size(); ++i) {
    secrets.push_back(PeerSecret(attempts[i].peer));
    addrs.push_back(fmt::format("203.0.113.{}:{}", i % 250 + 1, 20000 + i % 40000));
  }

  ProcessPeaks peaks;
  std::atomic<bool> storm_over{false};
  std::thread monitor([&] {
    while (!storm_over.load()) {
      bench::ProcessStatus now = bench::ReadProcessStatus(pid);
      peaks.threads = std::max(peaks.threads.load(), now.threads);
      peaks.rss_kib = std::max(peaks.rss_kib.load(), now.rss_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ProbeResults health;
  ProbeResults me;
  std::vector<std::thread> probers;
  for (int k = 0; k < args.probe_addresses; ++k) {
    std::string source = fmt::format("127.0.0.{}", 10 + k);
    probers.emplace_back(
        [&, source] { Probe(source, port, "/healthz", "", storm_over, &health); });
    probers.emplace_back(
        [&, source] { Probe(source, port, "/api/admin/me", token, storm_over, &me); });
  }

  std::mutex done_mu;
  std::condition_variable all_done;
  size_t finished = 0;
  // For a profiler started on this line (perf record -p <pid>).
  std::printf("storm starts: panel pid %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  const Clock::time_point storm_start = Clock::now();
  const double panel_cpu_start = bench::ProcessCpuSeconds(pid);
  const double own_cpu_start = bench::ProcessCpuSeconds(::getpid());
  const auto spread = std::chrono::milliseconds(args.spread_ms);
  for (size_t i = 0; i < attempts.size(); ++i) {
    auto due = storm_start + spread * static_cast<int64_t>(i) / static_cast<int64_t>(attempts.size());
    std::this_thread::sleep_until(due);
    Attempt& attempt = attempts[i];
    attempt.start = Clock::now();
    stand_in.ConnectAsync(secrets[i], addrs[i], 0, [&, i](sim::ConnectResult result) {
                            Attempt& a = attempts[i];
                            a.end = Clock::now();
                            a.result = std::move(result);
                            std::lock_guard<std::mutex> lock(done_mu);
                            if (++finished == attempts.size()) all_done.notify_all();
                          });
  }
  const Clock::time_point last_start = Clock::now();
  {
    std::unique_lock<std::mutex> lock(done_mu);
    all_done.wait(lock, [&] { return finished == attempts.size(); });
  }
  const Clock::time_point storm_end = Clock::now();
  const double panel_cpu = bench::ProcessCpuSeconds(pid) - panel_cpu_start;
  const double own_cpu = bench::ProcessCpuSeconds(::getpid()) - own_cpu_start;
  storm_over = true;
  for (std::thread& t : probers) t.join();
  monitor.join();
  const int64_t hwm = bench::ReadProcessStatus(pid).hwm_kib;

  // Tally. For the different peers, admissions and refusals apart: a quick
  // refusal is not a client served.
  std::vector<double> latency_ms;
  std::vector<double> admitted_ms;
  int64_t others_answered = 0;
  int64_t others_admitted = 0;
  int64_t others_admitted_in_time = 0;
  int64_t others_refused_in_time = 0;
  int64_t answered_in_time = 0;
  std::map<int, int64_t> others_refused;  // by HTTP status
  int64_t hot_admitted = 0;
  int64_t hot_refused = 0;
  int64_t no_answer = 0;
  std::map<std::string, int64_t> errors;
  std::unordered_map<std::string, int64_t> admitted_by_id;
  for (const Attempt& a : attempts) {
    double ms = std::chrono::duration<double, std::milli>(a.end - a.start).count();
    bool answered = a.result.http_status != 0;
    if (answered) latency_ms.push_back(ms);
    if (answered && ms <= args.within_ms) answered_in_time++;
    if (!answered) {
      no_answer++;
      errors[a.result.error.substr(0, 90)]++;
    }
    if (a.result.ok) admitted_by_id[a.result.id]++;
    if (a.peer == 0) {
      if (a.result.ok) hot_admitted++;
      if (answered && !a.result.ok) hot_refused++;
      continue;
    }
    if (!answered) continue;
    others_answered++;
    if (a.result.ok) {
      others_admitted++;
      admitted_ms.push_back(ms);
      if (ms <= args.within_ms) others_admitted_in_time++;
    } else {
      others_refused[a.result.http_status]++;
      if (ms <= args.within_ms) others_refused_in_time++;
    }
  }
  int64_t over = 0;
  for (const auto& [id, count] : admitted_by_id) {
    int64_t limit = id == hot_id ? kHotMaxDevices : kMaxDevices;
    int64_t before = id == hot_id ? hot_online_before : 0;
    over += std::max<int64_t>(0, count + before - limit);
  }
  // The same from the stand-in's side once every admitted device is online.
  stand_in.SettleNow();
  int64_t over_online = 0;
  for (const auto& [id, count] : stand_in.Online()) {
    over_online += std::max<int64_t>(0, count - (id == hot_id ? kHotMaxDevices : kMaxDevices));
  }

  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  if (args.restart) {
    std::printf("\nrestart storm: %d peers stored, nobody online; %d attempts of different peers, "
                "started over %.3f s\n",
                args.peers, args.clients, seconds(last_start - storm_start));
  } else {
    std::printf("\nreconnect storm: %d peers stored; %d attempts of different peers and %d of one "
                "peer (limit %d devices, 1 online before), started over %.3f s\n",
                args.peers, args.clients, args.hot, kHotMaxDevices,
                seconds(last_start - storm_start));
  }
  std::printf("  every attempt answered or failed after  %8.3f s\n", seconds(storm_end - storm_start));
  std::printf("  answer latency, all answered attempts   p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms\n",
              Percentile(latency_ms, 0.5), Percentile(latency_ms, 0.99),
              Percentile(latency_ms, 1.0));
  const double within_s = args.within_ms / 1000.0;
  std::printf("  every attempt: %lld of %zu answered within %g s of their start\n",
              static_cast<long long>(answered_in_time), attempts.size(), within_s);
  std::printf("  different peers: %lld of %d admitted within %g s of their start (and %lld refused within %g s)\n",
              static_cast<long long>(others_admitted_in_time), args.clients, within_s,
              static_cast<long long>(others_refused_in_time), within_s);
  std::printf("    %lld answered: %lld admitted (p50 %.1f ms, p99 %.1f ms), %lld refused",
              static_cast<long long>(others_answered), static_cast<long long>(others_admitted),
              Percentile(admitted_ms, 0.5), Percentile(admitted_ms, 0.99),
              static_cast<long long>(others_answered - others_admitted));
  for (const auto& [status, count] : others_refused) {
    std::printf(" (%lld with HTTP %d)", static_cast<long long>(count), status);
  }
  std::printf("\n");
  if (args.hot > 0) {
    std::printf("  the shared peer: %lld admitted, %lld refused\n",
                static_cast<long long>(hot_admitted), static_cast<long long>(hot_refused));
  }
  std::printf("  attempts without an answer: %lld\n", static_cast<long long>(no_answer));
  for (const auto& [error, count] : errors) {
    std::printf("    %6lld x %s\n", static_cast<long long>(count), error.c_str());
  }
  std::printf("  over-admissions: %lld (by the answers), %lld (by the devices online after)\n",
              static_cast<long long>(over), static_cast<long long>(over_online));
  for (auto [name, probe] : {std::pair{"GET /healthz", &health}, std::pair{"GET /api/admin/me", &me}}) {
    std::printf("  %-18s during the storm  p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms   (%zu "
                "answers; %lld x 429, %lld failed)\n",
                name, Percentile(probe->ms, 0.5), Percentile(probe->ms, 0.99),
                Percentile(probe->ms, 1.0), probe->ms.size(),
                static_cast<long long>(probe->limited), static_cast<long long>(probe->failed));
  }
  std::printf("  panel threads: %lld before, peak %lld; resident memory: %.1f MiB before, peak "
              "%.1f MiB polled (%.1f MiB high-water mark)\n",
              static_cast<long long>(idle_threads), static_cast<long long>(peaks.threads.load()),
              idle_rss / 1024.0, peaks.rss_kib.load() / 1024.0, hwm / 1024.0);
  // Whose time the storm took: on a machine of few cores the load generator
  // competes with the panel it measures.
  std::printf("  CPU time until every attempt was answered: panel %.2f s, this benchmark (the "
              "stand-in and its client) %.2f s, of %.2f s on %u cores\n",
              panel_cpu, own_cpu,
              seconds(storm_end - storm_start) * std::thread::hardware_concurrency(),
              std::thread::hardware_concurrency());
  std::printf("  stand-in client: %lld connections opened\n",
              static_cast<long long>(stand_in.ConnectionsOpened()));
  // The stand-in's own share of each online query: its time to build the
  // answer, whoever waits for it.
  const sim::OnlineAnswerTimes online_answers = stand_in.OnlineAnswers();
  const double online_total_us = static_cast<double>(online_answers.total.count()) / 1000.0;
  std::printf("  stand-in /online: %lld answers, mean %.1f us, max %.1f us\n",
              static_cast<long long>(online_answers.answers),
              online_answers.answers > 0 ? online_total_us / online_answers.answers : 0.0,
              static_cast<double>(online_answers.max.count()) / 1000.0);

  stop_panel();
  stand_in.Stop();
  ShutdownLog();
  if (std::getenv("KELTO_BENCH_KEEP") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  } else {
    std::printf("kept the panel's files in %s\n", dir.c_str());
  }
  bench::CheckEqual(over, int64_t{0}, "devices admitted beyond their peer's limit (by the answers)");
  bench::CheckEqual(over_online, int64_t{0}, "devices online beyond their peer's limit (by the stand-in)");
  return bench::CheckedExit();
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::Run(kelto::ParseArgs(argc, argv)); }
