#include "cli/server_main.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <malloc.h>

#include "api/openapi.h"
#include "api/routes.h"
#include "http/context.h"
#include "http/router.h"
#include "http/server.h"
#include "service/accounting/cron.h"
#include "service/admission/connection_stamps.h"
#include "service/subscription/subscription_service.h"
#include "store/database.h"
#include "store/startup.h"
#include "util/cleanup.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/open_files.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelto {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{3};

// The process-wide server, written once before its task starts.
std::unique_ptr<http::Server> g_server;
std::atomic<bool> g_abandoned_requests{false};

// Carries the error with which serving ended from the server task to the
// main flow. Capacity one: the task can always deliver and end, even when the
// main flow has already returned after a failed graceful stop.
class ServeResultChannel {
 public:
  void Put(Status result) {
    {
      MutexLock lock(&mu_);
      result_ = std::move(result);
    }
    cv_.SignalAll();
  }
  // Waits up to `timeout`; nullopt when nothing arrived.
  std::optional<Status> Take(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mu_);
    while (!result_.has_value()) {
      if (!cv_.WaitUntil(&mu_, deadline)) break;
    }
    return result_;
  }

 private:
  Mutex mu_;
  CondVar cv_;  // the result arrived
  std::optional<Status> result_ GUARDED_BY(mu_);
};

Status classifyServeError(const Status& served) {
  if (served.has_value() || served.error().Is(http::kServerClosed)) return Ok();
  LogError("start server err: {}", served.error().message());
  return Fail("start server err");
}

Status StopServer() {
  if (!g_server) return Ok();
  Status stopped = g_server->Shutdown(kShutdownDeadline);
  if (!stopped.has_value()) {
    LogError("failed to shutdown server: {}", stopped.error().message());
    return Fail("failed to shutdown server");
  }
  return Ok();
}

void releaseResource() {
  Status closed = CloseSqliteDB();
  if (!closed.has_value()) LogError("{}", closed.error().message());
}

// Blocks SIGINT and SIGTERM in this thread and in every thread started after
// it; a watcher picks them up with sigtimedwait. Restores the mask when done.
class SignalSubscription {
 public:
  SignalSubscription() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SignalSubscription() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // True when a signal arrived within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) {
    timespec ts{};
    ts.tv_sec = timeout.count() / 1000;
    ts.tv_nsec = (timeout.count() % 1000) * 1000000;
    return sigtimedwait(&set_, nullptr, &ts) > 0;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

// Creates `dir` and its missing parents with permission 0750.
Status CreateDirectory(const std::string& dir) {
  if (Exists(dir)) return Ok();
  std::string prefix;
  for (const std::string& part : SplitString(dir, '/')) {
    prefix += part;
    if (!prefix.empty() && !Exists(prefix) && ::mkdir(prefix.c_str(), 0750) != 0 &&
        errno != EEXIST) {
      LogError("{} create err: {}", dir, std::strerror(errno));
      return Fail(dir + " create err");
    }
    prefix += '/';
  }
  return Ok();
}

}  // namespace

bool HasAbandonedRequests() { return g_abandoned_requests; }

Status VerifyPort(std::string_view port_text) {
  if (port_text.empty()) return Ok();
  std::optional<int64_t> port = ParseInt64(port_text);
  if (!port) return Fail("invalid port value");
  if (*port < 1 || *port > 65535) return Fail("the port range is between 0-65535");
  return Ok();
}

Result<int> resolveUiPort(std::string_view port_text) {
  std::string trimmed = TrimSpace(port_text);
  if (trimmed.empty()) return Fail("UI port is required: pass -p <port>");
  std::optional<int64_t> port = ParseInt64(trimmed);
  if (!port || *port < 1 || *port > 65535) return Fail("the port range is between 0-65535");
  return static_cast<int>(*port);
}

Result<std::string> resolveUiBindHost() {
  std::string host = GetEnv("KELTO_UI_BIND_HOST");
  if (host.empty()) return std::string("127.0.0.1");
  if (!http::IsIpv4Address(host)) return Fail("KELTO_UI_BIND_HOST must be IPv4");
  return host;
}

Result<http::TrustedProxies> resolveTrustedProxies() {
  // Unset keeps the default; set, even to nothing, is taken as written, so
  // that an empty value can say "no proxy at all".
  const char* setting = std::getenv("KELTO_TRUSTED_PROXIES");
  if (setting == nullptr) return http::TrustedProxies::Loopback();
  Result<http::TrustedProxies> proxies = http::TrustedProxies::Parse(setting);
  if (!proxies.has_value()) return Fail(proxies.error().With("KELTO_TRUSTED_PROXIES"));
  return proxies;
}

Status initFile() {
  std::string db_dir = std::filesystem::path(DbPath()).parent_path().string();
  for (const std::string& dir : {LogDir(), DataDir(), BinDir(), db_dir}) {
    TRY(CreateDirectory(dir));
  }
  return Ok();
}

// How many connections the server holds open at once: KELTO_MAX_CONNECTIONS,
// by default 32,768, lowered to what the open files the process may have
// leave after the database, the logs and the commands run. A reconnect storm
// of the proxy's clients opens one connection per attempt in flight, and an
// admission waiting for its peer's gate or an online map holds its connection
// but no thread, so this figure and the memory each connection takes are what
// bound the admissions in flight.
Result<size_t> resolveMaxConnections(uint64_t open_files) {
  constexpr int64_t kDefault = 32'768;
  constexpr int64_t kLeast = 16;
  constexpr int64_t kMost = 1'000'000;
  constexpr uint64_t kKeptForTheRest = 256;
  int64_t wanted = kDefault;
  const std::string setting = GetEnv("KELTO_MAX_CONNECTIONS");
  if (!TrimSpace(setting).empty()) {
    std::optional<int64_t> parsed = ParseInt64(TrimSpace(setting));
    if (!parsed || *parsed < kLeast || *parsed > kMost) {
      return Fail(fmt::format("KELTO_MAX_CONNECTIONS must be a whole number from {} to {}", kLeast, kMost));
    }
    wanted = *parsed;
  }
  const uint64_t room = open_files > 2 * kKeptForTheRest ? open_files - kKeptForTheRest : open_files / 2;
  return static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(wanted, room), 1));
}

Status runServer(const std::string& port_text) {
  auto release = Cleanup([] { releaseResource(); });
  // Subscribed before any thread exists (the log writer, the scheduler, the
  // server's workers) so that every thread inherits the blocked mask and the
  // signals reach only the wait below.
  SignalSubscription signals;
  // A client that goes away mid-answer must cost an error on that write, not
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Each open connection is a descriptor: the usual soft limit of 1,024
  // would cap a reconnect storm long before memory does.
  const uint64_t open_files = RaiseOpenFileLimit();
  // The C library gives threads up to eight allocation arenas per core, and
  // the server runs about eighty threads; memory freed in an arena is
  // kept there, much of it beyond the reach of a trim once other allocations
  // sit between. With the default number of arenas the soak run's resident
  // memory kept climbing after each export of every peer; with one per core
  // (two on the 2-core machine it was measured on) it levels off
  // (docs/PERFORMANCE.md, "Soak").
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // Blocks of 256 KiB and more are mapped on their own and unmapped when
  // freed. Left to itself the C library raises that threshold to the size of
  // the largest block freed so far (up to 32 MiB), so after the first export
  // of every peer its tens of megabytes of text came from the arenas, and
  // what was freed there stayed resident between the blocks still in use.
  // Setting the threshold keeps it where it is.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  InitLog();
  int port = TRY(resolveUiPort(port_text));
  std::string host = TRY(resolveUiBindHost());
  http::TrustedProxies trusted_proxies = TRY(resolveTrustedProxies());
  const size_t max_connections = TRY(resolveMaxConnections(open_files));
  TRY(initFile());
  TRY(InitSqlAt(DbPath()));
  // Peers written before subscriptions existed, or around the service, get
  // their tokens before the first request can ask for one.
  TRY(service::BackfillSubscriptionTokens());
  TRY(InitCron());
  auto stop_cron = Cleanup([] { StopCron(); });
  // Admissions queue their connection stamps for this writer. Stopped after
  // the server (cleanups run in reverse order), so the stamps of the last
  // requests are written before the database closes.
  StartConnectionStamps();
  auto stop_stamps = Cleanup([] { StopConnectionStamps(); });

  if (!Exists(HysteriaBinPath())) return Fail("systemd-managed hysteria binary not found");

  // Built once and read by every request thread until the process exits.
  static http::Router engine;
  std::shared_ptr<api::OpenApiDocument> described =
      api::Router(engine, std::make_shared<RateLimiter>(), api::SubscriptionLimits{}, nullptr,
                  api::MetricsAccessFromEnv(trusted_proxies));
  // A route without its description, or a description without its route, is
  // a fault of this build: it stops here rather than serve a wrong document.
  // The document built here is the one GET /api/openapi.json serves.
  if (const Result<std::string>& document = described->Get(); !document.has_value()) {
    return Fail(document.error());
  }

  g_server = std::make_unique<http::Server>(
      engine, http::ServerOptions{.host = host, .port = port,
                                  .max_connections = max_connections,
                                  .trusted_proxies = std::move(trusted_proxies)});
  LogInfo("accepting up to {} connections at once ({} open files allowed)", max_connections,
          open_files);
  auto serve_result = std::make_shared<ServeResultChannel>();
  Status bound = g_server->Bind();
  if (!bound.has_value()) {
    serve_result->Put(std::move(bound));
  } else {
    std::thread([server = g_server.get(), serve_result] { serve_result->Put(server->Serve()); })
        .detach();
  }

  while (true) {
    if (std::optional<Status> served = serve_result->Take(std::chrono::milliseconds(0))) {
      return classifyServeError(*served);
    }
    if (signals.Wait(std::chrono::milliseconds(100))) break;
  }

  LogInfo("shutdown signal received, stopping kelto-admin");
  Status stopped = StopServer();
  if (!stopped.has_value()) {
    // Requests still hold the server; keep it alive for them until exit.
    (void)g_server.release();
    g_abandoned_requests = true;
    return stopped;
  }
  std::optional<Status> served = serve_result->Take(std::chrono::hours(24));
  g_server.reset();
  return classifyServeError(*served);
}

}  // namespace kelto
