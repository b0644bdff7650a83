/*
 * Turns the Traffic Stats listen address into a port and checks that its host is one the panel can
 * reach on 127.0.0.1. parseTrafficStatsPort trims the text and gives a bare ":port" the host
 * 127.0.0.1. It then splits host from port with SplitHostPort and rejects other hosts through
 * assertTrafficStatsHostReachable. Only after that does it parse the port and check that it lies
 * in 1 to 65535.
 */
#include "hysteria/server_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/strings.h"

// The Traffic Stats listener address: where the panel reaches the API.

namespace kelto {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

Error AddressError(std::string_view address, std::string_view why) {
  return Error(fmt::format("address {}: {}", address, why));
}

// Splits "host:port", "[host]:port" or "[host%zone]:port"; the host may be
// empty, the port too.
Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port, so "[::1]:8080" splits just before 8080.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, kMissingPort);

  std::string_view host;
  size_t no_open_from = 0;   // no '[' may appear from here on
  size_t no_close_from = 0;  // no ']' may appear from here on
  // A bracketed host allows '[' only at position 0 and ']' only up to the first one found:
  // "[a]:1]" fails with unexpected ']'.
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddressError(address, kMissingPort);
    // "[::1]::80" fails with too many colons, and "[::1]x:80" fails with missing port.
    if (end + 1 != colon) {
      // ']' is not directly followed by the last colon.
      if (address[end + 1] == ':') return AddressError(address, kTooManyColons);
      return AddressError(address, kMissingPort);
    }
    host = address.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    // Without brackets the host may hold no colon, so "::1:80" fails with too many colons.
    if (host.find(':') != std::string_view::npos) return AddressError(address, kTooManyColons);
  }
  if (address.find('[', no_open_from) != std::string_view::npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', no_close_from) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}


}  // namespace

Result<int64_t> parseTrafficStatsPort(std::string_view listen) {
  std::string address = TrimSpace(listen);
  if (address.empty()) return Fail(kEmptyListen);
  if (address.front() == ':') address.insert(0, "127.0.0.1");
  HostPort split = TRY(SplitHostPort(address));
  TRY(assertTrafficStatsHostReachable(split.host));
  std::optional<int64_t> port = ParseInt64(split.port);
  if (!port) return Fail(fmt::format("invalid port {}", Quote(split.port)));
  // "0" and "70000" both parse but fail here.
  if (*port < 1 || *port > 65535) return Fail(kPortOutOfRange);
  return *port;
}

Status assertTrafficStatsHostReachable(std::string_view host) {
  std::string trimmed = TrimSpace(host);
  // Any other host fails with a message naming it, "localhost" included.
  if (trimmed.empty() || trimmed == "127.0.0.1" || trimmed == "0.0.0.0") return Ok();
  return Fail(fmt::format(
      "trafficStats.listen слушает {}, а админка обращается к Traffic Stats API строго через "
      "127.0.0.1: слушатель на конкретном адресе соединения на 127.0.0.1 не принимает. Пока "
      "адреса расходятся, лимит устройств, учёт трафика и принудительное отключение не "
      "работают. Верните 127.0.0.1 через `kelto-orchestrator reconfigure`",
      trimmed));
}

}  // namespace kelto
