// File: hysteria/server_config.h
//
// The model of Hysteria2's configuration file (HysteriaConfigPath(), by
// default "/etc/hysteria/config.yaml"), its lenient reader, and the one value
// derived from it that every Traffic Stats call needs: the loopback port of
// the Traffic Stats API, taken from `trafficStats.listen`.
//
//   Result<int64_t> port = GetHysteria2ApiPort();  // logs its own failure
//   if (!port) return Fail(kGetApiPortErr);
//
// The panel never writes the file; the installer owns it. Every text, number,
// boolean and record field is a std::optional that stays empty when the key
// is missing or its value is null (`~`, `null` or nothing); lists and maps are
// plain containers, empty when missing.
//
// Each record lists its fields once, in a static Fields(): the member, the
// YAML key (also its JSON name), the declared rule (`required` or
// `omitempty`; nothing runs these rules on a loaded file, readers test for
// absence themselves) and whether the field is ever shown as JSON. The
// decoder walks those lists; nothing else names the keys. Members are named
// after their key with the first letter capitalised; keys that are acronyms
// on their own (`tls`, `http`, `url`, `ca`, ...) are written in capitals, as
// `TLS` and `ACME` are at the top level.
//
// Decoding rules:
// - keys outside the model are ignored at every level; merge keys (`<<`) and
//   aliases are followed;
// - a text field takes any scalar as written (`60` gives "60"); an integer
//   field takes a plain integer (decimal, 0x, 0o or 0b, `_` between digits)
//   within its range; a boolean field takes true/false in any of the YAML 1.1
//   and 1.2 plain forms (true, True, TRUE, yes, on, y, ... and their
//   opposites); a quoted scalar is always text;
// - any other value (text where an integer is expected, a mapping where text
//   is expected, a negative or too large number, ...) fails the whole read
//   with one error naming the line, the value's kind and the key path:
//   "yaml: line 12: cannot unmarshal !!str `fast` into int64
//   (quic.maxIncomingStreams)" (a mapping or list is placed at its key's
//   line); several faults are joined with "; ", the first five in full;
// - an empty document decodes to an empty model; a top level that is not a
//   mapping is an error; only the first document of the file is read.
//
// Caching: the readers keep the last decoded reading of the file and reuse it
// while the file's identity (device, inode, size, modification and change
// times to the nanosecond) and path are unchanged, so an edit takes effect at
// the next call. A reading is only kept once the file's last change lies at
// least the settling time (2 s) behind the moment it was read; until then
// every call reads the file again, so a change made within the same clock tick
// as the previous one cannot hide behind an unchanged identity.
//
// Thread-safe: the model is a plain value; the readers may run at the same
// time from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace kelto {

inline constexpr FixedError kTrafficStatsListenNil{
    "hysteria2 Traffic Stats API (HTTP) Listen is nil"};
inline constexpr FixedError kEmptyListen{"empty listen"};
inline constexpr FixedError kPortOutOfRange{"port out of range"};

// ---- Field declarations -------------------------------------------------

// The validation rule declared with a field.
enum class YamlRule { kRequired, kOmitEmpty };

// Whether a field appears when the model is shown as JSON (under its YAML
// key). Secrets never do.
enum class JsonVisibility { kShown, kHidden };

template <typename Owner, typename Member>
struct YamlFieldSpec {
  using OwnerType = Owner;
  using MemberType = Member;

  Member Owner::*member;
  std::string_view key;
  YamlRule rule;
  JsonVisibility json;
};

// A record of the model: it names itself (for error texts) and declares its
// fields.
template <typename T>
concept YamlRecord = requires {
  { T::kYamlName } -> std::convertible_to<std::string_view>;
  std::tuple_size<decltype(T::Fields())>::value;
};

namespace yaml_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
constexpr bool IsScalarField() {
  return std::is_same_v<T, std::optional<std::string>> ||
         std::is_same_v<T, std::optional<int64_t>> ||
         std::is_same_v<T, std::optional<uint64_t>> || std::is_same_v<T, std::optional<bool>>;
}

// Member types the decoder knows: optional text, int64, uint64, bool and
// records; lists of text or records; maps of text to text.
template <typename T>
constexpr bool IsSupportedField() {
  if constexpr (IsScalarField<T>()) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return YamlRecord<typename T::value_type>;
  } else if constexpr (IsVector<T>::value) {
    using Element = typename T::value_type;
    return std::is_same_v<Element, std::string> || YamlRecord<Element>;
  } else {
    return std::is_same_v<T, std::map<std::string, std::string>>;
  }
}

}  // namespace yaml_internal

// Declares one field of a record.
template <typename Owner, typename Member>
consteval YamlFieldSpec<Owner, Member> YamlField(Member Owner::*member, std::string_view key,
                                                 YamlRule rule,
                                                 JsonVisibility json = JsonVisibility::kShown) {
  static_assert(yaml_internal::IsSupportedField<Member>(), "unsupported field type");
  // A throw in a consteval function stops the build at the declaration.
  if (key.empty() || key == "<<") throw "a field needs a plain YAML key";
  return {member, key, rule, json};
}

// Calls `visit(spec, member)` for every declared field of `record`, in
// declaration order.
template <typename Record, typename Visitor>
void ForEachYamlField(Record& record, Visitor&& visit) {
  using Plain = std::remove_const_t<Record>;
  static_assert(YamlRecord<Plain>);
  static constexpr auto kFields = Plain::Fields();
  std::apply([&](const auto&... spec) { (visit(spec, record.*spec.member), ...); }, kFields);
}

// ---- The model --------------------------------------------------------------

struct serverConfigObfsSalamander {
  std::optional<std::string> Password;

  static constexpr std::string_view kYamlName = "serverConfigObfsSalamander";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigObfsSalamander;
    return std::tuple{YamlField(&T::Password, "password", kRequired)};
  }
};

struct serverConfigObfsGecko {
  std::optional<std::string> Password;
  std::optional<int64_t> MinPacketSize;
  std::optional<int64_t> MaxPacketSize;

  static constexpr std::string_view kYamlName = "serverConfigObfsGecko";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigObfsGecko;
    return std::tuple{YamlField(&T::Password, "password", kRequired),
                      YamlField(&T::MinPacketSize, "minPacketSize", kOmitEmpty),
                      YamlField(&T::MaxPacketSize, "maxPacketSize", kOmitEmpty)};
  }
};

struct serverConfigObfs {
  std::optional<std::string> Type;
  std::optional<serverConfigObfsSalamander> Salamander;
  std::optional<serverConfigObfsGecko> Gecko;

  static constexpr std::string_view kYamlName = "serverConfigObfs";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigObfs;
    return std::tuple{YamlField(&T::Type, "type", kRequired),
                      YamlField(&T::Salamander, "salamander", kOmitEmpty),
                      YamlField(&T::Gecko, "gecko", kOmitEmpty)};
  }
};

struct serverConfigTLS {
  std::optional<std::string> Cert;
  std::optional<std::string> Key;
  std::optional<std::string> SniGuard;
  std::optional<std::string> ClientCA;

  static constexpr std::string_view kYamlName = "serverConfigTLS";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigTLS;
    return std::tuple{YamlField(&T::Cert, "cert", kRequired), YamlField(&T::Key, "key", kRequired),
                      YamlField(&T::SniGuard, "sniGuard", kOmitEmpty),
                      YamlField(&T::ClientCA, "clientCA", kOmitEmpty)};
  }
};

struct serverConfigACMEHTTP {
  std::optional<int64_t> AltPort;

  static constexpr std::string_view kYamlName = "serverConfigACMEHTTP";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigACMEHTTP;
    return std::tuple{YamlField(&T::AltPort, "altPort", kRequired)};
  }
};

struct serverConfigACMETLS {
  std::optional<int64_t> AltPort;

  static constexpr std::string_view kYamlName = "serverConfigACMETLS";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigACMETLS;
    return std::tuple{YamlField(&T::AltPort, "altPort", kRequired)};
  }
};

struct serverConfigACMEDNS {
  std::optional<std::string> Name;
  std::map<std::string, std::string> Config;

  static constexpr std::string_view kYamlName = "serverConfigACMEDNS";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigACMEDNS;
    return std::tuple{YamlField(&T::Name, "name", kRequired),
                      YamlField(&T::Config, "config", kRequired)};
  }
};

struct serverConfigACME {
  std::vector<std::string> Domains;
  std::optional<std::string> Email;
  std::optional<std::string> CA;
  std::optional<std::string> ListenHost;
  std::optional<std::string> Dir;
  std::optional<std::string> Type;
  std::optional<serverConfigACMEHTTP> HTTP;
  std::optional<serverConfigACMETLS> TLS;
  std::optional<serverConfigACMEDNS> DNS;
  std::optional<bool> DisableHTTP;
  std::optional<bool> DisableTLSALPN;
  std::optional<int64_t> AltHTTPPort;
  std::optional<int64_t> AltTLSALPNPort;

  static constexpr std::string_view kYamlName = "serverConfigACME";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigACME;
    return std::tuple{YamlField(&T::Domains, "domains", kRequired),
                      YamlField(&T::Email, "email", kRequired),
                      YamlField(&T::CA, "ca", kRequired),
                      YamlField(&T::ListenHost, "listenHost", kRequired),
                      YamlField(&T::Dir, "dir", kRequired),
                      YamlField(&T::Type, "type", kOmitEmpty),
                      YamlField(&T::HTTP, "http", kOmitEmpty),
                      YamlField(&T::TLS, "tls", kOmitEmpty),
                      YamlField(&T::DNS, "dns", kOmitEmpty),
                      YamlField(&T::DisableHTTP, "disableHTTP", kRequired),
                      YamlField(&T::DisableTLSALPN, "disableTLSALPN", kRequired),
                      YamlField(&T::AltHTTPPort, "altHTTPPort", kRequired),
                      YamlField(&T::AltTLSALPNPort, "altTLSALPNPort", kRequired)};
  }
};

struct serverConfigECH {
  std::optional<std::string> KeyPath;

  static constexpr std::string_view kYamlName = "serverConfigECH";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigECH;
    return std::tuple{YamlField(&T::KeyPath, "keyPath", kOmitEmpty)};
  }
};

struct serverConfigQUIC {
  std::optional<uint64_t> InitStreamReceiveWindow;
  std::optional<uint64_t> MaxStreamReceiveWindow;
  std::optional<uint64_t> InitConnectionReceiveWindow;
  std::optional<uint64_t> MaxConnectionReceiveWindow;
  std::optional<std::string> MaxIdleTimeout;
  std::optional<int64_t> MaxIncomingStreams;
  std::optional<bool> DisablePathMTUDiscovery;
  std::optional<bool> DisableStatelessReset;

  static constexpr std::string_view kYamlName = "serverConfigQUIC";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigQUIC;
    return std::tuple{
        YamlField(&T::InitStreamReceiveWindow, "initStreamReceiveWindow", kOmitEmpty),
        YamlField(&T::MaxStreamReceiveWindow, "maxStreamReceiveWindow", kOmitEmpty),
        YamlField(&T::InitConnectionReceiveWindow, "initConnReceiveWindow", kOmitEmpty),
        YamlField(&T::MaxConnectionReceiveWindow, "maxConnReceiveWindow", kOmitEmpty),
        YamlField(&T::MaxIdleTimeout, "maxIdleTimeout", kOmitEmpty),
        YamlField(&T::MaxIncomingStreams, "maxIncomingStreams", kOmitEmpty),
        YamlField(&T::DisablePathMTUDiscovery, "disablePathMTUDiscovery", kOmitEmpty),
        YamlField(&T::DisableStatelessReset, "disableStatelessReset", kOmitEmpty)};
  }
};

struct serverConfigBandwidth {
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<bool> DisableLossCompensation;

  static constexpr std::string_view kYamlName = "serverConfigBandwidth";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigBandwidth;
    return std::tuple{YamlField(&T::Up, "up", kRequired), YamlField(&T::Down, "down", kRequired),
                      YamlField(&T::DisableLossCompensation, "disableLossCompensation",
                                kOmitEmpty)};
  }
};

struct ServerConfigCongestion {
  std::optional<std::string> Type;
  std::optional<std::string> BbrProfile;

  static constexpr std::string_view kYamlName = "ServerConfigCongestion";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = ServerConfigCongestion;
    return std::tuple{YamlField(&T::Type, "type", kOmitEmpty),
                      YamlField(&T::BbrProfile, "bbrProfile", kOmitEmpty)};
  }
};

struct ServerConfigAuthHTTP {
  std::optional<std::string> URL;
  std::optional<bool> Insecure;

  static constexpr std::string_view kYamlName = "ServerConfigAuthHTTP";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = ServerConfigAuthHTTP;
    return std::tuple{YamlField(&T::URL, "url", kRequired),
                      YamlField(&T::Insecure, "insecure", kRequired)};
  }
};

struct ServerConfigAuth {
  std::optional<std::string> Type;
  std::optional<std::string> Password;
  std::map<std::string, std::string> Userpass;
  std::optional<ServerConfigAuthHTTP> HTTP;
  std::optional<std::string> Command;

  static constexpr std::string_view kYamlName = "ServerConfigAuth";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = ServerConfigAuth;
    return std::tuple{YamlField(&T::Type, "type", kOmitEmpty),
                      YamlField(&T::Password, "password", kOmitEmpty),
                      YamlField(&T::Userpass, "userpass", kOmitEmpty),
                      YamlField(&T::HTTP, "http", kOmitEmpty),
                      YamlField(&T::Command, "command", kOmitEmpty)};
  }
};

struct serverConfigResolverTCP {
  std::optional<std::string> Addr;
  std::optional<std::string> Timeout;

  static constexpr std::string_view kYamlName = "serverConfigResolverTCP";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigResolverTCP;
    return std::tuple{YamlField(&T::Addr, "addr", kRequired),
                      YamlField(&T::Timeout, "timeout", kRequired)};
  }
};

struct serverConfigResolverUDP {
  std::optional<std::string> Addr;
  std::optional<std::string> Timeout;

  static constexpr std::string_view kYamlName = "serverConfigResolverUDP";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigResolverUDP;
    return std::tuple{YamlField(&T::Addr, "addr", kRequired),
                      YamlField(&T::Timeout, "timeout", kRequired)};
  }
};

struct serverConfigResolverTLS {
  std::optional<std::string> Addr;
  std::optional<std::string> Timeout;
  std::optional<std::string> SNI;
  std::optional<bool> Insecure;

  static constexpr std::string_view kYamlName = "serverConfigResolverTLS";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigResolverTLS;
    return std::tuple{YamlField(&T::Addr, "addr", kRequired),
                      YamlField(&T::Timeout, "timeout", kRequired),
                      YamlField(&T::SNI, "sni", kRequired),
                      YamlField(&T::Insecure, "insecure", kRequired)};
  }
};

struct serverConfigResolverHTTPS {
  std::optional<std::string> Addr;
  std::optional<std::string> Timeout;
  std::optional<std::string> SNI;
  std::optional<bool> Insecure;

  static constexpr std::string_view kYamlName = "serverConfigResolverHTTPS";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigResolverHTTPS;
    return std::tuple{YamlField(&T::Addr, "addr", kRequired),
                      YamlField(&T::Timeout, "timeout", kRequired),
                      YamlField(&T::SNI, "sni", kRequired),
                      YamlField(&T::Insecure, "insecure", kRequired)};
  }
};

struct serverConfigResolver {
  std::optional<std::string> Type;
  std::optional<serverConfigResolverTCP> TCP;
  std::optional<serverConfigResolverUDP> UDP;
  std::optional<serverConfigResolverTLS> TLS;
  std::optional<serverConfigResolverHTTPS> HTTPS;

  static constexpr std::string_view kYamlName = "serverConfigResolver";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigResolver;
    return std::tuple{YamlField(&T::Type, "type", kOmitEmpty),
                      YamlField(&T::TCP, "tcp", kOmitEmpty),
                      YamlField(&T::UDP, "udp", kOmitEmpty),
                      YamlField(&T::TLS, "tls", kOmitEmpty),
                      YamlField(&T::HTTPS, "https", kOmitEmpty)};
  }
};

struct serverConfigSniff {
  std::optional<bool> Enable;
  std::optional<std::string> Timeout;
  std::optional<bool> RewriteDomain;
  std::optional<std::string> TcpPorts;
  std::optional<std::string> UdpPorts;

  static constexpr std::string_view kYamlName = "serverConfigSniff";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigSniff;
    return std::tuple{YamlField(&T::Enable, "enable", kRequired),
                      YamlField(&T::Timeout, "timeout", kRequired),
                      YamlField(&T::RewriteDomain, "rewriteDomain", kRequired),
                      YamlField(&T::TcpPorts, "tcpPorts", kOmitEmpty),
                      YamlField(&T::UdpPorts, "udpPorts", kOmitEmpty)};
  }
};

struct serverConfigACL {
  std::optional<std::string> File;
  std::vector<std::string> Inline;
  std::optional<std::string> Geoip;
  std::optional<std::string> Geosite;
  std::optional<std::string> GeoUpdateInterval;

  static constexpr std::string_view kYamlName = "serverConfigACL";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigACL;
    return std::tuple{YamlField(&T::File, "file", kOmitEmpty),
                      YamlField(&T::Inline, "inline", kOmitEmpty),
                      YamlField(&T::Geoip, "geoip", kOmitEmpty),
                      YamlField(&T::Geosite, "geosite", kOmitEmpty),
                      YamlField(&T::GeoUpdateInterval, "geoUpdateInterval", kOmitEmpty)};
  }
};

struct serverConfigOutboundDirect {
  std::optional<std::string> Mode;
  std::optional<std::string> BindIPv4;
  std::optional<std::string> BindIPv6;
  std::optional<std::string> BindDevice;
  std::optional<bool> FastOpen;

  static constexpr std::string_view kYamlName = "serverConfigOutboundDirect";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigOutboundDirect;
    return std::tuple{YamlField(&T::Mode, "mode", kRequired),
                      YamlField(&T::BindIPv4, "bindIPv4", kRequired),
                      YamlField(&T::BindIPv6, "bindIPv6", kRequired),
                      YamlField(&T::BindDevice, "bindDevice", kRequired),
                      YamlField(&T::FastOpen, "fastOpen", kRequired)};
  }
};

struct serverConfigOutboundSOCKS5 {
  std::optional<std::string> Addr;
  std::optional<std::string> Username;
  std::optional<std::string> Password;

  static constexpr std::string_view kYamlName = "serverConfigOutboundSOCKS5";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigOutboundSOCKS5;
    return std::tuple{YamlField(&T::Addr, "addr", kRequired),
                      YamlField(&T::Username, "username", kOmitEmpty),
                      YamlField(&T::Password, "password", kOmitEmpty)};
  }
};

struct serverConfigOutboundHTTP {
  std::optional<std::string> URL;
  std::optional<bool> Insecure;

  static constexpr std::string_view kYamlName = "serverConfigOutboundHTTP";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigOutboundHTTP;
    return std::tuple{YamlField(&T::URL, "url", kRequired),
                      YamlField(&T::Insecure, "insecure", kRequired)};
  }
};

struct serverConfigOutboundEntry {
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<serverConfigOutboundDirect> Direct;
  std::optional<serverConfigOutboundSOCKS5> SOCKS5;
  std::optional<serverConfigOutboundHTTP> HTTP;

  static constexpr std::string_view kYamlName = "serverConfigOutboundEntry";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigOutboundEntry;
    return std::tuple{YamlField(&T::Name, "name", kRequired),
                      YamlField(&T::Type, "type", kOmitEmpty),
                      YamlField(&T::Direct, "direct", kOmitEmpty),
                      YamlField(&T::SOCKS5, "socks5", kOmitEmpty),
                      YamlField(&T::HTTP, "http", kOmitEmpty)};
  }
};

struct serverConfigMasqueradeFile {
  std::optional<std::string> Dir;

  static constexpr std::string_view kYamlName = "serverConfigMasqueradeFile";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigMasqueradeFile;
    return std::tuple{YamlField(&T::Dir, "dir", kRequired)};
  }
};

struct serverConfigMasqueradeProxy {
  std::optional<std::string> URL;
  std::optional<bool> RewriteHost;
  std::optional<bool> Insecure;
  std::optional<bool> XForwarded;

  static constexpr std::string_view kYamlName = "serverConfigMasqueradeProxy";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigMasqueradeProxy;
    return std::tuple{YamlField(&T::URL, "url", kRequired),
                      YamlField(&T::RewriteHost, "rewriteHost", kRequired),
                      YamlField(&T::Insecure, "insecure", kRequired),
                      YamlField(&T::XForwarded, "xForwarded", kOmitEmpty)};
  }
};

struct serverConfigMasqueradeString {
  std::optional<std::string> Content;
  std::map<std::string, std::string> Headers;
  std::optional<int64_t> StatusCode;

  static constexpr std::string_view kYamlName = "serverConfigMasqueradeString";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigMasqueradeString;
    return std::tuple{YamlField(&T::Content, "content", kRequired),
                      YamlField(&T::Headers, "headers", kOmitEmpty),
                      YamlField(&T::StatusCode, "statusCode", kOmitEmpty)};
  }
};

struct serverConfigMasquerade {
  std::optional<std::string> Type;
  std::optional<serverConfigMasqueradeFile> File;
  std::optional<serverConfigMasqueradeProxy> Proxy;
  std::optional<serverConfigMasqueradeString> String;
  std::optional<std::string> ListenHTTP;
  std::optional<std::string> ListenHTTPS;
  std::optional<bool> ForceHTTPS;

  static constexpr std::string_view kYamlName = "serverConfigMasquerade";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigMasquerade;
    return std::tuple{YamlField(&T::Type, "type", kOmitEmpty),
                      YamlField(&T::File, "file", kOmitEmpty),
                      YamlField(&T::Proxy, "proxy", kOmitEmpty),
                      YamlField(&T::String, "string", kOmitEmpty),
                      YamlField(&T::ListenHTTP, "listenHTTP", kOmitEmpty),
                      YamlField(&T::ListenHTTPS, "listenHTTPS", kOmitEmpty),
                      YamlField(&T::ForceHTTPS, "forceHTTPS", kOmitEmpty)};
  }
};

struct serverConfigMimic {
  std::optional<bool> Enabled;
  std::optional<std::string> Interface;
  std::optional<std::string> XdpMode;
  std::optional<std::string> Path;
  std::vector<std::string> ExtraArgs;

  static constexpr std::string_view kYamlName = "serverConfigMimic";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigMimic;
    return std::tuple{YamlField(&T::Enabled, "enabled", kOmitEmpty),
                      YamlField(&T::Interface, "interface", kOmitEmpty),
                      YamlField(&T::XdpMode, "xdpMode", kOmitEmpty),
                      YamlField(&T::Path, "path", kOmitEmpty),
                      YamlField(&T::ExtraArgs, "extraArgs", kOmitEmpty)};
  }
};

struct serverConfigRealmPortMapping {
  std::optional<bool> Enabled;
  std::optional<std::string> Timeout;
  std::optional<std::string> Lifetime;

  static constexpr std::string_view kYamlName = "serverConfigRealmPortMapping";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigRealmPortMapping;
    return std::tuple{YamlField(&T::Enabled, "enabled", kOmitEmpty),
                      YamlField(&T::Timeout, "timeout", kOmitEmpty),
                      YamlField(&T::Lifetime, "lifetime", kOmitEmpty)};
  }
};

struct serverConfigRealm {
  std::vector<std::string> StunServers;
  std::optional<std::string> StunTimeout;
  std::optional<std::string> PunchTimeout;
  std::optional<std::string> HeartbeatInterval;
  std::optional<bool> Insecure;
  std::optional<std::string> IpMode;
  std::optional<serverConfigRealmPortMapping> PortMapping;

  static constexpr std::string_view kYamlName = "serverConfigRealm";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = serverConfigRealm;
    return std::tuple{YamlField(&T::StunServers, "stunServers", kOmitEmpty),
                      YamlField(&T::StunTimeout, "stunTimeout", kOmitEmpty),
                      YamlField(&T::PunchTimeout, "punchTimeout", kOmitEmpty),
                      YamlField(&T::HeartbeatInterval, "heartbeatInterval", kOmitEmpty),
                      YamlField(&T::Insecure, "insecure", kOmitEmpty),
                      YamlField(&T::IpMode, "ipMode", kOmitEmpty),
                      YamlField(&T::PortMapping, "portMapping", kOmitEmpty)};
  }
};

struct ServerConfigTrafficStats {
  std::optional<std::string> Listen;
  std::optional<std::string> Secret;

  static constexpr std::string_view kYamlName = "ServerConfigTrafficStats";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = ServerConfigTrafficStats;
    return std::tuple{YamlField(&T::Listen, "listen", kRequired),
                      YamlField(&T::Secret, "secret", kOmitEmpty, JsonVisibility::kHidden)};
  }
};

// What a client share link needs to know about obfuscation; both texts are
// empty when there is nothing to share.
struct ObfsShareConfig {
  std::string Type;
  std::string Password;
};

// The whole configuration file.
struct Hysteria2ServerConfig {
  std::optional<std::string> Listen;
  std::optional<serverConfigObfs> Obfs;
  std::optional<serverConfigTLS> TLS;
  std::optional<serverConfigACME> ACME;
  std::optional<serverConfigECH> ECH;
  std::optional<serverConfigQUIC> QUIC;
  std::optional<serverConfigBandwidth> Bandwidth;
  std::optional<ServerConfigCongestion> Congestion;
  std::optional<bool> IgnoreClientBandwidth;
  std::optional<bool> SpeedTest;
  std::optional<bool> DisableUDP;
  std::optional<std::string> UDPIdleTimeout;
  std::optional<ServerConfigAuth> Auth;
  std::optional<serverConfigResolver> Resolver;
  std::optional<serverConfigSniff> Sniff;
  std::optional<serverConfigACL> ACL;
  std::vector<serverConfigOutboundEntry> Outbounds;
  std::optional<ServerConfigTrafficStats> TrafficStats;
  std::optional<serverConfigMasquerade> Masquerade;
  std::optional<serverConfigMimic> Mimic;
  std::optional<serverConfigRealm> Realm;

  // Type "gecko" with `obfs.gecko.password` present gives ("gecko", that
  // password); type "salamander" with `obfs.salamander.password` present gives
  // ("salamander", that password); anything else two empty texts. The type is
  // compared exactly (case matters).
  ObfsShareConfig ObfsShare() const;

  // The first entry of `acme.domains`; empty when `acme` is absent or the
  // list is empty.
  std::string AcmeDomain() const;

  static constexpr std::string_view kYamlName = "Hysteria2ServerConfig";
  static constexpr auto Fields() {
    using enum YamlRule;
    using T = Hysteria2ServerConfig;
    return std::tuple{
        YamlField(&T::Listen, "listen", kRequired),
        YamlField(&T::Obfs, "obfs", kOmitEmpty),
        YamlField(&T::TLS, "tls", kOmitEmpty),
        YamlField(&T::ACME, "acme", kOmitEmpty),
        YamlField(&T::ECH, "ech", kOmitEmpty),
        YamlField(&T::QUIC, "quic", kOmitEmpty),
        YamlField(&T::Bandwidth, "bandwidth", kOmitEmpty),
        YamlField(&T::Congestion, "congestion", kOmitEmpty),
        YamlField(&T::IgnoreClientBandwidth, "ignoreClientBandwidth", kOmitEmpty),
        YamlField(&T::SpeedTest, "speedTest", kOmitEmpty),
        YamlField(&T::DisableUDP, "disableUDP", kOmitEmpty),
        YamlField(&T::UDPIdleTimeout, "udpIdleTimeout", kOmitEmpty),
        YamlField(&T::Auth, "auth", kOmitEmpty, JsonVisibility::kHidden),
        YamlField(&T::Resolver, "resolver", kOmitEmpty),
        YamlField(&T::Sniff, "sniff", kOmitEmpty),
        YamlField(&T::ACL, "acl", kOmitEmpty),
        YamlField(&T::Outbounds, "outbounds", kOmitEmpty),
        YamlField(&T::TrafficStats, "trafficStats", kRequired),
        YamlField(&T::Masquerade, "masquerade", kOmitEmpty),
        YamlField(&T::Mimic, "mimic", kOmitEmpty),
        YamlField(&T::Realm, "realm", kOmitEmpty)};
  }
};

// ---- Reading ----------------------------------------------------------------

// Decodes YAML text into the model with the rules above. Errors: text that is
// not UTF-8 ("yaml: line 4: invalid UTF-8"), the parser's text ("yaml: line
// 3: duplicate key") or the decoder's.
Result<Hysteria2ServerConfig> DecodeHysteria2Config(std::string_view yaml);

// The top-level keys of a YAML mapping in document order, merge keys
// applied; none for an empty document. Errors: as DecodeHysteria2Config, and
// a top level that is not a mapping or has a key that is not a scalar.
Result<std::vector<std::string>> DecodeYamlTopLevelKeys(std::string_view yaml);

// Reads and decodes the file at HysteriaConfigPath() (looked up at every
// call), reusing the last decoding while the file is unchanged (see Caching).
// Errors: a file-system error naming the path and the cause ("open
// /etc/hysteria/config.yaml: no such file or directory"), or a decoding
// error. Nothing is logged.
Result<Hysteria2ServerConfig> GetHysteria2Config();

// The file's bytes, read afresh at every call. Errors: as above.
Result<std::string> GetRawHysteria2Config();

// The Traffic Stats API port from `trafficStats.listen`. Errors:
// - those of GetHysteria2Config, returned unchanged and not logged;
// - kTrafficStatsListenNil when `trafficStats` or its `listen` is missing;
// - "apiPort: <listen as written> is invalid: <cause>" when
//   parseTrafficStatsPort refuses the value (the cause keeps its identity).
// The last two are logged at error level at every call that returns them.
// When the file is unchanged the call costs one stat() and no decoding.
Result<int64_t> GetHysteria2ApiPort();

// The port of a `trafficStats.listen` value: trimmed; ":port" stands for
// "127.0.0.1:port"; split as host:port (a bracketed IPv6 host allowed); the
// host must pass assertTrafficStatsHostReachable; the port is a base-10
// integer in 1..65535. Errors: kEmptyListen for an empty or blank value; the
// split error ("address 25413: missing port in address", "address a:b:1: too
// many colons in address", ...); the host's error; `invalid port "abc"`;
// kPortOutOfRange.
Result<int64_t> parseTrafficStatsPort(std::string_view listen);

// Accepts a host (after trimming) that is empty, "127.0.0.1" or "0.0.0.0":
// the listeners that connections to 127.0.0.1 reach. Any other host,
// including "localhost" and "::1", is refused with an explanation for the
// operator that names the host.
Status assertTrafficStatsHostReachable(std::string_view host);

// ---- Test hooks -------------------------------------------------------------

// How many times the caching readers have read and decoded a file.
uint64_t TEST_Hysteria2ConfigFileReads();
// Replaces the settling time; returns the previous one.
std::chrono::nanoseconds TEST_SetHysteria2ConfigSettleTime(std::chrono::nanoseconds settle);

}  // namespace kelto
