// File: hysteria/config_profile.h
//
// A fixed summary of Hysteria2's configuration for administrators: the
// sections the panel cares about, with every secret reduced to an "is set"
// flag (or left out), and the drift: the top-level keys outside those
// sections.
//
//   Result<Hysteria2ProfileVo> profile = BuildHysteria2Profile();
//
// Absent members are std::nullopt (null in JSON); lists are never absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hysteria/server_config.h"
#include "util/error.h"

namespace kelto {

struct Hysteria2ProfileAuthVo {
  std::optional<std::string> type{};
  std::optional<std::string> url{};  // without its secrets (sanitizeURLValue)
  std::optional<bool> insecure{};
};

struct Hysteria2ProfileTlsVo {
  std::optional<std::string> cert{};
  std::optional<std::string> key{};  // a file path
  std::optional<std::string> sniGuard{};
  std::optional<std::string> clientCA{};
};

struct Hysteria2ProfileAcmeVo {
  std::vector<std::string> domains{};
  std::optional<std::string> email{};
  std::optional<std::string> ca{};
  std::optional<std::string> dir{};
  std::optional<std::string> listenHost{};
  std::optional<std::string> type{};
  std::optional<std::string> dnsProvider{};
  std::vector<std::string> dnsConfigKeys{};  // sorted, values never shown
};

struct Hysteria2ProfileObfsVo {
  std::optional<std::string> type{};
  bool passwordSet = false;
  std::optional<int64_t> minPacketSize{};
  std::optional<int64_t> maxPacketSize{};
};

struct Hysteria2ProfileBandwidthVo {
  std::optional<std::string> up{};
  std::optional<std::string> down{};
  std::optional<bool> disableLossCompensation{};
};

struct Hysteria2ProfileCongestionVo {
  std::optional<std::string> type{};
  std::optional<std::string> bbrProfile{};
};

struct Hysteria2ProfileQuicVo {
  std::optional<uint64_t> initStreamReceiveWindow{};
  std::optional<uint64_t> maxStreamReceiveWindow{};
  std::optional<uint64_t> initConnReceiveWindow{};
  std::optional<uint64_t> maxConnReceiveWindow{};
  std::optional<std::string> maxIdleTimeout{};
  std::optional<int64_t> maxIncomingStreams{};
  std::optional<bool> disablePathMTUDiscovery{};
  std::optional<bool> disableStatelessReset{};
};

struct Hysteria2ProfileTrafficStatsVo {
  std::optional<std::string> listen{};
  bool secretSet = false;
};

struct Hysteria2ProfileVo {
  std::optional<std::string> listen{};
  std::optional<Hysteria2ProfileAuthVo> auth{};
  std::optional<Hysteria2ProfileTlsVo> tls{};
  std::optional<Hysteria2ProfileAcmeVo> acme{};
  std::optional<Hysteria2ProfileObfsVo> obfs{};
  std::optional<Hysteria2ProfileBandwidthVo> bandwidth{};
  std::optional<bool> ignoreClientBandwidth{};
  std::optional<Hysteria2ProfileCongestionVo> congestion{};
  std::optional<Hysteria2ProfileQuicVo> quic{};
  std::optional<Hysteria2ProfileTrafficStatsVo> trafficStats{};
  std::vector<std::string> drift{};
};

// The top-level keys the profile covers.
inline constexpr std::string_view kHysteria2ProfileKeys[] = {
    "acme", "auth", "bandwidth", "congestion", "ignoreClientBandwidth",
    "listen", "obfs", "quic", "tls", "trafficStats"};

// Reads GetRawHysteria2Config() afresh, decodes it leniently and builds the
// profile with its drift. Errors: the file-system error naming the path, or
// the decoder's (a value of the wrong type).
Result<Hysteria2ProfileVo> BuildHysteria2Profile();

// The profile of a decoded configuration, drift left empty.
Hysteria2ProfileVo hysteria2ProfileFromConfig(const Hysteria2ServerConfig& config);

// The top-level keys of the text outside kHysteria2ProfileKeys, sorted by
// byte value; empty when the text is not a YAML mapping.
std::vector<std::string> hysteria2ConfigDrift(std::string_view yaml);

}  // namespace kelto
