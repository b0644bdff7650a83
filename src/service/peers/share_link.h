// File: service/peers/share_link.h
//
// The share URI a Hysteria2 client imports to connect as one peer:
//
//   hysteria2://<secret>@<host>:<port>/?insecure=0&obfs=..&obfs-password=..&sni=..#<label>
//
// It is the only place where the API shows a peer's secret in the clear.
//
// Environment, read at every call and trimmed:
//   KELTO_PUBLIC_HOST  public host name or IP address; required, not 0.0.0.0
//   KELTO_PUBLIC_PORT  public port, decimal 1..65535; required
//   KELTO_DOMAIN       server name for `sni` when the configuration names no
//                      ACME domain
//
//   std::string url = TRY(Hysteria2Url(peer_id));
//
// Thread-safe: no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/entities.h"
#include "util/error.h"

namespace kelto {

inline constexpr const char* kPublicHostEnv = "KELTO_PUBLIC_HOST";
inline constexpr const char* kPublicPortEnv = "KELTO_PUBLIC_PORT";
inline constexpr const char* kDomainEnv = "KELTO_DOMAIN";

inline constexpr FixedError kHysteria2ConfigEmpty{"hysteria2 config is empty"};
inline constexpr FixedError kPublicHostMissing{
    "KELTO_PUBLIC_HOST must be set to public domain or IPv4"};
inline constexpr FixedError kPublicPortMissing{"KELTO_PUBLIC_PORT is required"};
inline constexpr FixedError kPublicPortInvalid{"KELTO_PUBLIC_PORT must be a valid port"};

struct PublicEndpoint {
  std::string host;  // trimmed, never empty nor "0.0.0.0"
  int port = 0;      // 1..65535
};

// Whether the insecure flag of the URI is set; the panel never sets it.
enum class ShareInsecure { kNo, kYes };

// Everything a client needs to connect as one peer: the values the share URI
// and every subscription format are built from, so that they always agree.
struct ShareProfile {
  std::string secret;         // opened, in the clear
  std::string host;           // public host, as configured (no brackets)
  int port = 0;               // public port
  std::string obfs_type;      // "salamander" or "gecko", or empty
  std::string obfs_password;  // non-empty when obfs_type is
  std::string sni;            // server name to present, or empty
  std::string label;          // trimmed peer name, or the host for a blank name
  std::string name;           // the peer's name as stored (may be empty)
};

// The URI from its parts:
// - the secret as user info, percent-encoded except for letters, digits and
//   - _ . ~ $ & + , ; = (no password part);
// - host and port joined by a colon, the host in square brackets when it
//   contains a colon (an IPv6 address); bytes of the host outside letters,
//   digits and - _ . ~ ! $ & ' ( ) * + , ; = : [ ] < > " are percent-encoded
//   so that the host cannot end the authority part early;
// - the path "/";
// - the query sorted by key and form-encoded (space as +, other bytes
//   outside letters, digits and - _ . ~ as %XX): insecure (always, "1" or
//   "0"), obfs and obfs-password (only for type "salamander" or "gecko" with
//   a non-empty password), sni (when not empty);
// - the label, unless blank after trimming, as the fragment, percent-encoded
//   except for letters, digits and - _ . ~ $ & + , / : ; = ? @ ! ( ) *.
// Hex digits are upper-case.
std::string BuildHysteria2ShareURI(std::string_view secret, std::string_view host, int port,
                                   std::string_view obfs_type, std::string_view obfs_password,
                                   std::string_view sni, std::string_view label,
                                   ShareInsecure insecure);

// The public host and port from the environment. Errors, in this order:
// kPublicHostMissing (empty or "0.0.0.0"), kPublicPortMissing (empty),
// kPublicPortInvalid (not a decimal integer from 1 to 65535).
Result<PublicEndpoint> resolvePublicEndpoint();

// The server name to present: the trimmed ACME domain if not empty; else
// KELTO_DOMAIN if not empty and not an IP address; else the public host if
// not empty and not an IP address; else empty.
std::string resolveShareSni(std::string_view acme_domain, std::string_view public_host);

// Whether the trimmed text is a literal IPv4 address (dotted decimal) or IPv6
// address, without brackets or zone.
bool isIPAddress(std::string_view text);

// The share URI of a resolved profile (insecure never set).
std::string BuildHysteria2ShareURI(const ShareProfile& profile);

// The profile of the peer with id `peer_id`; steps and errors as for
// Hysteria2Url below, which is BuildHysteria2ShareURI(ShareProfileOf(id)).
Result<ShareProfile> ShareProfileOf(int64_t peer_id);

// The same for a peer already loaded: no second read of its row.
Result<ShareProfile> ShareProfileOf(const Peer& peer);

// The share URI of the peer with id `peer_id`. Steps and errors, in order:
// the Hysteria2 configuration (its reader's error; kHysteria2ConfigEmpty
// without a `listen` value), the public endpoint (errors above), the peer
// (kPeerNotFound, kSystemError, ...), the opened secret (DecryptPeerSecret's
// errors, unchanged). The label is the trimmed name, or the public host for a
// blank name; obfuscation comes from the configuration. Writes nothing.
Result<std::string> Hysteria2Url(int64_t peer_id);

}  // namespace kelto
