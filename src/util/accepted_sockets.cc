/*
 * Finds this process's connected sockets by local port. ForEachAcceptedSocket lists /proc/self/fd
 * and keeps the descriptors whose socket has both a local and a peer address. It compares the
 * local port decoded by SocketHostAndPort and hands each match, with its remote host and port, to
 * the callback.
 */
#include "util/accepted_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <optional>

#include "util/strings.h"

namespace kelto {

std::pair<std::string, int> SocketHostAndPort(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof(host));
    return {host, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof(host));
    return {host, ntohs(v6.sin6_port)};
  }
  // Other families, such as Unix-domain sockets, give an empty host and port -1, which no real
  // local_port equals.
  return {"", -1};
}

void ForEachAcceptedSocket(int local_port,
                           const std::function<void(int fd, const std::pair<std::string, int>&
                                                                    remote)>& visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::optional<int64_t> fd = ParseInt64(entry.path().filename().string());
    if (!fd) continue;
    sockaddr_storage local{};
    socklen_t local_length = sizeof(local);
    sockaddr_storage remote{};
    socklen_t remote_length = sizeof(remote);
    // Listening sockets fail getpeername and non-socket descriptors fail getsockname, so both are
    // skipped.
    if (::getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local),
                      &local_length) != 0 ||
        ::getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&remote),
                      &remote_length) != 0) {
      continue;
    }
    if (SocketHostAndPort(local).second != local_port) continue;
    visit(static_cast<int>(*fd), SocketHostAndPort(remote));
  }
}

}  // namespace kelto
