#include "service/peers/share_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "hysteria/server_config.h"
#include "model/entities.h"
#include "service/peers/peer_secret.h"
#include "store/peer_store.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/url.h"

namespace kelto {

namespace {

// Trimming lets a value with stray spaces or a trailing newline still count, while a value of only
// spaces counts as unset.
std::string EnvTrimmed(const char* name) { return TrimSpace(GetEnv(name)); }

}  // namespace

std::string BuildHysteria2ShareURI(std::string_view secret, std::string_view host, int port,
                                   std::string_view obfs_type, std::string_view obfs_password,
                                   std::string_view sni, std::string_view label,
                                   ShareInsecure insecure) {
  // A std::map keeps keys sorted, so the query always reads insecure, obfs, obfs-password, sni in
  // that order, whichever of them are present.
  std::map<std::string, std::string> query;
  query["insecure"] = insecure == ShareInsecure::kYes ? "1" : "0";
  if ((obfs_type == "salamander" || obfs_type == "gecko") && !obfs_password.empty()) {
    query["obfs"] = obfs_type;
    query["obfs-password"] = obfs_password;
  }
  if (!sni.empty()) query["sni"] = sni;

  // The port is appended separately, so a colon here can only come from an IPv6 literal:
  // "2001:db8::1" becomes "[2001:db8::1]".
  std::string host_part =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);

  std::string uri = "hysteria2://";
  uri += UrlEscape(secret, UrlPart::kUserInfo);
  uri += '@';
  uri += UrlEscape(host_part, UrlPart::kHost);
  uri += ':';
  uri += std::to_string(port);
  uri += "/?";
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) uri += '&';
    first = false;
    uri += UrlEscape(key, UrlPart::kQueryComponent);
    uri += '=';
    uri += UrlEscape(value, UrlPart::kQueryComponent);
  }
  // A blank label adds no fragment at all, but a non-blank one is escaped untrimmed.
  if (!TrimSpace(label).empty()) {
    uri += '#';
    uri += UrlEscape(label, UrlPart::kFragment);
  }
  return uri;
}

Result<PublicEndpoint> resolvePublicEndpoint() {
  PublicEndpoint endpoint;
  endpoint.host = EnvTrimmed(kPublicHostEnv);
  if (endpoint.host.empty() || endpoint.host == "0.0.0.0") return kPublicHostMissing;
  std::string port_text = EnvTrimmed(kPublicPortEnv);
  if (port_text.empty()) return kPublicPortMissing;
  std::optional<int64_t> port = ParseInt64(port_text);
  // Text that is not a number yields no value; "0" or "70000" parse but fail the range check, and
  // both give kPublicPortInvalid.
  if (!port || *port < 1 || *port > 65535) return kPublicPortInvalid;
  endpoint.port = static_cast<int>(*port);
  return endpoint;
}

bool isIPAddress(std::string_view text) {
  std::string address = TrimSpace(text);
  if (address.empty()) return false;
  // An in6_addr is large enough for either family's result, so one buffer serves both calls.
  // inet_pton returns 1 only for a complete literal, so "[::1]" or a host name gives false.
  in6_addr buffer;
  return inet_pton(AF_INET, address.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
}

std::string resolveShareSni(std::string_view acme_domain, std::string_view public_host) {
  // The ACME domain is used as it stands, without the IP-address check that the two fallbacks get.
  std::string domain = TrimSpace(acme_domain);
  if (!domain.empty()) return domain;
  std::string fallback = EnvTrimmed(kDomainEnv);
  if (!fallback.empty() && !isIPAddress(fallback)) return fallback;
  if (!public_host.empty() && !isIPAddress(public_host)) return std::string(public_host);
  // An empty result leaves the profile without sni, and the URI then omits that key.
  return {};
}

std::string BuildHysteria2ShareURI(const ShareProfile& profile) {
  return BuildHysteria2ShareURI(profile.secret, profile.host, profile.port, profile.obfs_type,
                                profile.obfs_password, profile.sni, profile.label,
                                ShareInsecure::kNo);
}

namespace {

// The configuration and the endpoint, checked in this order before the peer
// is read.
struct ShareServer {
  Hysteria2ServerConfig config;
  PublicEndpoint endpoint;
};

Result<ShareServer> ResolveShareServer() {
  ShareServer server;
  // The configuration is read before the environment, so a broken configuration is reported even
  // when the endpoint is also unset.
  server.config = TRY(GetHysteria2Config());
  // Only the presence of `listen` is asked for: the port of the URI is the
  // public one, which may differ behind a port forward.
  if (!server.config.Listen.has_value() || server.config.Listen->empty()) {
    return kHysteria2ConfigEmpty;
  }
  // The endpoint is checked only after a usable configuration, and in its own order: host, then
  // port presence, then port range.
  server.endpoint = TRY(resolvePublicEndpoint());
  return server;
}

Result<ShareProfile> ProfileFor(const ShareServer& server, const Peer& peer) {
  const Hysteria2ServerConfig& config = server.config;
  const PublicEndpoint& endpoint = server.endpoint;

  ShareProfile profile;
  profile.host = endpoint.host;
  profile.port = endpoint.port;
  // name keeps the stored spelling, while label is trimmed and falls back to the public host; a
  // name of "  " gives a label equal to the host.
  profile.name = peer.Name.value_or("");
  profile.label = TrimSpace(profile.name);
  if (profile.label.empty()) profile.label = endpoint.host;
  ObfsShareConfig obfs = config.ObfsShare();
  profile.obfs_type = obfs.Type;
  profile.obfs_password = obfs.Password;
  profile.sni = resolveShareSni(config.AcmeDomain(), endpoint.host);
  // The secret is opened last, after every other step has succeeded. A row with no stored secret
  // passes an empty string, and DecryptPeerSecret's result decides the outcome.
  profile.secret = TRY(DecryptPeerSecret(peer.SecretEncrypted.value_or("")));
  return profile;
}

}  // namespace

Result<ShareProfile> ShareProfileOf(int64_t peer_id) {
  // The server is resolved before the peer is read, so configuration and endpoint errors take
  // precedence over kPeerNotFound.
  ShareServer server = TRY(ResolveShareServer());
  Peer peer = TRY(SharedPeerTx().GetPeerById(peer_id));
  return ProfileFor(server, peer);
}

Result<ShareProfile> ShareProfileOf(const Peer& peer) {
  ShareServer server = TRY(ResolveShareServer());
  return ProfileFor(server, peer);
}

Result<std::string> Hysteria2Url(int64_t peer_id) {
  return BuildHysteria2ShareURI(TRY(ShareProfileOf(peer_id)));
}

}  // namespace kelto
