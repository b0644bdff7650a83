/*
 * Serves the Hysteria2 profile as JSON and its sanitized YAML as a download. OrNull and
 * RecordOrNull turn each absent optional into null, so Hysteria2ProfileJson writes every key
 * whether or not the profile sets it. GetHysteria2Config builds the profile and wraps that JSON in
 * the envelope. ExportHysteria2Config builds the YAML first, records an audit entry second, and
 * only then sends the file, so a failure at either step sends no download.
 */
#include "api/hysteria_config_handlers.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/download.h"
#include "api/envelope.h"
#include "service/audit/audit.h"
#include "hysteria/config_sanitizer.h"

namespace kelto::api {

namespace {

// A scalar optional as JSON: null when empty, otherwise the value through its own JSON conversion.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  if (!value.has_value()) return nullptr;
  return *value;
}

// A nested record as JSON, or null when absent.
template <typename T, typename ToJson>
nlohmann::ordered_json RecordOrNull(const std::optional<T>& value, ToJson to_json) {
  // The converter runs only on a present record, so a lambda below never sees an empty optional.
  if (!value.has_value()) return nullptr;
  return to_json(*value);
}

}  // namespace

nlohmann::ordered_json Hysteria2ProfileJson(const Hysteria2ProfileVo& profile) {
  // ordered_json keeps members in insertion order, so the keys come out in the order they are
  // assigned below, not sorted.
  nlohmann::ordered_json out;
  out["listen"] = OrNull(profile.listen);
  out["auth"] = RecordOrNull(profile.auth, [](const Hysteria2ProfileAuthVo& auth) {
    return nlohmann::ordered_json{
        {"type", OrNull(auth.type)}, {"url", OrNull(auth.url)}, {"insecure", OrNull(auth.insecure)}};
  });
  out["tls"] = RecordOrNull(profile.tls, [](const Hysteria2ProfileTlsVo& tls) {
    return nlohmann::ordered_json{{"cert", OrNull(tls.cert)},
                                  {"key", OrNull(tls.key)},
                                  {"sniGuard", OrNull(tls.sniGuard)},
                                  {"clientCA", OrNull(tls.clientCA)}};
  });
  out["acme"] = RecordOrNull(profile.acme, [](const Hysteria2ProfileAcmeVo& acme) {
    // domains and dnsConfigKeys are taken as they stand, not through OrNull, unlike the other acme
    // members.
    return nlohmann::ordered_json{{"domains", acme.domains},
                                  {"email", OrNull(acme.email)},
                                  {"ca", OrNull(acme.ca)},
                                  {"dir", OrNull(acme.dir)},
                                  {"listenHost", OrNull(acme.listenHost)},
                                  {"type", OrNull(acme.type)},
                                  {"dnsProvider", OrNull(acme.dnsProvider)},
                                  {"dnsConfigKeys", acme.dnsConfigKeys}};
  });
  out["obfs"] = RecordOrNull(profile.obfs, [](const Hysteria2ProfileObfsVo& obfs) {
    // Only the passwordSet flag is written for obfs; this record has no password member.
    return nlohmann::ordered_json{{"type", OrNull(obfs.type)},
                                  {"passwordSet", obfs.passwordSet},
                                  {"minPacketSize", OrNull(obfs.minPacketSize)},
                                  {"maxPacketSize", OrNull(obfs.maxPacketSize)}};
  });
  out["bandwidth"] = RecordOrNull(profile.bandwidth, [](const Hysteria2ProfileBandwidthVo& b) {
    return nlohmann::ordered_json{{"up", OrNull(b.up)},
                                  {"down", OrNull(b.down)},
                                  {"disableLossCompensation", OrNull(b.disableLossCompensation)}};
  });
  out["ignoreClientBandwidth"] = OrNull(profile.ignoreClientBandwidth);
  out["congestion"] = RecordOrNull(profile.congestion, [](const Hysteria2ProfileCongestionVo& c) {
    return nlohmann::ordered_json{{"type", OrNull(c.type)}, {"bbrProfile", OrNull(c.bbrProfile)}};
  });
  out["quic"] = RecordOrNull(profile.quic, [](const Hysteria2ProfileQuicVo& quic) {
    return nlohmann::ordered_json{
        {"initStreamReceiveWindow", OrNull(quic.initStreamReceiveWindow)},
        {"maxStreamReceiveWindow", OrNull(quic.maxStreamReceiveWindow)},
        {"initConnReceiveWindow", OrNull(quic.initConnReceiveWindow)},
        {"maxConnReceiveWindow", OrNull(quic.maxConnReceiveWindow)},
        {"maxIdleTimeout", OrNull(quic.maxIdleTimeout)},
        {"maxIncomingStreams", OrNull(quic.maxIncomingStreams)},
        {"disablePathMTUDiscovery", OrNull(quic.disablePathMTUDiscovery)},
        {"disableStatelessReset", OrNull(quic.disableStatelessReset)}};
  });
  out["trafficStats"] =
      RecordOrNull(profile.trafficStats, [](const Hysteria2ProfileTrafficStatsVo& stats) {
        // As with obfs, only secretSet is written, with no secret member.
        return nlohmann::ordered_json{{"listen", OrNull(stats.listen)},
                                      {"secretSet", stats.secretSet}};
      });
  // drift is copied as it stands, with no null mapping.
  out["drift"] = profile.drift;
  return out;
}

void GetHysteria2Config(http::Context& c) {
  Result<Hysteria2ProfileVo> profile = BuildHysteria2Profile();
  // A build failure is answered through failService and nothing else is written.
  if (!profile.has_value()) return failService(c, profile.error());
  Success(c, Hysteria2ProfileJson(*profile));
}

void ExportHysteria2Config(http::Context& c) {
  Result<std::string> text = ExportHysteria2ConfigYaml();
  if (!text.has_value()) return failService(c, text.error());
  // The audit entry is written after the YAML exists but before it is sent; if recording fails,
  // the export fails too.
  Status audited = service::RecordAudit({.action = service::kAuditHysteriaConfigExport});
  if (!audited.has_value()) return failService(c, audited.error());
  // The name carries DownloadStamp's text, and the YAML is moved into the response rather than
  // copied.
  SendDownload(c, fmt::format("Hysteria2Config-{}.yaml", DownloadStamp()),
               "application/octet-stream", std::move(*text));
}

}  // namespace kelto::api
