// What the benchmarks that run the built kelto-admin as its own process share:
// a database seeded with peers before the panel starts, a free loopback port,
// the panel started with extra environment and its output in a file, and the
// panel's threads and memory read from /proc.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/entities.h"
#include "service/peers/peer_secret.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/peer_store.h"

extern char** environ;

namespace kelto::bench {

[[noreturn]] inline void DieWith(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void CheckOrDie(const Status& status, const char* what) {
  if (!status) DieWith(fmt::format("{}: {}", what, status.error().message()));
}

// One seeded peer: what differs between the benchmarks.
struct SeedPeer {
  std::string name;
  std::string auth_id;
  std::string secret;
  int64_t max_devices = 0;
};

// A new database at `path` with the traffic-statistics secret set and `count`
// peers (unlimited quota, no expiry, enabled), written in one transaction and
// closed again; the panel's id of each, by index.
inline std::vector<int64_t> SeedDatabase(const std::string& path, const std::string& traffic_secret, int count,
                                         const std::function<SeedPeer(int)>& peer_at) {
  std::vector<int64_t> ids(static_cast<size_t>(count));
  CheckOrDie(InitSqliteDBAt(path), "open database");
  CheckOrDie(runMigrations(), "migrate");
  CheckOrDie(UpsertConfigValue(kConfigTrafficStatsSecret, traffic_secret), "secret");
  CheckOrDie(WithPeerTx([&](PeerTx& tx) -> Status {
               for (int i = 0; i < count; ++i) {
                 SeedPeer seed = peer_at(i);
                 Peer peer;
                 peer.Name = seed.name;
                 peer.AuthId = seed.auth_id;
                 peer.SecretDigest = TRY(PeerSecretDigest(seed.secret));
                 peer.SecretEncrypted = "";
                 peer.QuotaBytes = -1;
                 peer.DownloadBytes = 0;
                 peer.UploadBytes = 0;
                 peer.ExpiresAt = 0;
                 peer.MaxDevices = seed.max_devices;
                 peer.Disabled = 0;
                 peer.BannedUntil = 0;
                 peer.LastConnectionAt = 0;
                 ids[static_cast<size_t>(i)] = TRY(tx.SavePeer(peer));
               }
               return Ok();
             }),
             "seed peers");
  CheckOrDie(CloseSqliteDB(), "close database");
  return ids;
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    DieWith("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The Hysteria2 configuration the panel reads: its authentication call and
// the stand-in's Traffic Stats API.
inline void WriteHysteriaConfig(const std::string& path, const std::string& auth_url, int stats_port,
                                const std::string& secret) {
  std::ofstream out(path);
  out << "auth:\n  type: http\n  http:\n    url: " << auth_url << "\ntrafficStats:\n  listen: 127.0.0.1:"
      << stats_port << "\n  secret: " << secret << "\n";
  if (!out.flush()) DieWith("cannot write " + path);
}

// Starts `binary -p port` with this process's environment plus `env`
// ("NAME=value" each), its standard output and error in the file `output`.
inline pid_t StartPanel(const std::string& binary, int port, const std::vector<std::string>& env,
                        const std::string& output) {
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
  variables.insert(variables.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string port_text = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-p"), port_text.data(),
                             nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The process's threads and resident memory (KiB), and its high-water mark.
struct ProcessStatus {
  int64_t threads = 0;
  int64_t rss_kib = 0;
  int64_t hwm_kib = 0;
};

inline ProcessStatus ReadProcessStatus(pid_t pid) {
  ProcessStatus status;
  std::ifstream file(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("Threads:")) status.threads = std::atoll(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) status.rss_kib = std::atoll(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) status.hwm_kib = std::atoll(line.c_str() + 6);
  }
  return status;
}

// CPU time a process has used so far (user and system, all its threads),
// in seconds; 0 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14 and stime 15.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kelto::bench
