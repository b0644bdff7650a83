// Process-level tests: the built kelto-admin started with temporary data and
// log folders, checked by its exit status, what it prints and what it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "support/panel_process.h"
#include "support/process.h"
#include "util/version.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ConnectLoopback;
using testing::ReadUntilClosed;
using testing::SendAll;
using testing::TempDir;


// Gives every test a fresh temporary directory holding a config file and an executable script at
// the paths env_ names; the data and log directories are left for the binary to create.
class ServerProcessTest : public ::testing::Test {
 protected:
  ServerProcessTest() {
    config_path_ = dir_.Join("hysteria/config.yaml");
    testing::WriteFile(config_path_, "listen: :443\n", 0600);
    hysteria_bin_ = dir_.Join("hysteria/hysteria");
    testing::WriteFile(hysteria_bin_, "#!/bin/sh\n", 0755);
    env_ = {
        {"KELTO_DATA_DIR", dir_.Join("data")},
        {"KELTO_LOG_DIR", dir_.Join("log")},
        {"KELTO_HYSTERIA_CONFIG", config_path_},
        {"KELTO_HYSTERIA_BIN", hysteria_bin_},
        {"KELTO_HYSTERIA_TRAFFIC_STATS_SECRET", "machine-secret-for-tests"},
        {"KELTO_ADMIN_USER", "adminuser"},
        {"KELTO_ADMIN_INITIAL_PASSWORD", "initial-password-1"},
        {"KELTO_ADMIN_CON_PASS", "installer-peer-secret"},
    };
  }

  // Starts the binary with env_ as its whole environment and dir_ as its working directory.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(KELTO_ADMIN_BIN, args, env_, dir_.path());
  }

  // Runs to completion; returns {exit status, standard output}.
  std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args) {
    auto child = Start(args);
    // Waits up to 60 s; a child still running after that is reported as status -1.
    std::optional<int> status = child->Wait(60s);
    EXPECT_TRUE(status.has_value()) << "still running";
    return {status.value_or(-1), child->Stdout()};
  }

  // Starts the server on a free port and waits until it accepts connections.
  std::unique_ptr<ChildProcess> StartServing(int* port) {
    *port = testing::FreeLoopbackPort();
    // The free port is picked before the start, so the server binds the port the test will connect
    // to.
    auto child = Start({"-p", std::to_string(*port)});
    // Waits up to 30 s for the port to accept connections; on failure the child's output is shown.
    EXPECT_TRUE(testing::WaitForPort(*port, 30s)) << child->Stdout() << child->Stderr();
    return child;
  }

  // The binary's log file inside KELTO_LOG_DIR.
  std::string LogText() { return testing::ReadFile(dir_.Join("log/kelto-admin.log")); }

  TempDir dir_;
  std::string config_path_;
  std::string hysteria_bin_;
  std::map<std::string, std::string> env_;
};

// Every version form prints exactly one line and exits 0, even with -p given.
TEST_F(ServerProcessTest, VersionPrintsOneLineAndStartsNothing) {
  const std::vector<std::vector<std::string>> kArgs = {
      {"-v"}, {"--version"}, {"-v", "-p", "8080"}, {"version"}};
  for (const auto& args : kArgs) {
    // Names the case by its first argument and, if there are more, its last.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    auto [status, out] = RunToEnd(args);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "KELTO admin version " + std::string(kVersion) + "\n");
  }
  // No data directory exists afterwards, so none of these runs began starting the server.
  EXPECT_FALSE(testing::Exists(dir_.Join("data")));
}

// Every case exits 1; where a message is given it must be the whole output, while the unknown
// option's text is not checked.
TEST_F(ServerProcessTest, StartUpFailuresPrintTheirMessageAndExitOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> kCases = {
      {"no port", {}, {}, "UI port is required: pass -p <port>"},
      {"empty port", {"-p", ""}, {}, "UI port is required: pass -p <port>"},
      // The port check reads the text as it is, so blanks are not a number.
      {"blank port", {"-p", "   "}, {}, "invalid port value"},
      {"port zero", {"-p", "0"}, {}, "the port range is between 0-65535"},
      {"port too big", {"-p", "65536"}, {}, "the port range is between 0-65535"},
      {"negative port", {"-p", "-5"}, {}, "the port range is between 0-65535"},
      {"letters", {"-p", "http"}, {}, "invalid port value"},
      {"leading blank", {"-p", " 80"}, {}, "invalid port value"},
      {"ipv6 bind host", {"-p", "18080"}, {{"KELTO_UI_BIND_HOST", "::1"}},
       "KELTO_UI_BIND_HOST must be IPv4"},
      {"host name", {"-p", "18080"}, {{"KELTO_UI_BIND_HOST", "localhost"}},
       "KELTO_UI_BIND_HOST must be IPv4"},
      {"trusted proxy prefix too long", {"-p", "18080"},
       {{"KELTO_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/33"}},
       "KELTO_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or CIDR range"},
      {"trusted proxy by name", {"-p", "18080"}, {{"KELTO_TRUSTED_PROXIES", "proxy.example"}},
       "KELTO_TRUSTED_PROXIES: \"proxy.example\" is not an address or CIDR range"},
      {"hysteria missing", {"-p", "18080"},
       {{"KELTO_HYSTERIA_BIN", "/nonexistent/kelto-test/hysteria"}},
       "systemd-managed hysteria binary not found"},
      {"unknown option", {"--no-such-option"}, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // env_ is saved and restored around each case, so one case's settings do not reach the next.
    std::map<std::string, std::string> saved = env_;
    for (const auto& [key, value] : c.env) env_[key] = value;
    auto [status, out] = RunToEnd(c.args);
    env_ = saved;
    EXPECT_EQ(status, 1);
    if (!c.message.empty()) {
      EXPECT_EQ(out, c.message + "\n");
    }
  }
}

// A missing binary at KELTO_HYSTERIA_BIN is found only after the database file has been created.
TEST_F(ServerProcessTest, MissingHysteriaStopsAfterTheDatabaseWasOpened) {
  env_["KELTO_HYSTERIA_BIN"] = dir_.Join("nowhere/hysteria");
  auto [status, out] = RunToEnd({"-p", "18080"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "systemd-managed hysteria binary not found\n");
  EXPECT_TRUE(testing::Exists(dir_.Join("data/kelto-admin.db")));
}

TEST_F(ServerProcessTest, DirectoryThatCannotBeCreatedIsReported) {
  // A regular file where the data directory's parent should be.
  testing::WriteFile(dir_.Join("blocker"), "x");
  env_["KELTO_DATA_DIR"] = dir_.Join("blocker/data");
  auto [status, out] = RunToEnd({"-p", "18080"});
  EXPECT_EQ(status, 1);
  // Standard output carries only the short message; the log line adds the cause after a colon.
  EXPECT_EQ(out, dir_.Join("blocker/data") + " create err\n");
  EXPECT_NE(LogText().find("\"msg\":\"" + dir_.Join("blocker/data") + " create err: "),
            std::string::npos)
      << LogText();
}

TEST_F(ServerProcessTest, MissingTrafficStatsSecretFailsWithTheOperatorMessage) {
  env_.erase("KELTO_HYSTERIA_TRAFFIC_STATS_SECRET");
  auto [status, out] = RunToEnd({"-p", "18080"});
  EXPECT_EQ(status, 1);
  // The whole multi-line message must match, line breaks included.
  EXPECT_EQ(out,
            "KELTO_HYSTERIA_TRAFFIC_STATS_SECRET не задан, и в базе этого токена тоже нет.\n"
            "Это межкомпонентный контракт, а не настройка панели: тем же значением\n"
            "Hysteria обращается к /internal/hysteria/auth, и владеет им\n"
            "install-оркестратор через /etc/hysteria/config.yaml и /etc/kelto/kelto.env.\n"
            "Сгенерированный админкой токен не попал бы в конфиг Hysteria: этот файл\n"
            "доступен ей только на чтение, — и machine auth перестал бы совпадать.\n"
            "Проверьте EnvironmentFile в юните kelto-admin и запустите\n"
            "`kelto-orchestrator repair --allow-partial-state`.\n");

  // The next start with the secret set completes what the first one began.
  env_["KELTO_HYSTERIA_TRAFFIC_STATS_SECRET"] = "machine-secret-for-tests";
  // The same data directory is reused, so this start finds the database the failed start left
  // behind.
  int port = 0;
  auto child = StartServing(&port);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(30s), 0);
}

TEST_F(ServerProcessTest, PortInUseIsAServerFailure) {
  // Binding port 0 on loopback lets the kernel choose a free port; getsockname then reads which
  // one, and the server is started on it while it is still taken.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof(addr);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &length);

  auto [status, out] = RunToEnd({"-p", std::to_string(ntohs(addr.sin_port))});
  ::close(blocker);
  EXPECT_EQ(status, 1);
  // The short message goes to standard output, the cause only to the log.
  EXPECT_EQ(out, "start server err\n");
  EXPECT_NE(LogText().find("\"msg\":\"start server err: "), std::string::npos) << LogText();
}

// The database file must be 0600 and data/bin a directory with mode 0750.
TEST_F(ServerProcessTest, DatabaseAndDirectoriesAreCreatedPrivately) {
  int port = 0;
  auto child = StartServing(&port);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.Join("data/kelto-admin.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir_.Join("data/bin").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0750);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(30s), 0);
}

TEST_F(ServerProcessTest, HealthzReportsDatabaseAndConfiguration) {
  int port = 0;
  auto child = StartServing(&port);
  httplib::Client client("127.0.0.1", port);

  // A ping has 100 ms: on a machine busy with other builds one may miss it,
  // which is a failed ping; the next ones are answered.
  auto ready = client.Get("/healthz");
  // Retries up to 20 times, 250 ms apart, while answers come but are not 200; a request that gets
  // no answer at all stops the loop and fails the ASSERT below.
  for (int tries = 0; tries < 20 && ready && ready->status != 200; ++tries) {
    std::this_thread::sleep_for(250ms);
    ready = client.Get("/healthz");
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ready->body),
            nlohmann::json::parse(R"({"ok":true,"service":"kelto-admin",)"
                                  R"("sqlite_ready":true,"config_readable":true})"));

  // Removing the config file turns config_readable false and the status 503, while sqlite_ready
  // stays true.
  ASSERT_EQ(::unlink(config_path_.c_str()), 0);
  auto missing = client.Get("/healthz");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 503);
  EXPECT_EQ(nlohmann::json::parse(missing->body),
            nlohmann::json::parse(R"({"ok":false,"service":"kelto-admin",)"
                                  R"("sqlite_ready":true,"config_readable":false})"));

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(30s), 0);
}

TEST_F(ServerProcessTest, EmptyBindHostMeansLoopback) {
  env_["KELTO_UI_BIND_HOST"] = "";
  int port = 0;
  auto child = StartServing(&port);
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(30s), 0);
}

// An idle keep-alive connection must not hold the stop: exit 0 within 3 s, nothing printed, and
// the shutdown line in the log.
TEST_F(ServerProcessTest, SigtermStopsCleanlyEvenWithAnIdleKeepAliveClient) {
  int port = 0;
  auto child = StartServing(&port);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/healthz"));

  auto started = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  std::optional<int> status = child->Wait(30s);
  EXPECT_EQ(status, 0) << child->Stdout() << child->Stderr();
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "stop waited on an idle connection";
  EXPECT_NE(LogText().find("shutdown signal received, stopping kelto-admin"), std::string::npos);
}

// The header announces 20 body bytes; at most 12 trickle in, one every 500 ms, so the request
// never completes and its worker stays busy past the stop deadline.
TEST_F(ServerProcessTest, RequestOutlivingTheStopDeadlineFailsTheStop) {
  int port = 0;
  auto child = StartServing(&port);

  // A request whose body trickles in keeps its worker busy past the deadline.
  int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: tests\r\nContent-Length: 20\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(200ms);

  child->Signal(SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  // Stops sending once the server has exited; the 12 tries bound the loop to about 6 s.
  for (int i = 0; i < 12 && child->IsRunning(); ++i) {
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(500ms);
  }
  std::optional<int> status = child->Wait(30s);
  auto stopped_after = std::chrono::steady_clock::now() - signalled;
  ::close(fd);
  // A stop that runs out of time exits 1 and prints only the short message.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(child->Stdout(), "failed to shutdown server\n");
  EXPECT_NE(LogText().find("\"msg\":\"failed to shutdown server: "), std::string::npos)
      << LogText();
  // The request is given its 3 seconds before the stop gives up.
  EXPECT_GE(stopped_after, 2900ms);
}

// Half the 20-byte body is sent before SIGTERM and the rest 2 s after, inside the 3 s stop
// deadline, so the request is answered and the stop still exits 0.
TEST_F(ServerProcessTest, RequestFinishingWithinTheStopDeadlineIsAnswered) {
  int port = 0;
  auto child = StartServing(&port);
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: tests\r\n"
                          "Content-Length: 20\r\n\r\n0123456789"));
  std::this_thread::sleep_for(200ms);

  child->Signal(SIGTERM);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(SendAll(fd, "0123456789"));
  std::string answer = ReadUntilClosed(fd, 10s);
  ::close(fd);
  // The sign-in route answers the body it was given (not JSON), then the
  // stop ends.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"code\":50001"), std::string::npos) << answer;
  EXPECT_EQ(child->Wait(30s), 0) << child->Stdout();
  EXPECT_EQ(child->Stdout(), "");
}

// Every line of the kept log files, the current one and the rotated copies
// (gzipped or not yet), parsed; lines that are not JSON are skipped.
std::vector<nlohmann::json> KeptLogLines(const std::string& log_dir) {
  std::vector<nlohmann::json> lines;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    const std::string name = entry.path().filename().string();
    // Only files whose names start with kelto-admin count as kept log files.
    if (!name.starts_with("kelto-admin")) continue;
    std::string text;
    if (name.ends_with(".gz")) {
      gzFile gz = gzopen(entry.path().c_str(), "rb");
      if (gz == nullptr) continue;
      // 64 KiB read buffer; gzread returns 0 at the end and a negative value on error, and either
      // ends the loop.
      char buffer[1 << 16];
      int n = 0;
      while ((n = gzread(gz, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
      gzclose(gz);
    } else {
      text = testing::ReadFile(entry.path().string());
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Parsing with exceptions off yields a discarded value for a line that is not JSON; only
      // objects are kept.
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object()) lines.push_back(std::move(parsed));
    }
  }
  return lines;
}

// A stranger's flood of refused requests with long paths cannot push an
// earlier failed sign-in out of the kept log: its lines are few and short.
TEST_F(ServerProcessTest, FloodOfRefusedRequestsKeepsAnEarlierFailedSignInInTheLog) {
  int port = 0;
  auto child = StartServing(&port);

  // The failed sign-in comes through the same-host proxy (trusted by
  // default) on behalf of a visitor.
  {
    // A failed sign-in with a forwarded address, which must survive the flood in the log under
    // that address.
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Post("/api/auth/login", {{"X-Forwarded-For", "192.0.2.44"}},
                              R"({"username":"adminuser","pass":"not-the-password"})",
                              "application/json");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.find("invalid_credentials"), std::string::npos) << answer->body;
  }

  // 10,000 requests without a token, each with a 15 KB path, from one
  // address (this host), over keep-alive connections of a few threads.
  constexpr int kThreads = 4;
  // 4 threads × 2,500 requests = 10,000 requests in all.
  constexpr int kPerThread = 2500;
  // "/api/peers/" plus 15,000 'a', a path of 15,011 characters.
  const std::string path = "/api/peers/" + std::string(15'000, 'a');
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(30s);
      for (int i = 0; i < kPerThread; ++i) {
        // Counts any answer, whatever its status; a failed request is simply not counted.
        if (client.Get(path)) ++answered;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  // Every request got an answer.
  EXPECT_EQ(answered.load(), kThreads * kPerThread);

  // A request in a later second writes the count of the flood's last one.
  std::this_thread::sleep_for(1100ms);
  {
    httplib::Client client("127.0.0.1", port);
    // This request comes after the pause, so the flood's last count is written before the server
    // stops.
    ASSERT_TRUE(client.Get("/api/admin/me", {{"X-Forwarded-For", "192.0.2.45"}}));
  }
  child->Signal(SIGTERM);
  // Stops the server so every log line is written before the files are read.
  ASSERT_EQ(child->Wait(30s), 0) << child->Stdout();

  std::vector<nlohmann::json> lines = KeptLogLines(dir_.Join("log"));
  // Every logged flood path must equal the first 256 characters of the path followed by these
  // three bytes.
  const std::string cut_path = path.substr(0, 256) + "\xe2\x80\xa6";
  int sign_ins = 0;
  int flood_lines = 0;
  int uncut_or_misnamed = 0;  // counted, not printed: each would be 15 KB
  int64_t suppressed = 0;
  for (const nlohmann::json& line : lines) {
    const std::string line_path = line.value("reqPath", "");
    if (line_path == "/api/auth/login") {
      ++sign_ins;
      EXPECT_EQ(line.value("clientIP", ""), "192.0.2.44") << line.dump();
    }
    if (line_path.starts_with("/api/peers/aaaa")) {
      ++flood_lines;
      // The flood carries no forwarded header, so its client address must be the socket's,
      // 127.0.0.1.
      if (line_path != cut_path || line.value("clientIP", "") != "127.0.0.1") ++uncut_or_misnamed;
    }
    if (line.contains("suppressedLines")) {
      EXPECT_EQ(line.value("clientIP", ""), "127.0.0.1") << line.dump();
      // Adds up the counts of lines left out of the log.
      suppressed += line.value("suppressedLines", int64_t{0});
    }
  }
  EXPECT_EQ(sign_ins, 1) << "the failed sign-in is gone from the kept log";
  EXPECT_EQ(uncut_or_misnamed, 0);
  // Every request of the flood is either logged or counted, and most are
  // only counted.
  EXPECT_EQ(flood_lines + suppressed, kThreads * kPerThread);
  // With 10,000 requests: logged plus counted lines must total 10,000, and fewer than 5,000 may be
  // logged.
  EXPECT_LT(flood_lines, kThreads * kPerThread / 2);
}

// With KELTO_TRUSTED_PROXIES empty, X-Forwarded-For is ignored and the log shows the socket's
// address.
TEST_F(ServerProcessTest, EmptyTrustedProxiesSettingIgnoresForwardedHeaders) {
  env_["KELTO_TRUSTED_PROXIES"] = "";
  int port = 0;
  auto child = StartServing(&port);
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Get("/api/admin/me", {{"X-Forwarded-For", "192.0.2.46"}}));
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(30s), 0) << child->Stdout();

  int seen = 0;
  for (const nlohmann::json& line : KeptLogLines(dir_.Join("log"))) {
    if (line.value("reqPath", "") != "/api/admin/me") continue;
    ++seen;
    EXPECT_EQ(line.value("clientIP", ""), "127.0.0.1") << line.dump();
  }
  // Exactly one log line for the one request.
  EXPECT_EQ(seen, 1);
}

// Limits of one connection, each against the running binary.
class RequestLimitsTest : public ServerProcessTest {
 protected:
  // Each test gets its own server; TearDown then checks that it still stops with status 0.
  void SetUp() override { child_ = StartServing(&port_); }

  // Past any of the limits SIGTERM still ends the server cleanly (and in the
  // sanitizer build, without a leak).
  void TearDown() override {
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(30s), 0) << child_->Stderr();
  }

  // Peak resident memory of the server so far, in KiB.
  long PeakResidentKiB() {
    // Reads VmHWM from the server's /proc status file; atol starts after the 6 characters of
    // "VmHWM:", skips the blanks and stops at the unit, so the value is in kB. -1 if the field is
    // absent.
    std::string status = testing::ReadFile("/proc/" + std::to_string(child_->pid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }

  // Sends `head`, then `repeat` times `piece` from another thread (until the
  // server stops reading), and returns what the server answered.
  std::string SendFlood(const std::string& head, const std::string& piece, size_t repeat) {
    // Sending runs on its own thread while this one reads, so the server's answer is read even
    // while the sender is still pushing data.
    int fd = ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    std::thread sender([&] {
      if (!SendAll(fd, head)) return;
      for (size_t i = 0; i < repeat; ++i) {
        if (!SendAll(fd, piece)) return;
      }
    });
    // Reads until the server closes the connection or 60 s pass.
    std::string answer = ReadUntilClosed(fd, 60s);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above makes a sender still blocked in send fail, so the join does not wait for
    // the whole flood.
    sender.join();
    ::close(fd);
    return answer;
  }

  bool HealthzAnswers() {
    httplib::Client client("127.0.0.1", port_);
    // A 3 s read timeout, so a server stuck on a limit fails the check instead of stalling it.
    client.set_read_timeout(3s);
    auto answer = client.Get("/healthz");
    return answer && answer->status == 200;
  }

  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(RequestLimitsTest, ChunkedBodyPastTheJsonLimitGetsTheRoutesAnswerWithinBoundedMemory) {
  const long before = PeakResidentKiB();
  // Each chunk is 64 KiB, size line "10000" in hex; 4,096 chunks offer 256 MiB.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'a'));
  // 256 MiB offered; the route reads 1 MiB and one byte of it.
  std::string answer = SendFlood(
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: tests\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      chunk, 4096);
  // The route answers 200 with the JSON limit in its message and closes the connection; peak
  // memory must grow by less than 32 MiB.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("тело JSON превышает 1 МиБ"), std::string::npos) << answer.substr(0, 600);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_LT(PeakResidentKiB() - before, 32 * 1024) << "the body was held beyond its limit";
  EXPECT_TRUE(HealthzAnswers());
}

TEST_F(RequestLimitsTest, MachineEndpointRefusesAnOversizedChunkedBodyWithItsOwnAnswer) {
  // 64 chunks of 64 KiB, 4 MiB of blanks, sent to the machine endpoint with its secret in the
  // query.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, ' '));
  std::string answer = SendFlood(
      "POST /internal/hysteria/auth?access_token=machine-secret-for-tests HTTP/1.1\r\n"
      "Host: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      chunk, 64);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 200);
  // The machine endpoint refuses with 400 and its own JSON body.
  EXPECT_NE(answer.find("{\"ok\":false,\"id\":\"\"}"), std::string::npos) << answer;
}

TEST_F(RequestLimitsTest, HeaderFloodIsRefusedWithoutHoldingIt) {
  const long before = PeakResidentKiB();
  // A million header lines, 14 MB.
  std::string answer =
      SendFlood("GET /healthz HTTP/1.1\r\nHost: x\r\n", "X-Flood: 1234\r\n", 1'000'000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_LT(PeakResidentKiB() - before, 16 * 1024);
  EXPECT_TRUE(HealthzAnswers());
}

TEST_F(RequestLimitsTest, FramingThatCouldSmuggleARequestIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Appended to each request; it must never be answered on its own.
  const std::string second = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<Case> cases = {
      {"GET carrying a whole second request as its body",
       fmt::format("GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                   second.size(), second),
       400},
      {"GET with a chunked body", "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second, 400},
      {"HEAD with a body", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}" + second, 400},
      {"OPTIONS with a body", "OPTIONS /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}" + second, 400},
      {"TRACE with a body", "TRACE /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}" + second, 400},
      {"length beside chunked",
       "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second,
       400},
      {"two different lengths",
       "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nContent-Length: 2\r\n"
       "Content-Length: 40\r\n\r\n{}" + second,
       400},
      {"body past the hard cap on a path without a route",
       "POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n{}", 413},
      {"any body on a path without a route",
       "POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}" + second, 413},
      {"chunked body on a path without a route",
       "POST /no/such/path HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           second,
       413},
  };
  // A coding other than chunked alone leaves the body's end unknown; the
  // second request sent as its "body" must never be answered.
  for (const char* coding : {"gzip", "chunked, identity", "xchunked", "identity", "chunked, chunked"}) {
    // Any Transfer-Encoding that is not exactly one "chunked" leaves the body's end unknown and
    // must be refused with 400.
    cases.push_back({coding,
                      fmt::format("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n"
                                  "Content-Type: application/json\r\nTransfer-Encoding: {}\r\n\r\n{}",
                                  coding, second),
                      400});
  }
  cases.push_back({"gzip beside a length",
                    "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nContent-Length: 2\r\n"
                    "Transfer-Encoding: gzip\r\n\r\n{}" + second,
                    400});
  cases.push_back({"a second Transfer-Encoding line naming gzip last",
                    "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n"
                    "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n" + second,
                    400});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string answer = ReadUntilClosed(fd, 10s);
    ::close(fd);
    // The expected status must open the answer, and the connection must be closed after it.
    EXPECT_EQ(answer.rfind(fmt::format("HTTP/1.1 {} ", c.status), 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // One answer, and the connection closed after it: nothing after the
    // refused request is ever read as a request of its own.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }

  // An empty body announced as such is no body. (Not /healthz: its database
  // ping may miss its deadline on a loaded machine and answer 503.)
  int fd = ConnectLoopback(port_);
  // Content-Length 0 on a GET is accepted, and the route answers 200.
  ASSERT_TRUE(SendAll(fd, "GET /api/openapi.json HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  std::string answer = ReadUntilClosed(fd, 10s);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

TEST_F(RequestLimitsTest, TricklingHeadersOnManyConnectionsHoldNoWorker) {
  std::string why;
  // A valid token is needed to prove that a real request is still served while the tricklers hold
  // their connections.
  const std::string token = testing::SignIn(port_, env_.at("KELTO_ADMIN_USER"),
                                            env_.at("KELTO_ADMIN_INITIAL_PASSWORD"), &why);
  ASSERT_FALSE(token.empty()) << why;
  // More connections than there are workers, each sending one header line a
  // second: none of them ever completes a request.
  constexpr int kTricklers = 100;
  std::vector<int> fds;
  for (int i = 0; i < kTricklers; ++i) {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/admin/me HTTP/1.1\r\nHost: x\r\n"));
    fds.push_back(fd);
  }
  // Each second every trickler sends one more header line; after each round /api/admin/me must
  // still answer within 3 s.
  for (int second = 0; second < 4; ++second) {
    std::this_thread::sleep_for(1s);
    // Send failures are ignored here; what each connection finally receives is checked below.
    for (int fd : fds) SendAll(fd, fmt::format("X-Slow-{}: 1\r\n", second));
    EXPECT_TRUE(testing::AdminMeAnswers(port_, token, 3s, &why))
        << "after " << second + 1 << " s: " << why;
  }
  // The header section must be complete within 10 s of its first byte; past
  // that each trickler gets 408 and is closed.
  for (int fd : fds) {
    // Waits up to 15 s for each connection's 408 and close.
    std::string answer = ReadUntilClosed(fd, 15s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    ::close(fd);
  }
}

}  // namespace
}  // namespace kelto
