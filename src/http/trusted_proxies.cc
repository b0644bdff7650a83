/*
 * Holds address ranges parsed from a comma-separated setting and answers whether a peer address
 * falls in one of them. Every address is stored as 16 bytes. IPv4 is mapped into ::ffff:0:0/96
 * with its prefix length shifted by 96, so one bit-prefix comparison covers both families. Parse
 * clears each range's host bits, and Contains tests the peer against each range in turn.
 */
#include "http/trusted_proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/strings.h"

namespace kelto::http {
namespace {

using Address = std::array<uint8_t, 16>;

constexpr int kMappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

// `text` as an IPv6 address, an IPv4 address mapped into ::ffff:0:0/96;
// `is_ipv4` tells which form it was written in.
std::optional<Address> ParseAddress(std::string_view text, bool* is_ipv4) {
  // inet_pton wants a terminated string; no address is longer than this.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  Address address{};
  in_addr v4{};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, &v4, 4);
    *is_ipv4 = true;
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    std::memcpy(address.data(), &v6, 16);
    *is_ipv4 = false;
    return address;
  }
  return std::nullopt;
}

// A decimal prefix length of at most `max` without sign or blanks.
std::optional<int> ParsePrefix(std::string_view text, int max) {
  // More than three digits are refused before summing, which rules out overflow and also rejects a
  // length such as "0032".
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// True when the first `bits` bits of `a` and `b` agree.
bool SamePrefix(const Address& a, const Address& b, int bits) {
  int whole = bits / 8;
  // Whole bytes compare at once; a prefix of 128 leaves no remainder, so byte 16 is never read.
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void ClearHostBits(Address& address, int bits) {
  for (int i = 0; i < 16; ++i) {
    // For /12, byte 0 keeps all 8 bits, byte 1 keeps its top 4 (mask 0xf0), and the rest are
    // zeroed.
    const int kept = std::clamp(bits - i * 8, 0, 8);
    address[i] &= static_cast<uint8_t>(kept == 0 ? 0 : 0xff << (8 - kept));
  }
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view setting) {
  TrustedProxies proxies;
  // A blank setting trusts no address.
  if (TrimSpace(setting).empty()) return proxies;
  for (const std::string& raw : SplitString(setting, ',')) {
    const std::string item = TrimSpace(raw);
    const auto bad = [&item] {
      return Fail(fmt::format("\"{}\" is not an address or CIDR range", item));
    };
    const size_t slash = item.find('/');
    bool is_ipv4 = false;
    std::optional<Address> address =
        ParseAddress(std::string_view(item).substr(0, slash), &is_ipv4);
    // One bad item fails the whole setting; no partial list is returned.
    if (!address) return bad();
    Range range{.bytes = *address, .prefix_bits = 128};
    if (slash != std::string::npos) {
      std::optional<int> prefix =
          ParsePrefix(std::string_view(item).substr(slash + 1), is_ipv4 ? 32 : 128);
      if (!prefix) return bad();
      // An IPv4 /24 becomes 96+24 = 120 bits of the mapped address; an item without '/' is a
      // single host of 128 bits.
      range.prefix_bits = is_ipv4 ? kMappedPrefixBits + *prefix : *prefix;
    }
    ClearHostBits(range.bytes, range.prefix_bits);
    proxies.ranges_.push_back(range);
  }
  return proxies;
}

TrustedProxies TrustedProxies::Loopback() {
  Result<TrustedProxies> loopback = Parse("127.0.0.0/8,::1");
  return *std::move(loopback);
}

bool TrustedProxies::Contains(std::string_view address) const {
  // A bracketed IPv6 literal such as "[::1]" is also accepted.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  bool is_ipv4 = false;
  std::optional<Address> parsed = ParseAddress(address, &is_ipv4);
  if (!parsed) return false;
  for (const Range& range : ranges_) {
    if (SamePrefix(*parsed, range.bytes, range.prefix_bits)) return true;
  }
  return false;
}

}  // namespace kelto::http
