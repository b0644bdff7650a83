// Hostile clients against the panel, run as its own process (the built
// kelto-admin, started the way the process-level tests start it: temporary
// data and log folders, the first administrator and the machine secret from
// the environment). Each scenario starts a panel of its own and prints every
// figure beside the same process's figure at rest.
//
//   build/bench/hostile_clients [--only NAME] [--seconds S]
//                               [--flood-addresses K] [--panel PATH]
//
// NAME is one of the scenarios below (memory, stallers, slow-bodies,
// slow-readers, log, slowhttptest), or "floods" for the three floods; all
// run by default. S is the length of each flood (60 s by default).
//
// memory: three rounds, each on a panel of its own: its VmRSS at rest, then
//   100 connections (from 127.0.0.2-127.0.0.101, one each, so that the
//   API's rate limit lets them all through), each announcing a 4 MiB body
//   (Content-Length: 4194304) and sending as much of it as the panel takes
//   for 5 s, never the last byte, then stalling: to a path without a route
//   (POST /no/such/path), to POST /api/peer-import without a token (a
//   multipart form) and to POST /api/auth/login. Reports the growth of
//   VmRSS and VmHWM over rest while they stall (until the panel stops
//   growing) and what the connections were answered, then closes them and
//   lets the panel settle. Goal: growth < 32 MiB.
//
// stallers, slow-bodies, slow-readers: for S seconds, 3,000 connections
//   (2,000 for slow-readers) from the loopback addresses 127.0.0.2 and up
//   (K of them, 32 by default), each reconnecting as soon as the panel drops
//   it:
//     stallers      send one byte ("P") and nothing more;
//     slow-bodies   announce an 8 KiB body to POST /api/auth/login and send
//                   4 bytes of it every 5 s;
//     slow-readers  have a 4 KiB receive buffer, send 500 pipelined GET /
//                   (the console's index page) and read the answers 32 bytes
//                   a second.
//   Meanwhile probes from 127.0.0.1, every 250 ms, each on a fresh
//   connection: POST /internal/hysteria/auth (the machine token as the query
//   access_token, a secret no peer has: the quick {"ok":false} answer) and
//   GET /api/admin/me signed in. Per probe path: count, answered within 1 s,
//   p99 and max latency, failures; first for 10 s with no flood (the figures
//   at rest). Goal: every probe answered within 1 s.
//
// log: one failed sign-in (wrong password), then 10,000 requests without a
//   token to /api/peers/ followed by 15,000 bytes of path, from 127.0.0.1 on
//   4 keep-alive connections. Reports the log files kept (rotated copies may
//   be gzipped; they are read through zlib) and whether the failed sign-in's
//   request line is still in one of them.
//
// slowhttptest: the outside tool's slow headers, slow body (to
//   POST /api/auth/login) and slow read attacks, 3,000 connections each for
//   S seconds, its probe giving up after 3 s (-p 3); how many of its
//   once-a-second reports found the service available.
//
// The flood generator is one thread on epoll, the probes another, so that
// the two cores stay with the panel as far as possible.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "support/panel_process.h"
#include "support/process.h"
#include "util/open_files.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PanelProcess;

constexpr std::string_view kAgent = testing::kBrowserAgent;
constexpr double kMiB = 1024.0 * 1024.0;

struct Args {
  std::set<std::string> only;
  int seconds = 60;
  int flood_addresses = 32;
  std::string panel = KELTO_ADMIN_BIN;

  bool Runs(const std::string& name) const { return only.empty() || only.contains(name); }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

Args ParseArgs(int argc, char** argv) {
  static const std::set<std::string> kNames = {"memory", "stallers", "slow-bodies",
                                                "slow-readers", "log", "slowhttptest"};
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) Die("usage: hostile_clients [--only NAME] [--seconds S] [--flood-addresses K] [--panel PATH]");
    std::string value = argv[++i];
    if (name == "--only") {
      if (value == "floods") {
        args.only.insert({"stallers", "slow-bodies", "slow-readers"});
      } else if (kNames.contains(value)) {
        args.only.insert(value);
      } else {
        Die("unknown scenario " + value +
            ": memory, stallers, slow-bodies, slow-readers, floods, log or slowhttptest");
      }
    } else if (name == "--seconds") {
      args.seconds = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--flood-addresses") {
      args.flood_addresses = std::clamp(std::atoi(value.c_str()), 1, 250);
    } else if (name == "--panel") {
      args.panel = value;
    } else {
      Die("unknown option " + name);
    }
  }
  return args;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

std::string Counts(const std::map<std::string, int64_t>& counts) {
  std::string text;
  for (const auto& [what, count] : counts) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} x {}", count, what);
  }
  return text.empty() ? "none" : text;
}

void StartPanel(PanelProcess& panel) {
  std::string why;
  if (!panel.Start(&why)) Die(why);
}

// --- Sockets ---------------------------------------------------------------

// A non-blocking TCP connection to 127.0.0.1:port from `source` (an address
// of 127/8, host order), connecting; -1 when no socket could be made.
// `receive_buffer` > 0 sets SO_RCVBUF before the connection, which is when
// it bounds the window offered.
int ConnectFrom(uint32_t source, int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  if (source != INADDR_LOOPBACK) {
    // The port is chosen at connect(), per destination, not at bind().
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 0 when the connection under way succeeded, else its errno.
int ConnectError(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

// How far one answer has arrived: its status (0 before the status line) and
// whether the head and the announced body are complete.
struct AnswerSoFar {
  int status = 0;
  bool complete = false;
};

AnswerSoFar ParseAnswer(std::string_view text) {
  AnswerSoFar so_far;
  if (text.size() >= 12 && text.starts_with("HTTP/1.")) so_far.status = std::atoi(text.data() + 9);
  size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return so_far;
  std::string head(text.substr(0, head_end));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = head.find("\r\ncontent-length:");
  size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
  so_far.complete = text.size() - head_end - 4 >= length;
  return so_far;
}

std::string StatusName(int status) { return status == 0 ? "no answer" : std::to_string(status); }

// The status, and the envelope's code when the body holds one: "200 (code
// 50401)".
std::string AnswerName(std::string_view text) {
  std::string name = StatusName(ParseAnswer(text).status);
  size_t at = text.find("{\"code\":");
  if (at != std::string_view::npos) name += fmt::format(" (code {})", std::atoi(text.data() + at + 8));
  return name;
}

// --- Panel process figures ---------------------------------------------------

struct PanelFigures {
  int64_t rss_kib = 0;
  int64_t threads = 0;
  int64_t descriptors = 0;
};

PanelFigures ReadFigures(pid_t pid) {
  PanelFigures figures;
  figures.rss_kib = testing::ProcessStatusKiB(pid, "VmRSS");
  figures.threads = testing::ProcessStatusKiB(pid, "Threads");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    figures.descriptors++;
  }
  return figures;
}

// Polls the panel's figures twice a second and keeps their peaks.
class PeakMonitor {
 public:
  explicit PeakMonitor(pid_t pid) : thread_([this, pid] {
      while (!stop_.load()) {
        PanelFigures now = ReadFigures(pid);
        {
          std::lock_guard<std::mutex> lock(mu_);
          peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
          peak_.threads = std::max(peak_.threads, now.threads);
          peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        }
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(50ms);
      }
    }) {}
  ~PeakMonitor() { Stop(); }

  PanelFigures Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  PanelFigures peak_;
  std::thread thread_;
};

// --- memory ----------------------------------------------------------------

constexpr int kMemoryConnections = 100;
constexpr size_t kAnnouncedBody = 4 << 20;

struct MemoryRound {
  std::string name;
  std::string head;    // without Content-Length and the blank line
  std::string opening; // the body's first bytes; filler follows
};

struct BodySender {
  int fd = -1;
  size_t sent = 0;  // of the body
  std::string head;
  size_t head_sent = 0;
  std::string answer;
  bool closed = false;
};

// One round on a panel of its own, so that no round inherits what the
// allocator kept of an earlier one.
void RunMemoryRound(const Args& args, const MemoryRound& round) {
  PanelProcess panel(args.panel);
  StartPanel(panel);
  std::this_thread::sleep_for(1s);
  const pid_t pid = panel.pid();
  const bool peak_reset = testing::ResetPeakResident(pid);
  const int64_t idle_kib = testing::ProcessStatusKiB(pid, "VmRSS");
  static const std::string kFiller(64 * 1024, 'x');
  const size_t body_bytes = kAnnouncedBody - 1;

  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<BodySender> senders(kMemoryConnections);
  for (int i = 0; i < kMemoryConnections; ++i) {
    BodySender& s = senders[static_cast<size_t>(i)];
    // One address each, so that the API's rate limit (per address and
    // path) lets every one of them through to the guards.
    s.fd = ConnectFrom((127u << 24) | static_cast<uint32_t>(2 + i), panel.port());
    if (s.fd < 0) Die("connect failed");
    s.head = fmt::format("{}Content-Length: {}\r\n\r\n", round.head, kAnnouncedBody);
    epoll_event event{.events = EPOLLIN | EPOLLOUT, .data = {.u32 = static_cast<uint32_t>(i)}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &event);
  }

  // Sends while the panel takes bytes; reads whatever it answers.
  auto pump = [&](Clock::time_point until, bool sending) {
    epoll_event events[128];
    while (Clock::now() < until) {
      int n = ::epoll_wait(epoll, events, 128, 50);
      for (int k = 0; k < n; ++k) {
        BodySender& s = senders[events[k].data.u32];
        if (s.closed) continue;
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          char buffer[4096];
          ssize_t got = ::recv(s.fd, buffer, sizeof(buffer), 0);
          if (got > 0 && s.answer.size() < 4096) s.answer.append(buffer, static_cast<size_t>(got));
          if (got == 0 || (got < 0 && errno != EAGAIN)) {
            s.closed = true;
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, s.fd, nullptr);
            continue;
          }
        }
        if (!sending || !(events[k].events & EPOLLOUT)) continue;
        while (true) {
          std::string_view piece;
          if (s.head_sent < s.head.size()) {
            piece = std::string_view(s.head).substr(s.head_sent);
          } else if (s.sent < round.opening.size()) {
            piece = std::string_view(round.opening).substr(s.sent);
          } else if (s.sent < body_bytes) {
            piece = std::string_view(kFiller).substr(0, std::min(kFiller.size(), body_bytes - s.sent));
          } else {
            break;
          }
          ssize_t put = ::send(s.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          if (put <= 0) break;
          if (s.head_sent < s.head.size()) {
            s.head_sent += static_cast<size_t>(put);
          } else {
            s.sent += static_cast<size_t>(put);
          }
        }
        if (s.sent >= body_bytes) {
          epoll_event event{.events = EPOLLIN, .data = events[k].data};
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
        }
      }
    }
  };

  const Clock::time_point start = Clock::now();
  pump(start + 5s, true);
  // Nothing more is sent; answers are still read.
  for (BodySender& s : senders) {
    if (s.closed) continue;
    epoll_event event{.events = EPOLLIN, .data = {.u32 = static_cast<uint32_t>(&s - senders.data())}};
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
  }
  // Stalled until the panel's resident size stays put for 3 s (it may
  // still be reading what the sockets took), at most 30 s.
  int64_t stalled_kib = testing::ProcessStatusKiB(pid, "VmRSS");
  const Clock::time_point stall_start = Clock::now();
  for (Clock::time_point steady_since = stall_start;
       Clock::now() - steady_since < 3s && Clock::now() - stall_start < 30s;) {
    pump(Clock::now() + 250ms, false);
    const int64_t now_kib = testing::ProcessStatusKiB(pid, "VmRSS");
    if (std::abs(now_kib - stalled_kib) > 1024) {
      steady_since = Clock::now();
      stalled_kib = now_kib;
    }
  }
  stalled_kib = testing::ProcessStatusKiB(pid, "VmRSS");
  const double stalled_for = Seconds(Clock::now() - stall_start);
  const int64_t peak_kib = testing::ProcessStatusKiB(pid, "VmHWM");

  std::map<std::string, int64_t> answers;
  size_t sent = 0;
  int closed = 0;
  for (BodySender& s : senders) {
    sent += s.sent;
    closed += s.closed ? 1 : 0;
    answers[AnswerName(s.answer)]++;
    ::close(s.fd);
  }
  ::close(epoll);
  std::this_thread::sleep_for(3s);
  const int64_t settled_kib = testing::ProcessStatusKiB(pid, "VmRSS");

  const auto mib = [](int64_t kib) { return static_cast<double>(kib) / 1024; };
  const double growth = mib(std::max(stalled_kib, peak_kib) - idle_kib);
  std::printf("  %s\n", round.name.c_str());
  std::printf("    sent %.1f MiB of bodies in 5 s (what the sockets took), then stalled %.1f s; "
              "answers: %s; %d connections closed by the panel\n",
              static_cast<double>(sent) / kMiB, stalled_for, Counts(answers).c_str(), closed);
  std::printf("    VmRSS %.1f MiB idle, %.1f MiB stalled (%+.1f MiB); VmHWM %.1f MiB (%+.1f MiB over "
              "idle%s); VmRSS %.1f MiB 3 s after the close\n",
              mib(idle_kib), mib(stalled_kib), mib(stalled_kib - idle_kib), mib(peak_kib),
              mib(peak_kib - idle_kib),
              peak_reset ? "" : "; the peak could not be reset: it is the process's",
              mib(settled_kib));
  std::printf("    goal: growth over idle < 32 MiB: %s (%+.1f MiB)\n", growth < 32 ? "met" : "NOT MET",
              growth);
  panel.Stop();
}

void RunMemory(const Args& args) {
  std::printf("\nmemory: %d connections per round from 127.0.0.2-127.0.0.%d, each announcing a "
              "%zu-byte body and sending what the panel takes for 5 s (never the last byte), then "
              "stalling; each round on a panel of its own\n",
              kMemoryConnections, 1 + kMemoryConnections, kAnnouncedBody);
  const std::string agent = fmt::format("Host: 127.0.0.1\r\nUser-Agent: {}\r\n", kAgent);
  const MemoryRound kRounds[] = {
      {"POST /no/such/path (no route)",
       "POST /no/such/path HTTP/1.1\r\n" + agent + "Content-Type: application/octet-stream\r\n", ""},
      {"POST /api/peer-import without a token (multipart form)",
       "POST /api/peer-import HTTP/1.1\r\n" + agent +
           "Content-Type: multipart/form-data; boundary=kelto-hostile\r\n",
       "--kelto-hostile\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"peers.json\"\r\nContent-Type: application/json\r\n\r\n["},
      {"POST /api/auth/login",
       "POST /api/auth/login HTTP/1.1\r\n" + agent + "Content-Type: application/json\r\n",
       "{\"username\":\""},
  };
  for (const MemoryRound& round : kRounds) RunMemoryRound(args, round);
}

// --- probes ------------------------------------------------------------------

constexpr auto kProbeEvery = 250ms;
constexpr auto kProbeGiveUp = 10s;

struct ProbeTarget {
  std::string name;
  std::string request;
  std::string expected;  // in the body of a good answer (status 200)
};

struct ProbeStats {
  int64_t count = 0;
  int64_t within_1s = 0;  // answered as expected within 1 s
  std::vector<double> ms;  // of every probe, answered or failed
  std::map<std::string, int64_t> failures;
};

// Probes each target every 250 ms on a fresh connection from 127.0.0.1,
// until Stop(); one thread on epoll.
class Prober {
 public:
  Prober(int port, std::vector<ProbeTarget> targets)
      : port_(port), targets_(std::move(targets)), stats_(targets_.size()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Prober() { Stop(); }

  // Ends the probing; probes still under way are waited for (up to their
  // give-up time).
  std::vector<ProbeStats> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return stats_;
  }

 private:
  struct Probe {
    int fd = -1;
    size_t target = 0;
    Clock::time_point start;
    size_t request_sent = 0;
    bool connected = false;
    std::string answer;
  };

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const int epoll = epoll_;
    std::map<int, Probe> probes;
    Clock::time_point next = Clock::now();
    epoll_event events[64];
    while (!stop_.load() || !probes.empty()) {
      const Clock::time_point now = Clock::now();
      if (!stop_.load() && now >= next) {
        for (size_t t = 0; t < targets_.size(); ++t) {
          Probe probe;
          probe.fd = ConnectFrom(INADDR_LOOPBACK, port_);
          probe.target = t;
          probe.start = now;
          stats_[t].count++;
          if (probe.fd < 0) {
            stats_[t].failures[fmt::format("no socket: {}", std::strerror(errno))]++;
            continue;
          }
          epoll_event event{.events = EPOLLOUT | EPOLLIN, .data = {.fd = probe.fd}};
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, probe.fd, &event);
          probes.emplace(probe.fd, std::move(probe));
        }
        next += kProbeEvery;
      }
      int n = ::epoll_wait(epoll, events, 64, 10);
      for (int k = 0; k < n; ++k) {
        auto it = probes.find(events[k].data.fd);
        if (it == probes.end()) continue;
        if (Step(it->second, events[k].events)) {
          ::close(it->first);
          probes.erase(it);
        }
      }
      for (auto it = probes.begin(); it != probes.end();) {
        if (Clock::now() - it->second.start < kProbeGiveUp) {
          ++it;
          continue;
        }
        Fail(it->second, it->second.connected ? "no answer within 10 s" : "not connected within 10 s");
        ::close(it->first);
        it = probes.erase(it);
      }
    }
    ::close(epoll);
  }

  // A failed probe's time counts in the latencies too: until the failure,
  // at most the give-up time.
  void Fail(const Probe& probe, const std::string& why) {
    stats_[probe.target].failures[why]++;
    stats_[probe.target].ms.push_back(Millis(Clock::now() - probe.start));
  }

  // True when the probe is over.
  bool Step(Probe& probe, uint32_t events) {
    const ProbeTarget& target = targets_[probe.target];
    if (!probe.connected) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return false;
      if (int error = ConnectError(probe.fd); error != 0) {
        Fail(probe, fmt::format("connect: {}", std::strerror(error)));
        return true;
      }
      probe.connected = true;
    }
    if (probe.request_sent < target.request.size()) {
      ssize_t put = ::send(probe.fd, target.request.data() + probe.request_sent,
                           target.request.size() - probe.request_sent, MSG_NOSIGNAL);
      if (put < 0 && errno != EAGAIN) {
        Fail(probe, fmt::format("send: {}", std::strerror(errno)));
        return true;
      }
      if (put > 0) probe.request_sent += static_cast<size_t>(put);
      if (probe.request_sent == target.request.size()) {
        epoll_event event{.events = EPOLLIN, .data = {.fd = probe.fd}};
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, probe.fd, &event);
      }
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return false;
    char buffer[8192];
    ssize_t got = ::recv(probe.fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EAGAIN) return false;
    if (got > 0) {
      probe.answer.append(buffer, static_cast<size_t>(got));
      AnswerSoFar so_far = ParseAnswer(probe.answer);
      if (!so_far.complete) return false;
      const double ms = Millis(Clock::now() - probe.start);
      ProbeStats& stats = stats_[probe.target];
      if (so_far.status != 200 || probe.answer.find(target.expected) == std::string::npos) {
        Fail(probe, fmt::format("answered {}", so_far.status));
        return true;
      }
      stats.ms.push_back(ms);
      if (ms <= 1000) stats.within_1s++;
      return true;
    }
    Fail(probe, got == 0 ? "closed without an answer" : "reset without an answer");
    return true;
  }

  int port_;
  std::vector<ProbeTarget> targets_;
  std::vector<ProbeStats> stats_;  // only the probing thread, until Stop()
  std::atomic<bool> stop_{false};
  int epoll_ = -1;  // the probing thread's
  std::thread thread_;
};

// --- floods ------------------------------------------------------------------

enum class FloodKind { kStallers, kSlowBodies, kSlowReaders };

struct FloodSpec {
  std::string name;
  FloodKind kind;
  int connections;
  std::string what;  // one line for the report
};

constexpr int kSlowReaderBuffer = 4096;
constexpr int kPipelined = 500;
constexpr size_t kSlowReadBytes = 32;

struct FloodStats {
  int64_t opened = 0;                           // connections established
  std::map<std::string, int64_t> connect_errors;
  std::map<std::string, int64_t> drops;         // by the first answer's status
  int64_t open_now = 0;
  int64_t peak_open = 0;
  int64_t answer_bytes = 0;                     // read by the slow readers
};

// Keeps `connections` connections of one kind open from 127.0.0.2 and up
// until Stop(), each reconnecting at once when the panel drops it. One
// thread on epoll, with a tick every 100 ms for the timed sends and reads.
class Flood {
 public:
  Flood(FloodKind kind, int port, int connections, int addresses)
      : kind_(kind), port_(port), addresses_(addresses), slots_(static_cast<size_t>(connections)) {
    const std::string agent = fmt::format("User-Agent: {}\r\n", kAgent);
    switch (kind_) {
      case FloodKind::kStallers:
        opening_ = "P";
        break;
      case FloodKind::kSlowBodies:
        opening_ = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + agent +
                   "Content-Type: application/json\r\nContent-Length: 8192\r\n\r\n{   ";
        break;
      case FloodKind::kSlowReaders:
        for (int i = 0; i < kPipelined; ++i) {
          opening_ += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + agent + "\r\n";
        }
        break;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() { Stop(); }

  FloodStats Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return stats_;
  }

 private:
  struct Slot {
    int fd = -1;
    uint32_t generation = 0;  // tells a closed connection's late events apart
    bool connected = false;
    Clock::time_point due;    // of the next timed step, or of a retry
    std::string_view pending; // still to send, within opening_ or kBlanks
    std::string first;        // the first bytes answered
  };

  static constexpr std::string_view kBlanks = "    ";

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < slots_.size(); ++i) Open(i);
    Clock::time_point tick = Clock::now();
    std::vector<epoll_event> events(1024);
    while (!stop_.load()) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64 & 0xffffffffu;
        const auto generation = static_cast<uint32_t>(events[k].data.u64 >> 32);
        if (slots_[i].fd < 0 || slots_[i].generation != generation) continue;
        OnEvent(i, events[k].events);
      }
      if (Clock::now() >= tick) {
        Tick();
        tick += 100ms;
      }
    }
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(epoll_);
  }

  void Watch(size_t i, uint32_t events, int op) {
    epoll_event event{.events = events,
                      .data = {.u64 = (static_cast<uint64_t>(slots_[i].generation) << 32) | i}};
    ::epoll_ctl(epoll_, op, slots_[i].fd, &event);
  }

  void Open(size_t i) {
    Slot& slot = slots_[i];
    slot.connected = false;
    slot.first.clear();
    slot.generation++;
    const uint32_t source = (127u << 24) | static_cast<uint32_t>(2 + i % static_cast<size_t>(addresses_));
    slot.fd = ConnectFrom(source, port_, kind_ == FloodKind::kSlowReaders ? kSlowReaderBuffer : 0);
    if (slot.fd < 0) {
      stats_.connect_errors[std::strerror(errno)]++;
      slot.due = Clock::now() + 100ms;
      return;
    }
    Watch(i, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void Close(size_t i) {
    Slot& slot = slots_[i];
    ::close(slot.fd);
    slot.fd = -1;
    if (slot.connected) stats_.open_now--;
    slot.connected = false;
  }

  // The panel closed (or reset) the connection: noted by what it had
  // answered, then opened again at once.
  void Drop(size_t i) {
    stats_.drops[StatusName(ParseAnswer(slots_[i].first).status)]++;
    Close(i);
    Open(i);
  }

  void OnEvent(size_t i, uint32_t events) {
    Slot& slot = slots_[i];
    if (!slot.connected) {
      if (int error = ConnectError(slot.fd); error != 0) {
        stats_.connect_errors[std::strerror(error)]++;
        Close(i);
        slot.due = Clock::now() + 100ms;
        return;
      }
      slot.connected = true;
      stats_.opened++;
      stats_.peak_open = std::max(stats_.peak_open, ++stats_.open_now);
      // A slow reader reads on its own schedule: only the close is watched.
      Watch(i, kind_ == FloodKind::kSlowReaders ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      slot.pending = opening_;
      slot.due = Clock::now() + (kind_ == FloodKind::kSlowBodies ? 5s : 1s);
      Flush(i);
      return;
    }
    if (kind_ == FloodKind::kSlowReaders) {
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Drop(i);
      return;
    }
    char buffer[4096];
    while (true) {
      ssize_t got = ::recv(slot.fd, buffer, sizeof(buffer), 0);
      if (got > 0) {
        if (slot.first.size() < 64) slot.first.append(buffer, static_cast<size_t>(std::min<ssize_t>(got, 64)));
        continue;
      }
      if (got < 0 && errno == EAGAIN) return;
      return Drop(i);
    }
  }

  // Sends what is pending as far as the socket takes it; false when the
  // connection was dropped.
  bool Flush(size_t i) {
    Slot& slot = slots_[i];
    while (!slot.pending.empty()) {
      ssize_t put = ::send(slot.fd, slot.pending.data(), slot.pending.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EAGAIN) return true;
      if (put <= 0) {
        Drop(i);
        return false;
      }
      slot.pending.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  void Tick() {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.fd < 0) {
        if (now >= slot.due) Open(i);
        continue;
      }
      if (!slot.connected || !Flush(i) || now < slot.due) continue;
      if (kind_ == FloodKind::kSlowBodies) {
        slot.due += 5s;
        if (slot.pending.empty()) slot.pending = kBlanks;
        Flush(i);
      } else if (kind_ == FloodKind::kSlowReaders) {
        slot.due += 1s;
        char buffer[kSlowReadBytes];
        ssize_t got = ::recv(slot.fd, buffer, sizeof(buffer), 0);
        if (got > 0) {
          stats_.answer_bytes += got;
          if (slot.first.size() < 64) slot.first.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EAGAIN) {
          Drop(i);
        }
      }
    }
  }

  const FloodKind kind_;
  const int port_;
  const int addresses_;
  std::string opening_;
  std::vector<Slot> slots_;  // only the flood's thread, until Stop()
  FloodStats stats_;         // likewise
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void PrintProbes(const std::string& when, const ProbeTarget& target, const ProbeStats& stats) {
  int64_t failed = 0;
  for (const auto& [what, count] : stats.failures) failed += count;
  std::printf("    %-30s %-9s %7lld %11lld %10.1f %10.1f %7lld%s%s\n", target.name.c_str(),
              when.c_str(), static_cast<long long>(stats.count),
              static_cast<long long>(stats.within_1s), Percentile(stats.ms, 0.99),
              Percentile(stats.ms, 1.0), static_cast<long long>(failed),
              failed > 0 ? ": " : "", failed > 0 ? Counts(stats.failures).c_str() : "");
}

// Waits until the panel holds about as many descriptors as at rest and
// answers GET /healthz at once; the seconds that took, or nullopt.
std::optional<double> Settle(const PanelProcess& panel, const PanelFigures& rest) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < 40s) {
    if (ReadFigures(panel.pid()).descriptors <= rest.descriptors + 16) {
      std::optional<testing::HttpAnswer> health = testing::HttpExchange(
          panel.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1s);
      if (health && health->status == 200) return Seconds(Clock::now() - start);
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

void RunFloods(const Args& args) {
  std::vector<FloodSpec> floods;
  if (args.Runs("stallers")) {
    floods.push_back({"stallers", FloodKind::kStallers, 3'000,
                      "one-byte stallers: each sends \"P\" and nothing more"});
  }
  if (args.Runs("slow-bodies")) {
    floods.push_back({"slow-bodies", FloodKind::kSlowBodies, 3'000,
                      "slow bodies: each announces 8 KiB to POST /api/auth/login and sends 4 "
                      "bytes of it every 5 s"});
  }
  if (args.Runs("slow-readers")) {
    floods.push_back({"slow-readers", FloodKind::kSlowReaders, 2'000,
                      fmt::format("slow readers: each with a {}-byte receive buffer sends {} "
                                  "pipelined GET / and reads {} bytes a second",
                                  kSlowReaderBuffer, kPipelined, kSlowReadBytes)});
  }
  if (floods.empty()) return;

  PanelProcess panel(args.panel);
  StartPanel(panel);
  std::string why;
  const std::string token = testing::SignIn(panel.port(), PanelProcess::kAdminUser,
                                            PanelProcess::kAdminPassword, &why);
  if (token.empty()) Die("sign-in failed: " + why);
  const std::string auth_body = R"({"addr":"127.0.0.1:5000","auth":"wrong-secret","tx":0})";
  const std::vector<ProbeTarget> targets = {
      {"POST /internal/hysteria/auth",
       fmt::format("POST /internal/hysteria/auth?access_token={} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n"
                   "\r\n{}",
                   PanelProcess::kMachineSecret, auth_body.size(), auth_body),
       "\"ok\":false"},
      {"GET /api/admin/me",
       fmt::format("GET /api/admin/me HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {}\r\n"
                   "Authorization: Bearer {}\r\nConnection: close\r\n\r\n",
                   kAgent, token),
       "\"code\":20000"},
  };

  std::this_thread::sleep_for(1s);
  const PanelFigures rest = ReadFigures(panel.pid());
  std::printf("\nfloods: each for %d s from %d loopback addresses (127.0.0.2-127.0.0.%d), every "
              "connection opened again as soon as the panel drops it; probes from 127.0.0.1 every "
              "%lld ms per path on fresh connections, given up after %lld s\n",
              args.seconds, args.flood_addresses, 1 + args.flood_addresses,
              static_cast<long long>(kProbeEvery.count()),
              static_cast<long long>(std::chrono::seconds(kProbeGiveUp).count()));
  std::printf("  panel at rest: %lld descriptors, %lld threads, VmRSS %.1f MiB\n",
              static_cast<long long>(rest.descriptors), static_cast<long long>(rest.threads),
              rest.rss_kib / 1024.0);
  std::vector<ProbeStats> at_rest;
  {
    Prober prober(panel.port(), targets);
    std::this_thread::sleep_for(10s);
    at_rest = prober.Stop();
  }

  for (const FloodSpec& spec : floods) {
    PeakMonitor monitor(panel.pid());
    Flood flood(spec.kind, panel.port(), spec.connections, args.flood_addresses);
    Prober prober(panel.port(), targets);
    std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
    std::vector<ProbeStats> during = prober.Stop();
    FloodStats stats = flood.Stop();
    PanelFigures peak = monitor.Stop();
    std::optional<double> settled = Settle(panel, rest);

    std::printf("\n  %s: %d connections; %s\n", spec.name.c_str(), spec.connections, spec.what.c_str());
    std::printf("    flood side: %lld connections made (at most %lld open at once on this side); "
                "dropped by the panel: %s; connect failures: %s",
                static_cast<long long>(stats.opened), static_cast<long long>(stats.peak_open),
                Counts(stats.drops).c_str(), Counts(stats.connect_errors).c_str());
    if (spec.kind == FloodKind::kSlowReaders) {
      std::printf("; %.1f KiB of answers read", static_cast<double>(stats.answer_bytes) / 1024);
    }
    std::printf("\n    panel: descriptors %lld at rest, peak %lld; threads %lld at rest, peak %lld; "
                "VmRSS %.1f MiB at rest, peak %.1f MiB; %s\n",
                static_cast<long long>(rest.descriptors), static_cast<long long>(peak.descriptors),
                static_cast<long long>(rest.threads), static_cast<long long>(peak.threads),
                rest.rss_kib / 1024.0, peak.rss_kib / 1024.0,
                settled ? fmt::format("back at rest {:.1f} s after the flood", *settled).c_str()
                        : "NOT back at rest 40 s after the flood");
    std::printf("    %-30s %-9s %7s %11s %10s %10s %7s\n", "probe", "when", "probes", "within 1 s",
                "p99 ms", "max ms", "failed");
    bool met = true;
    for (size_t t = 0; t < targets.size(); ++t) {
      PrintProbes("at rest", targets[t], at_rest[t]);
      PrintProbes("flood", targets[t], during[t]);
      met = met && during[t].within_1s == during[t].count;
    }
    std::printf("    goal: every probe answered within 1 s: %s\n", met ? "met" : "NOT MET");
    // A slow or dropped probe under the flood is the figure; a wrong answer,
    // or any failure with no flood, is a fault.
    for (size_t t = 0; t < targets.size(); ++t) {
      const std::string where = spec.name + ": " + targets[t].name;
      for (const auto& [what, count] : at_rest[t].failures) {
        bench::Check(false, fmt::format("{}: at rest, {} x {}", where, count, what));
      }
      for (const auto& [what, count] : during[t].failures) {
        bench::Check(!what.starts_with("answered"), fmt::format("{}: during the flood, {} x {}", where, count, what));
      }
    }
  }
  panel.Stop();
}

// --- log ---------------------------------------------------------------------

constexpr int kLogRequests = 10'000;
constexpr int kLogThreads = 4;
constexpr size_t kLongPath = 15'000;

// A log file's text; a gzipped copy is inflated.
std::string ReadLogText(const std::filesystem::path& path) {
  if (path.extension() != ".gz") return testing::ReadFile(path.string());
  std::string text;
  gzFile file = ::gzopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[65536];
  for (int n; (n = ::gzread(file, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::gzclose(file);
  return text;
}

bool HasHeader(const std::string& head, std::string_view line) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(line) != std::string::npos;
}

void RunLog(const Args& args) {
  PanelProcess panel(args.panel);
  StartPanel(panel);
  std::printf("\nlog: one failed sign-in, then %d requests without a token to /api/peers/ and %zu "
              "more bytes of path, from 127.0.0.1 on %d keep-alive connections\n",
              kLogRequests, kLongPath, kLogThreads);
  std::string refusal;
  const std::string token =
      testing::SignIn(panel.port(), PanelProcess::kAdminUser, "wrong-password-1", &refusal);
  if (!token.empty()) Die("the wrong password was accepted");
  nlohmann::json envelope =
      nlohmann::json::parse(refusal.substr(std::min(refusal.size(), refusal.find("\r\n\r\n") + 4)),
                            nullptr, false);
  std::printf("  failed sign-in answered: %s\n",
              envelope.is_object() ? envelope.value("message", std::string("?")).c_str()
                                   : refusal.substr(0, 200).c_str());

  const std::string request = "GET /api/peers/" + std::string(kLongPath, 'a') +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kAgent) +
                              "\r\n\r\n";
  std::mutex mu;
  std::map<std::string, int64_t> answers;
  int64_t connections = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kLogThreads; ++t) {
    threads.emplace_back([&] {
      std::map<std::string, int64_t> mine;
      int64_t opened = 0;
      int fd = -1;
      for (int k = 0; k < kLogRequests / kLogThreads; ++k) {
        if (fd < 0) {
          fd = testing::ConnectLoopback(panel.port());
          opened++;
        }
        testing::HttpAnswer answer;
        if (fd >= 0 && testing::SendAll(fd, request)) answer = testing::ReadHttpAnswer(fd, 10s);
        mine[StatusName(answer.complete ? answer.status : 0)]++;
        if (fd >= 0 && (!answer.complete || answer.closed || HasHeader(answer.head, "connection: close"))) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [status, count] : mine) answers[status] += count;
      connections += opened;
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double took = Seconds(Clock::now() - start);
  std::printf("  %d requests in %.1f s on %lld connections; answers: %s\n", kLogRequests, took,
              static_cast<long long>(connections), Counts(answers).c_str());

  // The rotated copies are compressed and pruned in the background: wait
  // until the folder stays the same for 2 s.
  auto listing = [&] {
    std::map<std::string, uintmax_t> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(panel.LogDir(), ec)) {
      files[entry.path().filename().string()] = entry.file_size(ec);
    }
    return files;
  };
  std::map<std::string, uintmax_t> files = listing();
  for (int stable = 0, i = 0; stable < 8 && i < 120; ++i) {
    std::this_thread::sleep_for(250ms);
    std::map<std::string, uintmax_t> now = listing();
    stable = now == files ? stable + 1 : 0;
    files = std::move(now);
  }
  uintmax_t on_disk = 0;
  size_t as_text = 0;
  std::vector<std::string> keeping;
  std::printf("  log files kept in the log folder: %zu\n", files.size());
  for (const auto& [name, size] : files) {
    const std::string text = ReadLogText(std::filesystem::path(panel.LogDir()) / name);
    const int64_t lines = std::count(text.begin(), text.end(), '\n');
    const bool has_sign_in = text.find("/api/auth/login") != std::string::npos;
    if (has_sign_in) keeping.push_back(name);
    on_disk += size;
    as_text += text.size();
    std::printf("    %-48s %10.1f KiB on disk, %10.1f KiB of text, %6lld lines%s\n", name.c_str(),
                static_cast<double>(size) / 1024, static_cast<double>(text.size()) / 1024,
                static_cast<long long>(lines), has_sign_in ? ", holds the failed sign-in" : "");
  }
  std::printf("  in all %.1f MiB on disk, %.1f MiB of text\n", static_cast<double>(on_disk) / kMiB,
              static_cast<double>(as_text) / kMiB);
  std::printf("  the failed sign-in's line (POST /api/auth/login): %s\n",
              keeping.empty() ? "GONE from every kept file" : ("kept in " + keeping.front()).c_str());
  panel.Stop();
}

// --- slowhttptest -------------------------------------------------------------

// The slow-client tool's own three attacks, each for S seconds with its probe
// giving up after 3 s; the count of its once-a-second reports that found the
// service available and not. The tool is an outside program: skipped with a
// line saying so when it is not installed.
void RunSlowHttpTest(const Args& args) {
  const std::string tool = "/usr/bin/slowhttptest";
  if (!std::filesystem::exists(tool)) {
    std::printf("\nslowhttptest: skipped, %s is not installed (scripts/setup installs it)\n", tool.c_str());
    return;
  }
  struct Attack {
    std::string name;
    std::vector<std::string> args;
  };
  const std::string seconds = std::to_string(args.seconds);
  const std::vector<Attack> attacks = {
      {"slow headers (-H)", {"-H", "-i", "10", "-x", "24", "-u", "/"}},
      {"slow body (-B)", {"-B", "-i", "10", "-s", "8192", "-x", "10", "-u", "/api/auth/login"}},
      {"slow read (-X)", {"-X", "-w", "512", "-y", "1024", "-n", "5", "-z", "32", "-k", "3", "-u", "/"}},
  };
  PanelProcess panel(args.panel);
  StartPanel(panel);
  std::printf("\nslowhttptest: 3,000 connections at 500 a second for %d s, probe time-out 3 s\n",
              args.seconds);
  testing::TempDir out;
  for (const Attack& attack : attacks) {
    std::vector<std::string> argv = {"-c", "3000", "-r", "500", "-l", seconds, "-p", "3"};
    for (const std::string& a : attack.args) {
      argv.push_back(a == "/" || a.starts_with("/api") ? fmt::format("http://127.0.0.1:{}{}", panel.port(), a) : a);
    }
    testing::ChildProcess run(tool, argv, {}, out.path());
    if (!run.Wait(std::chrono::seconds(args.seconds + 60))) {
      run.Signal(SIGKILL);
      (void)run.Wait(5s);
    }
    // Without its colours' escape sequences.
    std::string text;
    const std::string raw = run.Stdout();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\x1b') {
        text += raw[i];
        continue;
      }
      while (i < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[i]))) ++i;
    }
    int64_t yes = 0, no = 0;
    for (size_t at = 0; (at = text.find("service available:", at)) != std::string::npos; ++at) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find("YES") != std::string::npos) yes++;
      if (line.find("NO") != std::string::npos) no++;
    }
    const size_t exit_at = text.find("Exit status:");
    std::printf("  %-18s reports: %lld available, %lld NOT available; %s\n", attack.name.c_str(),
                static_cast<long long>(yes), static_cast<long long>(no),
                exit_at == std::string::npos ? "no exit status printed"
                                             : text.substr(exit_at, text.find('\n', exit_at) - exit_at).c_str());
    std::printf("    goal: the service available throughout: %s\n", yes > 0 && no == 0 ? "met" : "NOT MET");
  }
  panel.Stop();
}

int Run(const Args& args) {
  // Line by line, so that a long run shows where it is.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const uint64_t open_files = RaiseOpenFileLimit();
  if (open_files < 4'000) Die(fmt::format("this process may open only {} files; 4,000 are needed", open_files));
  if (!std::filesystem::exists(args.panel)) Die("no panel at " + args.panel + ": give --panel PATH");
  std::printf("hostile clients against %s; open files allowed here: %llu\n", args.panel.c_str(),
              static_cast<unsigned long long>(open_files));
  if (args.Runs("memory")) RunMemory(args);
  RunFloods(args);
  if (args.Runs("log")) RunLog(args);
  if (args.Runs("slowhttptest")) RunSlowHttpTest(args);
  return bench::CheckedExit();
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::Run(kelto::ParseArgs(argc, argv)); }
