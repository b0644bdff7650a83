// File: service/subscription/subscription_format.h
//
// What a peer's subscription link answers, apart from finding the peer: the
// format a client asked for, the body in that format, the page a browser
// sees, and the values of the headers client apps read usage and a name from.
// Every body is built from the same ShareProfile as the share URI, so a link
// and a subscription of one peer always agree.
//
//   SubscriptionFormat format = ChooseSubscriptionFormat(query_format, user_agent, accept);
//   SubscriptionBody body = format == SubscriptionFormat::kHtml
//                               ? BuildSubscriptionPage(profile, usage, url, accept_language)
//                               : BuildSubscriptionBody(format, profile);
//   headers["subscription-userinfo"] = SubscriptionUserInfo(usage);
//   headers["profile-title"] = ProfileTitle(profile.name);
//   headers["content-disposition"] = ContentDisposition(profile.name, body.extension);
//
// Thread-safe: pure functions, no state of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/peers/share_link.h"

namespace kelto {

enum class SubscriptionFormat { kBase64, kPlain, kSingbox, kClash, kHtml };

// The format of one request, in this order:
// - `format_param` (the `format` query value, empty when absent) when it is
//   base64, plain, singbox or clash, in any case of ASCII letters;
// - kHtml for a browser: `accept` names text/html (with a q above zero);
// - by the client's agent: the first entry of one table whose text occurs
//   in `user_agent`, ignoring the case of ASCII letters ("sing-box",
//   "singbox", "SFA/", "SFI/", "SFM/", "SFT/", "karing", "hiddify" give
//   kSingbox; "clash", "mihomo", "stash", "flclash" give kClash);
// - else kBase64.
SubscriptionFormat ChooseSubscriptionFormat(std::string_view format_param,
                                            std::string_view user_agent, std::string_view accept);

// Traffic and validity as client apps show them.
struct SubscriptionUsage {
  int64_t upload = 0;    // bytes
  int64_t download = 0;  // bytes
  int64_t total = 0;     // quota in bytes, 0 when unlimited
  int64_t expire = 0;    // Unix seconds, 0 when never
};

struct SubscriptionBody {
  std::string content_type;
  std::string body;
  std::string extension;  // "txt", "json", "yaml" or "html", for a download's file name
};

// The body of a client format:
// - kPlain: the share URI and a line feed (text/plain; charset=utf-8, txt);
// - kBase64: standard padded base64 of the plain body (text/plain, txt);
// - kSingbox: a complete client profile as JSON (application/json, json):
//   the hysteria2 outbound "proxy" with TLS (server name, ALPN h3) and the
//   profile's obfuscation, a direct outbound, a tun inbound and a mixed
//   inbound on 127.0.0.1:2080, rules that sniff, answer DNS and send private
//   addresses direct, everything else through "proxy"; no DNS server, so
//   that the client's built-in system resolver answers. Only fields that the
//   client accepts from version 1.11 on and has not removed since, except
//   for obfuscation of type "gecko", which it knows from 1.14 on;
// - kClash: a profile as YAML (text/yaml; charset=utf-8, yaml): mixed port
//   7890, one hysteria2 proxy named after the peer's label (with " (hysteria2)"
//   added when the label is a name the client keeps for itself), a select
//   group "Proxy" of that proxy and DIRECT, and the one rule MATCH,Proxy.
//   Every text value is double-quoted and escaped, so no name or password
//   can change the document's structure.
// Obfuscation of type "gecko" has no equivalent in the YAML profile's client
// and is left out there (the URI carries it). No certificate pin is written:
// the panel has none to give. kHtml, which needs the values of
// BuildSubscriptionPage, gives the kBase64 body.
SubscriptionBody BuildSubscriptionBody(SubscriptionFormat format, const ShareProfile& profile);

// The page a browser gets (text/html; charset=utf-8, html), in Russian or
// English by `accept_language` (of "ru" and "en" the one with the highest
// q, the first on a tie; English when neither is there): the peer's label,
// `subscription_url` as text and as a QR code drawn in inline SVG, links
// that hand the URL to the common client apps, traffic in binary units and
// the expiry date (UTC). Every value is HTML-escaped; the page holds no
// script and loads nothing from anywhere (its style is inline). The URL is
// a link only when it is http or https.
SubscriptionBody BuildSubscriptionPage(const ShareProfile& profile, const SubscriptionUsage& usage,
                                       std::string_view subscription_url,
                                       std::string_view accept_language);

// "upload=<n>; download=<n>; total=<n>; expire=<n>", decimal integers; a
// negative value (an unlimited quota of -1, say) is written as 0.
std::string SubscriptionUserInfo(const SubscriptionUsage& usage);

// "base64:" and the standard padded base64 of `name` as given (UTF-8).
std::string ProfileTitle(std::string_view name);

// attachment; filename="<ascii name>.<ext>"; filename*=UTF-8''<name>.<ext>
// The name is trimmed, "subscription" when blank. In the quoted form every
// character outside printable ASCII, and " \ / %, becomes "_"; when no ASCII
// letter or digit is left, that form is "subscription". The second form
// percent-encodes every byte outside letters, digits and !#$&+-.^_`|~
// (upper-case hex). `extension` is used as given: the caller passes one of
// SubscriptionBody's.
std::string ContentDisposition(std::string_view name, std::string_view extension);

}  // namespace kelto
