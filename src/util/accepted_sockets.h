// File: util/accepted_sockets.h
//
// Finds the connections this process has accepted on a local port. The HTTP
// library hands its handlers no socket, so shutting a connection down from
// outside (idle keep-alive connections at shutdown, a dropped answer in the
// stand-in) goes through the process's open descriptors.
//
// Thread-safe: reads /proc/self/fd and the sockets' addresses only.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <utility>

namespace kelto {

// The numeric host and the port of an IPv4 or IPv6 address; {"", -1} for
// any other family.
std::pair<std::string, int> SocketHostAndPort(const sockaddr_storage& address);

// Calls `visit` with the descriptor and the remote host and port of every
// connected socket of this process whose local port is `local_port`.
void ForEachAcceptedSocket(int local_port,
                           const std::function<void(int fd, const std::pair<std::string, int>&
                                                                    remote)>& visit);

}  // namespace kelto
