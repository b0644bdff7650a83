// File: cli/server_main.h
//
// Start-up, serving and stop of the panel's server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/trusted_proxies.h"
#include "util/error.h"

namespace kelto {

// The first check of the port option: empty passes (the missing port is
// reported later), "invalid port value" for a text that is not a base-10
// integer, "the port range is between 0-65535" outside 1..65535.
Status VerifyPort(std::string_view port_text);

// Runs every start-up step in order, serves until SIGINT or SIGTERM (or a
// server failure) and releases everything on the way out. The error is the
// message to print.
Status runServer(const std::string& port_text);

// True after a graceful stop that timed out: requests are still running on
// the server's threads, so the process must end without running destructors.
bool HasAbandonedRequests();

// Start-up steps, exposed for tests.
Result<int> resolveUiPort(std::string_view port_text);
Result<std::string> resolveUiBindHost();
// KELTO_TRUSTED_PROXIES parsed: the loopback ranges when unset, no proxy
// when set empty. Error: "KELTO_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an
// address or CIDR range".
Result<http::TrustedProxies> resolveTrustedProxies();
// How many connections the server holds open at once: KELTO_MAX_CONNECTIONS
// (16 to 1,000,000; 32,768 when unset or empty), lowered to what
// `open_files` leaves after a reserve for the database, the logs and the
// commands run. Error: "KELTO_MAX_CONNECTIONS must be a whole number from 16
// to 1000000".
Result<size_t> resolveMaxConnections(uint64_t open_files);
Status initFile();

}  // namespace kelto
