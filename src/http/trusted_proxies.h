// File: http/trusted_proxies.h
//
// The addresses whose X-Forwarded-For and X-Real-IP headers are believed:
// reverse proxies in front of the panel. A request from any other address
// is judged by its connection alone, whatever headers it carries.
//
//   TrustedProxies proxies = TRY(TrustedProxies::Parse("127.0.0.0/8, ::1, fd00::/8"));
//   request.remote_is_trusted_proxy = proxies.Contains(request.remote_addr);
//
// The setting is a comma-separated list of IPv4 and IPv6 addresses and CIDR
// ranges ("10.0.0.0/8"), blanks around the items allowed. Host bits below
// the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8). No host names: a
// name would have to be resolved on every request or go stale. An empty
// setting trusts no address at all.
//
// An IPv4-mapped IPv6 address ("::ffff:127.0.0.1") counts as its IPv4
// address, in the setting and in Contains().
//
// Immutable after construction: safe to read from many threads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::http {

class TrustedProxies {
 public:
  // The addresses of `setting`. Error, for the first bad item:
  // "\"10.0.0.0/33\" is not an address or CIDR range" (an empty item
  // between commas included).
  static Result<TrustedProxies> Parse(std::string_view setting);

  // 127.0.0.0/8 and ::1: a reverse proxy on the same host.
  static TrustedProxies Loopback();

  // True when `address`, an IP address in text form as the server reports
  // the connection's peer ("127.0.0.1", "::1"; brackets allowed), lies in
  // one of the ranges. False for any text that is not an address.
  bool Contains(std::string_view address) const;

 private:
  // IPv4 ranges are held as IPv4-mapped IPv6 ranges (prefix + 96), so one
  // comparison serves both families.
  struct Range {
    std::array<uint8_t, 16> bytes{};  // host bits cleared
    int prefix_bits = 0;              // 0..128
  };

  std::vector<Range> ranges_;
};

}  // namespace kelto::http
