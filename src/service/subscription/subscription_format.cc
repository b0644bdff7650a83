/*
 * Decides which subscription body to serve and builds each one from a single ShareProfile, along
 * with the header values that go with it. ChooseSubscriptionFormat looks at an explicit format
 * name, then the Accept header, then the User-Agent. BuildSubscriptionBody renders the share URI
 * as plain text or base64, or as a complete sing-box JSON or Clash YAML client configuration. The
 * HTML answer also needs usage figures and the subscription address, so BuildSubscriptionPage
 * builds it instead. The helpers parse header lists and q values, escape YAML, format sizes and
 * dates, and draw the QR code, keeping no state between calls.
 */
#include "service/subscription/subscription_format.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/crypto.h"
#include "util/html.h"
#include "util/strings.h"
#include "util/url.h"

namespace kelto {

namespace {

// The one table of client agents. Needles are lower case; the first that
// occurs in the lower-cased agent decides.
struct AgentRule {
  std::string_view needle;
  SubscriptionFormat format;
};
// Order matters because every sing-box needle comes before the Clash ones, so an agent naming
// both, such as "hiddify clash", gets sing-box JSON. Matching is by substring, so "sfa/" catches
// an agent beginning "SFA/1.0" once lower-cased.
constexpr AgentRule kAgentRules[] = {
    {"sing-box", SubscriptionFormat::kSingbox}, {"singbox", SubscriptionFormat::kSingbox},
    {"sfa/", SubscriptionFormat::kSingbox},     {"sfi/", SubscriptionFormat::kSingbox},
    {"sfm/", SubscriptionFormat::kSingbox},     {"sft/", SubscriptionFormat::kSingbox},
    {"karing", SubscriptionFormat::kSingbox},   {"hiddify", SubscriptionFormat::kSingbox},
    {"clash", SubscriptionFormat::kClash},      {"mihomo", SubscriptionFormat::kClash},
    {"stash", SubscriptionFormat::kClash},      {"flclash", SubscriptionFormat::kClash},
};

struct NamedFormat {
  std::string_view name;
  SubscriptionFormat format;
};
// No entry names HTML, so the page can be chosen only through the Accept header.
constexpr NamedFormat kNamedFormats[] = {
    {"base64", SubscriptionFormat::kBase64},
    {"plain", SubscriptionFormat::kPlain},
    {"singbox", SubscriptionFormat::kSingbox},
    {"clash", SubscriptionFormat::kClash},
};

constexpr std::string_view kClashGroup = "Proxy";
// Names the Clash family keeps for its own policies, besides our group's.
constexpr std::string_view kClashReservedNames[] = {
    "DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL", kClashGroup,
};

// A header element's q value ("text/html;q=0.8" has params "q=0.8"): 1 when
// absent or unreadable, clamped to 0..1.
double QualityOf(std::string_view params) {
  // Only the first parameter named q, in any case, counts; others such as charset are skipped.
  // "q=0.5" gives 0.5, "q=2" gives 1 and "q=-1" gives 0. "q=abc" or an empty "q=" gives 1, because
  // text that does not parse as a whole returns the default rather than being skipped.
  while (!params.empty()) {
    size_t semicolon = params.find(';');
    std::string_view piece = params.substr(0, semicolon);
    params =
        semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    size_t equals = piece.find('=');
    if (equals == std::string_view::npos ||
        !EqualsIgnoreCase(TrimSpace(piece.substr(0, equals)), "q"))
      continue;
    std::string text = TrimSpace(piece.substr(equals + 1));
    double q = 1.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), q);
    if (error != std::errc() || end != text.data() + text.size()) return 1.0;
    return q < 0 ? 0 : (q > 1 ? 1 : q);
  }
  return 1.0;
}

// Calls `each(value, params)` for every element of a comma-separated header.
template <typename Each>
void ForEachListElement(std::string_view header, Each each) {
  // Splitting is on every comma and on the first semicolon of each element, with no handling of
  // quoted strings. Empty elements, such as the middle of "a,,b", are skipped.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semicolon = element.find(';');
    std::string value = TrimSpace(element.substr(0, semicolon));
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    if (!value.empty()) each(value, params);
  }
}

bool AcceptsHtml(std::string_view accept) {
  bool html = false;
  ForEachListElement(accept, [&](std::string_view type, std::string_view params) {
    if (EqualsIgnoreCase(type, "text/html") && QualityOf(params) > 0) html = true;
  });
  return html;
}

enum class Language { kEnglish, kRussian };

Language ChooseLanguage(std::string_view accept_language) {
  Language chosen = Language::kEnglish;
  // best starts at 0 and must be beaten strictly, so a tag with q=0 is never chosen and among
  // equal q values the first wins. "ru-RU, en;q=0.8" gives Russian; "en, ru" gives English.
  double best = 0;
  ForEachListElement(accept_language, [&](std::string_view tag, std::string_view params) {
    // Only the lower-cased primary subtag decides, so "RU" and "ru-RU" both mean Russian. Any
    // other language is skipped, leaving English as the default.
    std::string primary = ToLowerAscii(tag.substr(0, tag.find('-')));
    if (primary != "ru" && primary != "en") return;
    double q = QualityOf(params);
    if (q > best) {
      best = q;
      chosen = primary == "ru" ? Language::kRussian : Language::kEnglish;
    }
  });
  return chosen;
}

std::string Base64Of(std::string_view text) {
  return EncodeBase64(Bytes(text.begin(), text.end()));
}

bool HasSalamander(const ShareProfile& profile) {
  // This check serves the Clash output, which carries only salamander; the sing-box profile also
  // accepts gecko through its own condition.
  return profile.obfs_type == "salamander" && !profile.obfs_password.empty();
}

std::string SingboxProfile(const ShareProfile& profile) {
  using Json = nlohmann::ordered_json;
  // ordered_json keeps insertion order, so keys are emitted as written: enabled, then server_name
  // if present, then insecure, then alpn.
  Json tls = {{"enabled", true}};
  if (!profile.sni.empty()) tls["server_name"] = profile.sni;
  tls["insecure"] = false;
  tls["alpn"] = Json::array({"h3"});

  // The tag "proxy" is what route.final refers to below, so renaming one means renaming the other.
  Json proxy = {
      {"type", "hysteria2"},        {"tag", "proxy"},
      {"server", profile.host},     {"server_port", profile.port},
      {"password", profile.secret},
  };
  // Gecko is known from 1.14 on; without it the server cannot be reached at
  // all, so an older client is better told so by refusing the profile.
  if (HasSalamander(profile) || (profile.obfs_type == "gecko" && !profile.obfs_password.empty())) {
    proxy["obfs"] = {{"type", profile.obfs_type}, {"password", profile.obfs_password}};
  }
  proxy["tls"] = tls;

  // A tun inbound captures system traffic, and a mixed inbound on loopback port 2080 serves apps
  // configured by hand. The route first sniffs so later rules can see the protocol. It then
  // answers DNS queries itself, sends private addresses direct, and ends everything else at the
  // proxy.
  Json config = {
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      // No DNS server is listed: the address form that 1.11 reads was removed
      // in 1.14, and the typed form that replaced it came in 1.12. Without
      // one, every version resolves through its built-in system resolver.
      {"inbounds",
       Json::array({
           {{"type", "tun"},
            {"tag", "tun-in"},
            {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
            {"auto_route", true},
            {"strict_route", true}},
           {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}},
       })},
      {"outbounds", Json::array({proxy, {{"type", "direct"}, {"tag", "direct"}}})},
      {"route",
       {{"rules", Json::array({
                      {{"action", "sniff"}},
                      {{"protocol", "dns"}, {"action", "hijack-dns"}},
                      {{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}},
                  })},
        {"final", "proxy"},
        {"auto_detect_interface", true}}},
  };
  // Bytes that are not UTF-8 (never in a name or secret the API took) are
  // written as U+FFFD rather than failing the answer.
  return config.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A YAML double-quoted scalar that reads back as `text`. Besides quotes,
// backslashes and control characters, the characters some YAML readers take
// as line breaks (U+0085, U+2028, U+2029) and the byte order mark are
// escaped. Bytes that are not UTF-8 cannot stand in YAML text and become
// U+FFFD.
std::string YamlQuoted(std::string_view text) {
  // The text is walked one character at a time. ASCII is escaped or copied; for other bytes, the
  // lead byte gives the length of its UTF-8 sequence.
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Remaining C0 controls and DEL use the two-digit \x form, so byte 0x01 becomes \x01 and
          // 0x7F becomes \x7F.
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02X}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Width comes from the lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 and above give 4, and a
    // stray continuation byte (0x80–0xBF) gives 1. Near the end of the text, substr may return
    // fewer bytes than the width.
    size_t width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view sequence = text.substr(i, width);
    // An invalid sequence consumes only its first byte, written as U+FFFD, and the bytes after it
    // are examined afresh. "\xC3A" therefore becomes U+FFFD followed by A.
    if (width == 1 || !IsValidUtf8(sequence)) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    char32_t code = DecodeUtf8(sequence).front();
    if (code == 0x85 || code == 0x2028 || code == 0x2029 || code == 0xFEFF) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(code));
    } else {
      out += sequence;
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string ClashProxyName(const ShareProfile& profile) {
  for (std::string_view reserved : kClashReservedNames) {
    // The comparison is exact and case-sensitive: a label "DIRECT" becomes "DIRECT (hysteria2)",
    // while "direct" is kept. This stops the proxy from sharing a name with a built-in policy or
    // with the group.
    if (profile.label == reserved) return profile.label + " (hysteria2)";
  }
  return profile.label;
}

std::string ClashProfile(const ShareProfile& profile) {
  // The name is quoted once and reused, so the proxy entry and the group's member list always
  // spell it identically.
  std::string name = YamlQuoted(ClashProxyName(profile));
  std::string out;
  out += "mixed-port: 7890\n";
  out += "allow-lan: false\n";
  out += "mode: rule\n";
  out += "log-level: warning\n";
  out += "proxies:\n";
  out += "  - name: " + name + "\n";
  out += "    type: hysteria2\n";
  out += "    server: " + YamlQuoted(profile.host) + "\n";
  out += fmt::format("    port: {}\n", profile.port);
  out += "    password: " + YamlQuoted(profile.secret) + "\n";
  if (!profile.sni.empty()) out += "    sni: " + YamlQuoted(profile.sni) + "\n";
  out += "    skip-cert-verify: false\n";
  out += "    alpn:\n";
  out += "      - h3\n";
  if (HasSalamander(profile)) {
    out += "    obfs: salamander\n";
    out += "    obfs-password: " + YamlQuoted(profile.obfs_password) + "\n";
  }
  // There is one select group holding the proxy and DIRECT, and a single MATCH rule sends all
  // traffic to that group. The group name is a fixed constant, so it is written unquoted.
  out += "proxy-groups:\n";
  out += fmt::format("  - name: {}\n", kClashGroup);
  out += "    type: select\n";
  out += "    proxies:\n";
  out += "      - " + name + "\n";
  out += "      - DIRECT\n";
  out += "rules:\n";
  out += fmt::format("  - MATCH,{}\n", kClashGroup);
  return out;
}

// ---- The browser page ----

struct PageText {
  std::string_view lang;
  std::string_view title;
  std::string_view intro;
  std::string_view link;
  std::string_view qr_missing;
  std::string_view import;
  std::string_view traffic;
  std::string_view used;
  std::string_view upload;
  std::string_view download;
  std::string_view quota;
  std::string_view unlimited;
  std::string_view expires;
  std::string_view never;
  std::string_view note;
};

// Each field is read by the page without a fallback, so a field left unset would print as empty
// text.
constexpr PageText kEnglish = {
    .lang = "en",
    .title = "Subscription",
    .intro =
        "Add this link to your client app: it keeps the server settings up to date and "
        "shows your traffic.",
    .link = "Subscription link",
    .qr_missing = "The link is too long for a QR code.",
    .import = "Add to an app",
    .traffic = "Traffic",
    .used = "Used",
    .upload = "Upload",
    .download = "Download",
    .quota = "Quota",
    .unlimited = "Unlimited",
    .expires = "Valid until",
    .never = "Never expires",
    .note = "This link is personal: anyone who has it can connect as you.",
};

constexpr PageText kRussian = {
    .lang = "ru",
    .title = "Подписка",
    .intro =
        "Добавьте эту ссылку в приложение-клиент: оно будет само обновлять настройки "
        "сервера и показывать ваш трафик.",
    .link = "Ссылка подписки",
    .qr_missing = "Ссылка слишком длинная для QR-кода.",
    .import = "Добавить в приложение",
    .traffic = "Трафик",
    .used = "Использовано",
    .upload = "Отдача",
    .download = "Загрузка",
    .quota = "Квота",
    .unlimited = "Без ограничений",
    .expires = "Действует до",
    .never = "Бессрочно",
    .note = "Ссылка личная: любой, у кого она есть, может подключиться от вашего имени.",
};

// Bytes in binary units with at most two decimals, as the console writes
// them: "0 Bytes", "512 Bytes", "1.5 KB", "2 GB".
std::string HumanBytes(int64_t bytes) {
  static constexpr std::string_view kUnits[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  // Zero and negative counts both print "0 Bytes".
  if (bytes <= 0) return "0 Bytes";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Dividing stops at EB, the last unit, so even the largest int64 (about 8 EB) still gets a unit.
  while (unit + 1 < std::size(kUnits) && value >= 1024) {
    value /= 1024;
    ++unit;
  }
  // For 1536 this gives "1.50", which becomes "1.5 KB"; for 512 it gives "512.00", which becomes
  // "512 Bytes".
  std::string text = fmt::format("{:.2f}", value);
  // 1023.999 KB reads 1024.00 KB; step up a unit instead.
  if (text == "1024.00" && unit + 1 < std::size(kUnits)) {
    text = "1.00";
    ++unit;
  }
  while (text.back() == '0') text.pop_back();
  // Zeros are stripped only back to the decimal point, so "100.00" becomes "100", not "1".
  if (text.back() == '.') text.pop_back();
  return text + " " + std::string(kUnits[unit]);
}

std::string UtcDate(int64_t unix_seconds) {
  std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // gmtime_r fails for times struct tm cannot hold, and the raw seconds are shown instead of a
  // date.
  if (gmtime_r(&time, &parts) == nullptr) return std::to_string(unix_seconds);
  char text[32];
  // strftime returns 0 when the result would not fit in the 32-byte buffer, which again falls back
  // to the raw number.
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return length == 0 ? std::to_string(unix_seconds) : std::string(text, length);
}

struct QrDeleter {
  // Lets unique_ptr release the libqrencode result on every return path.
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The QR code of `text` as an SVG image: one square per dark module, joined
// per row, on a white ground with a quiet zone of four modules. Empty when
// the text does not fit a QR code.
std::string QrSvg(std::string_view text) {
  // libqrencode takes a NUL-terminated string, which a string_view does not guarantee, hence the
  // copy.
  std::string zero_terminated(text);
  std::unique_ptr<QRcode, QrDeleter> code(
      QRcode_encodeString(zero_terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (code == nullptr) return "";
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < width; ++y) {
    int x = 0;
    while (x < width) {
      // The low bit of each data byte marks a dark module.
      if ((code->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1) != 0) ++run;
      // Each horizontal run of dark modules becomes one rectangle, offset by the quiet zone: three
      // dark modules at the start of row 0 give "M4 4h3v1h-3z".
      path += fmt::format("M{} {}h{}v1h-{}z", x + kQuiet, y + kQuiet, run, run);
      x += run;
    }
  }
  // The viewBox spans the module count plus both quiet zones, for example 21 + 8 = 29 for the
  // smallest symbol, and the image is scaled to 240 pixels.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" viewBox=\"0 0 {0} {0}\" "
      "width=\"240\" height=\"240\" shape-rendering=\"crispEdges\" role=\"img\" "
      "aria-label=\"QR\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"{1}\"/></svg>",
      size, path);
}

constexpr std::string_view kPageStyle = R"css(
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:flex-start;justify-content:center;
padding:24px 16px;
font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif;
-webkit-font-smoothing:antialiased;color:#1f2225;background:#f7f8fa;
background-image:radial-gradient(circle at 20% 10%,rgba(47,111,237,.14),transparent 45%),
radial-gradient(circle at 90% 90%,rgba(24,160,88,.1),transparent 40%)}
main{width:100%;max-width:440px;background:#fff;border-radius:6px;
box-shadow:0 10px 40px rgba(0,0,0,.12);padding:24px}
h1{font-size:20px;font-weight:600;margin:0}
h2{font-size:14px;font-weight:600;margin:20px 0 8px}
p{margin:4px 0}
.muted{opacity:.65;font-size:13px}
.mono{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;word-break:break-all;
font-size:13px;
background:rgba(47,111,237,.06);border:1px solid rgba(47,111,237,.25);border-radius:6px;
padding:8px 10px;display:block;
color:inherit;text-decoration:none}
.qr-box{display:flex;justify-content:center;margin-top:12px}
.qr{width:240px;height:240px;max-width:100%;border-radius:6px}
.apps{display:flex;flex-wrap:wrap;gap:8px}
.apps a{display:inline-block;padding:8px 14px;border-radius:6px;background:#2f6fed;color:#fff;
text-decoration:none;font-size:14px}
.apps a:hover{background:#4a84f5}
.apps a:active{background:#2559c4}
dl{display:grid;grid-template-columns:auto 1fr;gap:4px 16px;margin:0;font-size:14px}
dt{opacity:.65}
dd{margin:0;text-align:right}
.bar{height:6px;border-radius:3px;background:rgba(128,128,128,.2);overflow:hidden;margin:8px 0}
.bar span{display:block;height:100%;background:#18a058}
.bar.alarm span{background:#d03050}
.note{margin-top:20px}
@media (prefers-color-scheme:dark){
body{color:rgba(255,255,255,.82);background:#101014}
main{background:#18181c;box-shadow:0 10px 40px rgba(0,0,0,.5)}
.mono{background:rgba(47,111,237,.12)}
}
)css";

}  // namespace

// Precedence is: an explicit format name in any case, then an Accept header naming text/html, then
// the agent table, then base64. So a browser asking with format "clash" gets YAML, and an unknown
// agent gets base64.
SubscriptionFormat ChooseSubscriptionFormat(std::string_view format_param,
                                            std::string_view user_agent, std::string_view accept) {
  for (const NamedFormat& named : kNamedFormats) {
    if (EqualsIgnoreCase(format_param, named.name)) return named.format;
  }
  if (AcceptsHtml(accept)) return SubscriptionFormat::kHtml;
  // Only ASCII letters are lower-cased, which is enough because every needle is ASCII.
  std::string agent = ToLowerAscii(user_agent);
  for (const AgentRule& rule : kAgentRules) {
    if (agent.find(rule.needle) != std::string::npos) return rule.format;
  }
  return SubscriptionFormat::kBase64;
}

SubscriptionBody BuildSubscriptionBody(SubscriptionFormat format, const ShareProfile& profile) {
  switch (format) {
    case SubscriptionFormat::kPlain:
      return {"text/plain; charset=utf-8", BuildHysteria2ShareURI(profile) + "\n", "txt"};
    case SubscriptionFormat::kSingbox: return {"application/json", SingboxProfile(profile), "json"};
    case SubscriptionFormat::kClash:
      return {"text/yaml; charset=utf-8", ClashProfile(profile), "yaml"};
    case SubscriptionFormat::kBase64:
    // kHtml falls through to base64 here, since the page needs usage figures and the address and
    // is built by BuildSubscriptionPage.
    case SubscriptionFormat::kHtml: break;
  }
  // The newline is added before encoding, so it is part of the base64 payload.
  return {"text/plain; charset=utf-8", Base64Of(BuildHysteria2ShareURI(profile) + "\n"), "txt"};
}

SubscriptionBody BuildSubscriptionPage(const ShareProfile& profile, const SubscriptionUsage& usage,
                                       std::string_view subscription_url,
                                       std::string_view accept_language) {
  const PageText& text =
      ChooseLanguage(accept_language) == Language::kRussian ? kRussian : kEnglish;
  // The same inputs appear in three escaped forms. HTML escaping is for text and attributes. Query
  // escaping embeds the address as a parameter of the import links. Fragment escaping carries the
  // label those links show.
  const std::string label = EscapeHtml(profile.label);
  const std::string url = EscapeHtml(subscription_url);
  const std::string encoded_url = UrlEscape(subscription_url, UrlPart::kQueryComponent);
  const std::string fragment = UrlEscape(profile.label, UrlPart::kFragment);

  std::string page;
  page += "<!DOCTYPE html>\n";
  page += fmt::format("<html lang=\"{}\">\n<head>\n", text.lang);
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The address holds the token: no search engine keeps it, no link passes it on.
  page += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  page += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  page += fmt::format("<title>{} · {}</title>\n", text.title, label);
  page += fmt::format("<style>{}</style>\n</head>\n<body>\n<main>\n", kPageStyle);
  page += fmt::format("<h1>{}</h1>\n<p class=\"muted\">{}</p>\n", label, text.title);
  page += fmt::format("<p class=\"muted\">{}</p>\n", text.intro);

  page += fmt::format("<h2>{}</h2>\n", text.link);
  // Only http and https addresses become links; any other address is shown as code text.
  bool web_url =
      subscription_url.starts_with("https://") || subscription_url.starts_with("http://");
  if (web_url) {
    page += fmt::format("<a class=\"mono\" href=\"{0}\">{0}</a>\n", url);
  } else {
    page += fmt::format("<code class=\"mono\">{}</code>\n", url);
  }
  // The QR code encodes the raw address, not the HTML-escaped form shown on the page.
  std::string qr = QrSvg(subscription_url);
  if (qr.empty()) {
    page += fmt::format("<p class=\"muted\">{}</p>\n", text.qr_missing);
  } else {
    page += "<div class=\"qr-box\">" + qr + "</div>\n";
  }

  page += fmt::format("<h2>{}</h2>\n<div class=\"apps\">\n", text.import);
  // Each import address is assembled whole and then HTML-escaped as a unit, since it goes into an
  // href attribute.
  page += fmt::format(
      "<a href=\"{}\">sing-box</a>\n",
      EscapeHtml("sing-box://import-remote-profile?url=" + encoded_url + "#" + fragment));
  // Hiddify takes the address unescaped in its path, whereas the other two take it as an escaped
  // url parameter.
  page +=
      fmt::format("<a href=\"{}\">Hiddify</a>\n",
                  EscapeHtml("hiddify://import/" + std::string(subscription_url) + "#" + fragment));
  page += fmt::format("<a href=\"{}\">Clash Meta</a>\n",
                      EscapeHtml("clash://install-config?url=" + encoded_url));
  page += "</div>\n";

  // Negative counters are treated as zero before any sum or display.
  int64_t upload = std::max<int64_t>(usage.upload, 0);
  int64_t download = std::max<int64_t>(usage.download, 0);
  // Counters near the top of their range must not wrap when added.
  int64_t used = upload > std::numeric_limits<int64_t>::max() - download
                     ? std::numeric_limits<int64_t>::max()
                     : upload + download;
  page += fmt::format("<h2>{}</h2>\n", text.traffic);
  // A total of zero or less means no quota: no bar is drawn, and the quota row shows the unlimited
  // text.
  if (usage.total > 0) {
    // The share is truncated to an integer and capped at 100. 9.5 GB used of 10 GB gives 95 and
    // the alarm colour, which starts at 90, and usage over the quota still shows a full bar.
    int percent = static_cast<int>(std::min<double>(
        100, 100.0 * static_cast<double>(used) / static_cast<double>(usage.total)));
    page += fmt::format("<div class=\"bar{}\"><span style=\"width:{}%\"></span></div>\n",
                        percent >= 90 ? " alarm" : "", percent);
  }
  page += "<dl>\n";
  page += fmt::format("<dt>{}</dt><dd>{}</dd>\n", text.used, HumanBytes(used));
  page += fmt::format("<dt>{}</dt><dd>{}</dd>\n", text.quota,
                      usage.total > 0 ? HumanBytes(usage.total) : std::string(text.unlimited));
  page += fmt::format("<dt>{}</dt><dd>{}</dd>\n", text.upload, HumanBytes(upload));
  page += fmt::format("<dt>{}</dt><dd>{}</dd>\n", text.download, HumanBytes(download));
  // An expiry of zero or less is shown as never expiring.
  page += fmt::format("<dt>{}</dt><dd>{}</dd>\n", text.expires,
                      usage.expire > 0 ? UtcDate(usage.expire) : std::string(text.never));
  page += "</dl>\n";
  page += fmt::format("<p class=\"muted note\">{}</p>\n", text.note);
  page += "</main>\n</body>\n</html>\n";
  return {"text/html; charset=utf-8", page, "html"};
}

std::string SubscriptionUserInfo(const SubscriptionUsage& usage) {
  // Negative values are sent as 0. Upload -5, download 10, total 0 and expire 0 give "upload=0;
  // download=10; total=0; expire=0".
  auto at_least_zero = [](int64_t value) { return value < 0 ? 0 : value; };
  return fmt::format("upload={}; download={}; total={}; expire={}", at_least_zero(usage.upload),
                     at_least_zero(usage.download), at_least_zero(usage.total),
                     at_least_zero(usage.expire));
}

// Base64 carries any name, non-ASCII included, inside a header, with the prefix marking the
// encoding. An empty name gives just "base64:".
std::string ProfileTitle(std::string_view name) { return "base64:" + Base64Of(name); }

std::string ContentDisposition(std::string_view name, std::string_view extension) {
  std::string trimmed = TrimSpace(name);
  // A blank name falls back to "subscription" for both filename forms.
  if (trimmed.empty()) trimmed = "subscription";

  // The filename= form is ASCII only. Each non-ASCII character becomes one _, as do quotes,
  // backslashes, slashes, percent signs and control bytes; an invalid lead byte counts as one
  // character.
  std::string ascii;
  bool has_alnum = false;
  for (size_t i = 0; i < trimmed.size();) {
    auto c = static_cast<unsigned char>(trimmed[i]);
    if (c >= 0x80) {
      // One "_" per character, not per byte.
      size_t width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (width > 1 && !IsValidUtf8(std::string_view(trimmed).substr(i, width))) width = 1;
      ascii += '_';
      i += width;
      continue;
    }
    bool replaced = c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/' || c == '%';
    ascii += replaced ? '_' : static_cast<char>(c);
    has_alnum =
        has_alnum || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    ++i;
  }
  // A fallback with no letter or digit says nothing: "Мой телефон" would give "___ _______", so it
  // is replaced by "subscription". filename* still carries the real name.
  if (!has_alnum) ascii = "subscription";

  // filename* keeps letters, digits and these attribute characters and percent-encodes every other
  // byte, space included. A name "my phone" with extension yaml gives filename="my phone.yaml";
  // filename*=UTF-8''my%20phone.yaml.
  static constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
  std::string encoded;
  for (char ch : trimmed) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                kAttrChars.find(ch) != std::string_view::npos;
    if (keep) {
      encoded += ch;
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("attachment; filename=\"{0}.{1}\"; filename*=UTF-8''{2}.{1}", ascii, extension,
                     encoded);
}

}  // namespace kelto
