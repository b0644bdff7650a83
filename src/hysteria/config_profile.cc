/*
 * Turns a decoded Hysteria2 server config into a profile for display, keeping secrets out of it:
 * the obfs passwords and the traffic-stats secret become only a set-or-unset flag, the auth URL
 * passes through sanitizeURLValue, and of the ACME DNS config only the key names are kept.
 * BuildHysteria2Profile reads the file's raw text, decodes it, and builds the profile from the
 * result. It then adds drift, the top-level keys of that same text that are not in
 * kHysteria2ProfileKeys. A decode failure fails the whole build, but text whose keys cannot be
 * listed gives an empty drift.
 */
#include "hysteria/config_profile.h"

#include <algorithm>
#include <utility>

#include "hysteria/secret_redaction.h"
#include "util/strings.h"

namespace kelto {

namespace {

// A value made only of blanks counts as unset, so "   " gives passwordSet false.
bool IsSetText(const std::optional<std::string>& value) {
  return value.has_value() && !TrimSpace(*value).empty();
}

Hysteria2ProfileAuthVo AuthProfile(const ServerConfigAuth& auth) {
  Hysteria2ProfileAuthVo out{.type = auth.Type};
  if (auth.HTTP.has_value()) {
    if (auth.HTTP->URL.has_value()) out.url = sanitizeURLValue(*auth.HTTP->URL);
    out.insecure = auth.HTTP->Insecure;
  }
  return out;
}

Hysteria2ProfileAcmeVo AcmeProfile(const serverConfigACME& acme) {
  Hysteria2ProfileAcmeVo out{.domains = acme.Domains,
                             .email = acme.Email,
                             .ca = acme.CA,
                             .dir = acme.Dir,
                             .listenHost = acme.ListenHost,
                             .type = acme.Type};
  if (acme.DNS.has_value()) {
    out.dnsProvider = acme.DNS->Name;
    // Only the keys are copied, so no DNS config value reaches the profile; the sort fixes their
    // order.
    for (const auto& [key, value] : acme.DNS->Config) out.dnsConfigKeys.push_back(key);
    std::sort(out.dnsConfigKeys.begin(), out.dnsConfigKeys.end());
  }
  return out;
}

// The password counts only for the record that the type names, spelt exactly.
Hysteria2ProfileObfsVo ObfsProfile(const serverConfigObfs& obfs) {
  Hysteria2ProfileObfsVo out{.type = obfs.Type};
  // An absent type compares as empty and matches neither record, as does "Salamander" with a
  // capital.
  std::string_view type = obfs.Type.has_value() ? std::string_view(*obfs.Type) : "";
  if (type == "salamander" && obfs.Salamander.has_value()) {
    out.passwordSet = IsSetText(obfs.Salamander->Password);
  }
  // The packet sizes are copied only under type "gecko"; a gecko record under another type is
  // ignored.
  if (type == "gecko" && obfs.Gecko.has_value()) {
    out.passwordSet = IsSetText(obfs.Gecko->Password);
    out.minPacketSize = obfs.Gecko->MinPacketSize;
    out.maxPacketSize = obfs.Gecko->MaxPacketSize;
  }
  return out;
}

}  // namespace

Hysteria2ProfileVo hysteria2ProfileFromConfig(const Hysteria2ServerConfig& config) {
  Hysteria2ProfileVo profile{.listen = config.Listen,
                             .ignoreClientBandwidth = config.IgnoreClientBandwidth};
  if (config.Auth.has_value()) profile.auth = AuthProfile(*config.Auth);
  if (config.TLS.has_value()) {
    const serverConfigTLS& tls = *config.TLS;
    profile.tls = Hysteria2ProfileTlsVo{tls.Cert, tls.Key, tls.SniGuard, tls.ClientCA};
  }
  if (config.ACME.has_value()) profile.acme = AcmeProfile(*config.ACME);
  if (config.Obfs.has_value()) profile.obfs = ObfsProfile(*config.Obfs);
  if (config.Bandwidth.has_value()) {
    const serverConfigBandwidth& bandwidth = *config.Bandwidth;
    profile.bandwidth = Hysteria2ProfileBandwidthVo{bandwidth.Up, bandwidth.Down,
                                                    bandwidth.DisableLossCompensation};
  }
  if (config.Congestion.has_value()) {
    profile.congestion =
        Hysteria2ProfileCongestionVo{config.Congestion->Type, config.Congestion->BbrProfile};
  }
  if (config.QUIC.has_value()) {
    const serverConfigQUIC& quic = *config.QUIC;
    profile.quic = Hysteria2ProfileQuicVo{
        quic.InitStreamReceiveWindow,     quic.MaxStreamReceiveWindow,
        quic.InitConnectionReceiveWindow, quic.MaxConnectionReceiveWindow,
        quic.MaxIdleTimeout,              quic.MaxIncomingStreams,
        quic.DisablePathMTUDiscovery,     quic.DisableStatelessReset};
  }
  if (config.TrafficStats.has_value()) {
    profile.trafficStats = Hysteria2ProfileTrafficStatsVo{
        config.TrafficStats->Listen, IsSetText(config.TrafficStats->Secret)};
  }
  return profile;
}

std::vector<std::string> hysteria2ConfigDrift(std::string_view yaml) {
  Result<std::vector<std::string>> keys = DecodeYamlTopLevelKeys(yaml);
  // Any fault in listing the keys, such as a collection used as a top-level key, yields no drift
  // instead of an error.
  if (!keys.has_value()) return {};
  std::vector<std::string> drift;
  for (std::string& key : *keys) {
    if (std::ranges::find(kHysteria2ProfileKeys, key) == std::end(kHysteria2ProfileKeys)) {
      drift.push_back(std::move(key));
    }
  }
  // Sorting gives a stable listing, and unique then drops any repeated key.
  std::sort(drift.begin(), drift.end());
  drift.erase(std::unique(drift.begin(), drift.end()), drift.end());
  return drift;
}

Result<Hysteria2ProfileVo> BuildHysteria2Profile() {
  // The text is read once and used for both the decode and the drift, so both describe the same
  // file contents even if the file changes in between.
  std::string text = TRY(GetRawHysteria2Config());
  Hysteria2ServerConfig config = TRY(DecodeHysteria2Config(text));
  Hysteria2ProfileVo profile = hysteria2ProfileFromConfig(config);
  profile.drift = hysteria2ConfigDrift(text);
  return profile;
}

}  // namespace kelto
