// Process-level tests: the built kelto-admin started with temporary data and
// log folders, checked by its exit status, what it prints and what it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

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

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(KELTO_ADMIN_BIN, args, env_, dir_.path());
  }

  // Runs to completion; returns {exit status, standard output}.
  std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args) {
    auto child = Start(args);
    std::optional<int> status = child->Wait(60s);
    EXPECT_TRUE(status.has_value()) << "still running";
    return {status.value_or(-1), child->Stdout()};
  }

  // Starts the server on a free port and waits until it accepts connections.
  std::unique_ptr<ChildProcess> StartServing(int* port) {
    *port = testing::FreeLoopbackPort();
    auto child = Start({"-p", std::to_string(*port)});
    EXPECT_TRUE(testing::WaitForPort(*port, 30s)) << child->Stdout() << child->Stderr();
    return child;
  }

  std::string LogText() { return testing::ReadFile(dir_.Join("log/kelto-admin.log")); }

  TempDir dir_;
  std::string config_path_;
  std::string hysteria_bin_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServerProcessTest, VersionPrintsOneLineAndStartsNothing) {
  const std::vector<std::vector<std::string>> kArgs = {
      {"-v"}, {"--version"}, {"-v", "-p", "8080"}, {"version"}};
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    auto [status, out] = RunToEnd(args);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "KELTO admin version v1.0.0\n");
  }
  EXPECT_FALSE(testing::Exists(dir_.Join("data")));
}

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
      {"hysteria missing", {"-p", "18080"},
       {{"KELTO_HYSTERIA_BIN", "/nonexistent/kelto-test/hysteria"}},
       "systemd-managed hysteria binary not found"},
      {"unknown option", {"--no-such-option"}, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(out, dir_.Join("blocker/data") + " create err\n");
  EXPECT_NE(LogText().find("\"msg\":\"" + dir_.Join("blocker/data") + " create err: "),
            std::string::npos)
      << LogText();
}

TEST_F(ServerProcessTest, MissingTrafficStatsSecretFailsWithTheOperatorMessage) {
  env_.erase("KELTO_HYSTERIA_TRAFFIC_STATS_SECRET");
  auto [status, out] = RunToEnd({"-p", "18080"});
  EXPECT_EQ(status, 1);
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
  int port = 0;
  auto child = StartServing(&port);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(30s), 0);
}

TEST_F(ServerProcessTest, PortInUseIsAServerFailure) {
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
  EXPECT_EQ(out, "start server err\n");
  EXPECT_NE(LogText().find("\"msg\":\"start server err: "), std::string::npos) << LogText();
}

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

  auto ready = client.Get("/healthz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ready->body),
            nlohmann::json::parse(R"({"ok":true,"service":"kelto-admin",)"
                                  R"("sqlite_ready":true,"config_readable":true})"));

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

TEST_F(ServerProcessTest, RequestOutlivingTheStopDeadlineFailsTheStop) {
  int port = 0;
  auto child = StartServing(&port);

  // A request whose body trickles in keeps its worker busy past the deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string head =
      "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(200ms);

  child->Signal(SIGTERM);
  for (int i = 0; i < 12 && child->IsRunning(); ++i) {
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(500ms);
  }
  std::optional<int> status = child->Wait(30s);
  ::close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(child->Stdout(), "failed to shutdown server\n");
  EXPECT_NE(LogText().find("\"msg\":\"failed to shutdown server: "), std::string::npos)
      << LogText();
}

}  // namespace
}  // namespace kelto
