#include "service/subscription/subscription_format.h"

#include <gtest/gtest.h>
#include <libfyaml.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hysteria/yaml_document.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/url.h"

namespace kelto {
namespace {

using Json = nlohmann::json;

ShareProfile Plain() {
  return {.secret = "office01.Ab3dEf6hIj9kLm2nOp5qRs8t",
          .host = "vpn.example.com",
          .port = 443,
          .obfs_type = "",
          .obfs_password = "",
          .sni = "vpn.example.com",
          .label = "office01",
          .name = "office01"};
}

// Plain with salamander added, to check that the obfs fields appear only when they are set.
ShareProfile Obfuscated() {
  ShareProfile profile = Plain();
  profile.obfs_type = "salamander";
  profile.obfs_password = "obfs-pw";
  return profile;
}

// A peer whose every text is one a careless writer would break on, behind an
// IPv6 address (no server name can be derived from it).
ShareProfile Hostile() {
  return {.secret = "p@ss: #word' \"x\"\n- y\\z",
          .host = "2001:db8::1",
          .port = 8443,
          .obfs_type = "salamander",
          .obfs_password = "o: #p'\"\n",
          .sni = "",
          .label = "Пётр: \"#1\" 'x'\n- y",
          .name = "Пётр: \"#1\" 'x'\n- y"};
}

TEST(ChooseSubscriptionFormat, ByParameterBrowserAndAgent) {
  using F = SubscriptionFormat;
  struct Case {
    std::string_view format;
    std::string_view agent;
    std::string_view accept;
    SubscriptionFormat want;
  };
  constexpr std::string_view kBrowser =
      "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  // An explicit format parameter beats everything; it is matched without regard to case, with yaml
  // taken as clash, and unknown values such as html are ignored. Next, an Accept header naming
  // text/html with a nonzero q gives the page; text/htmlx does not count. Otherwise the agent
  // decides in table order, and base64 is the default.
  const Case kCases[] = {
      // The agents client apps really send.
      {"", "SFA/1.11.4 (Android 14; sing-box 1.11.4)", "", F::kSingbox},
      {"", "SFI/1.11.3 (Build 1; sing-box 1.11.3; language en_US)", "", F::kSingbox},
      {"", "HiddifyNext/4.1.1 (android) like ClashMeta v2ray sing-box", "", F::kSingbox},
      {"", "FlClash/v0.8.33 clash-verge/v1.6.6 Platform/android", "", F::kClash},
      {"", "Stash/2.1.2 Clash/1.9.0", "", F::kClash},
      {"", "clash.meta", "", F::kClash},
      {"", "ClashMetaForAndroid/2.11.1.Meta", "", F::kClash},
      {"", "v2rayNG/1.8.5", "", F::kBase64},
      {"", "v2rayN/6.42", "", F::kBase64},
      {"", "Shadowrocket/2070 CFNetwork/1490.0.4 Darwin/23.2.0", "", F::kBase64},
      {"", "NekoBox/Android/1.3.4 (Prefer ClashMeta Format)", "", F::kClash},
      {"", "Happ/1.6.2", "", F::kBase64},
      // The rest of the table, and its order.
      {"", "SFM/1.12.0", "", F::kSingbox},
      {"", "SFT/1.12.0", "", F::kSingbox},
      {"", "Karing/1.1.2", "", F::kSingbox},
      {"", "mihomo/1.19", "", F::kClash},
      {"", "curl/8.5.0", "", F::kBase64},
      {"", "", "", F::kBase64},
      // The parameter wins over agent and browser; an unknown one is ignored.
      {"plain", "SFA/1.11.4", kBrowser, F::kPlain},
      {"clash", "SFA/1.11.4", "", F::kClash},
      {"singbox", "clash.meta", "", F::kSingbox},
      {"base64", "clash.meta", kBrowser, F::kBase64},
      {"SingBox", "", "", F::kSingbox},
      {"yaml", "clash.meta", "", F::kClash},
      {"html", "", "", F::kBase64},
      // A browser gets the page, whatever its agent says.
      {"", "Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0", kBrowser, F::kHtml},
      {"", "clash.meta", "TEXT/HTML", F::kHtml},
      {"", "", "application/json, text/html;q=0.1", F::kHtml},
      {"", "", "text/html;q=0", F::kBase64},
      {"", "", "text/html; q=0.000, */*", F::kBase64},
      {"", "", "text/htmlx, */*", F::kBase64},
      {"", "clash.meta", "*/*", F::kClash},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "format=" << c.format << " agent=" << c.agent << " accept=" << c.accept);
    EXPECT_EQ(ChooseSubscriptionFormat(c.format, c.agent, c.accept), c.want);
  }
}

// The plain and base64 bodies are the share URI, read back by the panel's
// own URL parser: every value of the profile comes out as it went in.
TEST(SubscriptionBody, PlainAndBase64CarryTheShareURI) {
  struct Case {
    const char* name;
    ShareProfile profile;
    std::string_view host_port;
  };
  const Case kCases[] = {
      {"plain", Plain(), "vpn.example.com:443"},
      {"obfuscated", Obfuscated(), "vpn.example.com:443"},
      {"hostile over IPv6", Hostile(), "[2001:db8::1]:8443"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The plain body is the URI followed by exactly one newline.
    SubscriptionBody plain = BuildSubscriptionBody(SubscriptionFormat::kPlain, c.profile);
    EXPECT_EQ(plain.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(plain.extension, "txt");
    ASSERT_TRUE(plain.body.ends_with("\n"));
    std::string uri = plain.body.substr(0, plain.body.size() - 1);
    EXPECT_EQ(uri.find('\n'), std::string::npos);

    // A round trip: the parser must give back the same string and every profile value, so even the
    // hostile profile is encoded without loss.
    Result<Url> url = ParseUrl(uri);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->String(), uri);
    EXPECT_EQ(url->scheme, "hysteria2");
    ASSERT_TRUE(url->user.has_value());
    EXPECT_EQ(url->user->username, c.profile.secret);
    EXPECT_FALSE(url->user->password.has_value());
    EXPECT_EQ(url->host, c.host_port);
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->fragment, c.profile.label);

    // ParseQuery yields a list per key; each key present must hold exactly one value, the one in
    // the profile.
    QueryValues query = ParseQuery(url->raw_query);
    EXPECT_EQ(query["insecure"], std::vector<std::string>{"0"});
    if (c.profile.obfs_type.empty()) {
      EXPECT_EQ(query.count("obfs"), 0u);
      EXPECT_EQ(query.count("obfs-password"), 0u);
    } else {
      EXPECT_EQ(query["obfs"], std::vector<std::string>{c.profile.obfs_type});
      EXPECT_EQ(query["obfs-password"], std::vector<std::string>{c.profile.obfs_password});
    }
    if (c.profile.sni.empty()) {
      EXPECT_EQ(query.count("sni"), 0u);
    } else {
      EXPECT_EQ(query["sni"], std::vector<std::string>{c.profile.sni});
    }

    SubscriptionBody base64 = BuildSubscriptionBody(SubscriptionFormat::kBase64, c.profile);
    EXPECT_EQ(base64.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(base64.extension, "txt");
    // The base64 body encodes the plain body byte for byte, trailing newline included.
    Result<Bytes> decoded = DecodeBase64(base64.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain.body);
  }
}

// Every object key anywhere in `value`.
void CollectKeys(const Json& value, std::set<std::string>& keys) {
  // Recurses through both objects and arrays, so keys at any depth are collected.
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      keys.insert(key);
      CollectKeys(item, keys);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) CollectKeys(item, keys);
  }
}

// Returns the first object whose field key equals value, or nullptr; items without the field
// compare as empty text.
const Json* FindByField(const Json& array, std::string_view key, std::string_view value) {
  for (const Json& item : array) {
    if (item.is_object() && item.value(std::string(key), "") == value) return &item;
  }
  return nullptr;
}

TEST(SubscriptionBody, SingboxProfileIsCompleteAndCurrent) {
  struct Case {
    const char* name;
    ShareProfile profile;
    bool has_obfs;
  };
  ShareProfile gecko = Plain();
  gecko.obfs_type = "gecko";
  gecko.obfs_password = "pw";
  // Gecko keeps its obfs block in sing-box output, unlike the Clash case below, where it is
  // dropped.
  const Case kCases[] = {
      {"without obfuscation", Plain(), false},
      {"with salamander", Obfuscated(), true},
      {"hostile over IPv6", Hostile(), true},
      {"gecko", gecko, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SubscriptionBody body = BuildSubscriptionBody(SubscriptionFormat::kSingbox, c.profile);
    EXPECT_EQ(body.content_type, "application/json");
    EXPECT_EQ(body.extension, "json");
    // Parsing without exceptions: a malformed body becomes a discarded value and fails the
    // assertion with the body shown.
    Json config = Json::parse(body.body, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(config.is_discarded()) << body.body;

    const Json& outbounds = config.at("outbounds");
    const Json* proxy = FindByField(outbounds, "tag", "proxy");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->at("type"), "hysteria2");
    EXPECT_EQ(proxy->at("server"), c.profile.host);
    EXPECT_EQ(proxy->at("server_port"), c.profile.port);
    EXPECT_EQ(proxy->at("password"), c.profile.secret);
    const Json& tls = proxy->at("tls");
    EXPECT_EQ(tls.at("enabled"), true);
    EXPECT_EQ(tls.at("insecure"), false);
    EXPECT_EQ(tls.at("alpn"), Json::array({"h3"}));
    // With no SNI the key is left out, not set to an empty string.
    if (c.profile.sni.empty()) {
      EXPECT_FALSE(tls.contains("server_name"));
    } else {
      EXPECT_EQ(tls.at("server_name"), c.profile.sni);
    }
    if (c.has_obfs) {
      EXPECT_EQ(proxy->at("obfs"),
                Json({{"type", c.profile.obfs_type}, {"password", c.profile.obfs_password}}));
    } else {
      EXPECT_FALSE(proxy->contains("obfs"));
    }
    const Json* direct = FindByField(outbounds, "type", "direct");
    ASSERT_NE(direct, nullptr);

    const Json& inbounds = config.at("inbounds");
    const Json* tun = FindByField(inbounds, "type", "tun");
    ASSERT_NE(tun, nullptr);
    EXPECT_TRUE(tun->at("address").is_array());
    const Json* mixed = FindByField(inbounds, "type", "mixed");
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(mixed->at("listen"), "127.0.0.1");
    EXPECT_EQ(mixed->at("listen_port"), 2080);

    const Json& route = config.at("route");
    EXPECT_EQ(route.at("final"), "proxy");
    const Json& rules = route.at("rules");
    ASSERT_GE(rules.size(), 3u);
    EXPECT_EQ(rules[0].at("action"), "sniff") << "sniffing must come before the rules that need it";
    // DNS is hijacked by a rule action, not by a dns outbound; that the dns outbound is absent is
    // checked below.
    const Json* dns_rule = FindByField(rules, "action", "hijack-dns");
    ASSERT_NE(dns_rule, nullptr);
    EXPECT_EQ(dns_rule->at("protocol"), "dns");
    bool private_direct = false;
    // Private addresses must go direct, and every rule's outbound must name a tag defined in
    // outbounds.
    for (const Json& rule : rules) {
      if (rule.value("ip_is_private", false) && rule.value("outbound", "") == "direct") {
        private_direct = true;
      }
      // Every outbound a rule names exists.
      if (rule.contains("outbound")) {
        EXPECT_NE(FindByField(outbounds, "tag", rule.at("outbound").get<std::string>()), nullptr);
      }
    }
    EXPECT_TRUE(private_direct);

    // No DNS server: the form 1.11 reads was removed in 1.14, and the one
    // that replaced it is unknown to 1.11.
    EXPECT_FALSE(config.contains("dns"));

    // Fields that later versions removed, and the special outbounds that
    // rule actions replaced.
    std::set<std::string> keys;
    CollectKeys(config, keys);
    for (const char* removed :
         {"geoip", "geosite", "sniff", "sniff_override_destination", "sniff_timeout",
          "domain_strategy", "inet4_address", "inet6_address", "rule_set_ipcidr_match_source"}) {
      EXPECT_EQ(keys.count(removed), 0u) << removed;
    }
    // The block and dns outbounds must be absent; rule actions take their place.
    EXPECT_EQ(FindByField(outbounds, "type", "block"), nullptr);
    EXPECT_EQ(FindByField(outbounds, "type", "dns"), nullptr);
  }
}

// Reads the YAML with the panel's YAML parser, not with the writer's rules.
class ClashDocument {
 public:
  explicit ClashDocument(const std::string& text) : text_(text) {
    Status parsed = yaml_.Parse(text_);
    ok_ = parsed.has_value();
  }
  // Needs both a successful parse and a root node, so an empty document does not count as valid.
  bool ok() const { return ok_ && yaml_.root() != nullptr; }
  fy_node* At(const char* path) const {
    // Paths are separated by slashes, with sequence indices written as numbers, as in
    // /proxies/0/name; a missing node gives nullptr.
    return fy_node_by_path(yaml_.root(), path, FY_NT, FYNWF_DONT_FOLLOW);
  }
  std::string Text(const char* path) const {
    fy_node* node = At(path);
    // A missing node reads as "<missing>", so a failed comparison shows a readable value.
    return node == nullptr ? "<missing>" : std::string(ScalarText(node));
  }
  // Reports how the scalar resolves, so the tests can require a quoted password to stay a string
  // and the port to be an integer.
  ScalarKind Kind(const char* path) const { return ClassifyScalar(At(path)); }

 private:
  std::string text_;
  ParsedYaml yaml_;
  bool ok_ = false;
};

TEST(SubscriptionBody, ClashProfileKeepsEveryValueIntact) {
  struct Case {
    const char* name;
    ShareProfile profile;
    std::string proxy_name;
    bool has_obfs;
  };
  // DIRECT is a name the client keeps for itself, so the expected proxy name becomes "DIRECT
  // (hysteria2)".
  ShareProfile reserved = Plain();
  reserved.label = "DIRECT";
  ShareProfile control = Plain();
  // A tab, a C0 control, NEL, a line separator and a BOM, plus CR, LF, a quote and a backslash in
  // the secret; each must come through the YAML unchanged.
  control.label = "tab\there\x01 nel\u0085 ls\u2028 bom\uFEFF";
  control.secret = "\r\n\"\\";
  // The client lacks gecko, so the Clash proxy is expected without any obfs fields.
  ShareProfile gecko = Plain();
  gecko.obfs_type = "gecko";
  gecko.obfs_password = "pw";
  const Case kCases[] = {
      {"plain", Plain(), "office01", false},
      {"obfuscated", Obfuscated(), "office01", true},
      {"hostile over IPv6", Hostile(), Hostile().label, true},
      {"control and line-break characters", control, control.label, false},
      {"a name the client keeps for itself", reserved, "DIRECT (hysteria2)", false},
      {"gecko, which the client lacks", gecko, "office01", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SubscriptionBody body = BuildSubscriptionBody(SubscriptionFormat::kClash, c.profile);
    EXPECT_EQ(body.content_type, "text/yaml; charset=utf-8");
    EXPECT_EQ(body.extension, "yaml");
    ClashDocument yaml(body.body);
    ASSERT_TRUE(yaml.ok()) << body.body;

    EXPECT_EQ(yaml.Text("/mixed-port"), "7890");
    EXPECT_EQ(yaml.Kind("/mixed-port"), ScalarKind::kInt);
    EXPECT_EQ(fy_node_sequence_item_count(yaml.At("/proxies")), 1);
    EXPECT_EQ(yaml.Text("/proxies/0/name"), c.proxy_name);
    EXPECT_EQ(yaml.Text("/proxies/0/type"), "hysteria2");
    EXPECT_EQ(yaml.Text("/proxies/0/server"), c.profile.host);
    EXPECT_EQ(yaml.Text("/proxies/0/port"), std::to_string(c.profile.port));
    EXPECT_EQ(yaml.Kind("/proxies/0/port"), ScalarKind::kInt);
    EXPECT_EQ(yaml.Text("/proxies/0/password"), c.profile.secret);
    EXPECT_EQ(yaml.Kind("/proxies/0/password"), ScalarKind::kStr);
    EXPECT_EQ(yaml.Text("/proxies/0/skip-cert-verify"), "false");
    EXPECT_EQ(yaml.Kind("/proxies/0/skip-cert-verify"), ScalarKind::kBool);
    EXPECT_EQ(yaml.Text("/proxies/0/alpn/0"), "h3");
    EXPECT_EQ(fy_node_sequence_item_count(yaml.At("/proxies/0/alpn")), 1);
    if (c.profile.sni.empty()) {
      EXPECT_EQ(yaml.At("/proxies/0/sni"), nullptr);
    } else {
      EXPECT_EQ(yaml.Text("/proxies/0/sni"), c.profile.sni);
    }
    if (c.has_obfs) {
      // Only salamander is ever written as obfs, hence the literal.
      EXPECT_EQ(yaml.Text("/proxies/0/obfs"), "salamander");
      EXPECT_EQ(yaml.Text("/proxies/0/obfs-password"), c.profile.obfs_password);
    } else {
      EXPECT_EQ(yaml.At("/proxies/0/obfs"), nullptr);
      EXPECT_EQ(yaml.At("/proxies/0/obfs-password"), nullptr);
    }
    EXPECT_EQ(yaml.At("/proxies/0/fingerprint"), nullptr);

    // The select group must be named differently from the proxy, list the proxy and then DIRECT,
    // and be the target of the single MATCH rule.
    std::string group = yaml.Text("/proxy-groups/0/name");
    EXPECT_NE(group, c.proxy_name);
    EXPECT_EQ(yaml.Text("/proxy-groups/0/type"), "select");
    EXPECT_EQ(yaml.Text("/proxy-groups/0/proxies/0"), c.proxy_name);
    EXPECT_EQ(yaml.Text("/proxy-groups/0/proxies/1"), "DIRECT");
    EXPECT_EQ(fy_node_sequence_item_count(yaml.At("/rules")), 1);
    EXPECT_EQ(yaml.Text("/rules/0"), "MATCH," + group);
  }
}

TEST(SubscriptionHeaders, UserInfo) {
  struct Case {
    SubscriptionUsage usage;
    std::string_view want;
  };
  // Numbers are printed in full up to the int64 maximum, a negative total is printed as 0, and an
  // empty usage prints zeros.
  const Case kCases[] = {
      {{.upload = 1, .download = 2, .total = 3, .expire = 4},
       "upload=1; download=2; total=3; expire=4"},
      {{}, "upload=0; download=0; total=0; expire=0"},
      {{.upload = 9223372036854775807,
        .download = 1099511627776,
        .total = -1,
        .expire = 1767225600},
       "upload=9223372036854775807; download=1099511627776; total=0; expire=1767225600"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SubscriptionUserInfo(c.usage), c.want);
  }
}

TEST(SubscriptionHeaders, ProfileTitleIsBase64OfUtf8) {
  // The header value is "base64:" followed by the base64 of the UTF-8 bytes; an empty title leaves
  // only the prefix.
  EXPECT_EQ(ProfileTitle("Пётр"), "base64:0J/RkdGC0YA=");
  EXPECT_EQ(ProfileTitle("office 1"), "base64:b2ZmaWNlIDE=");
  EXPECT_EQ(ProfileTitle(""), "base64:");
}

TEST(SubscriptionHeaders, ContentDisposition) {
  struct Case {
    std::string_view name;
    std::string_view extension;
    std::string_view want;
  };
  // The plain filename is trimmed, and quotes, backslashes, slashes, percent signs, CR, LF and
  // each non-ASCII character become "_". A name with no ASCII character left, or a blank one,
  // falls back to "subscription". filename* carries the whole name as percent-encoded UTF-8, blank
  // names excepted.
  const Case kCases[] = {
      {"office01", "txt", R"(attachment; filename="office01.txt"; filename*=UTF-8''office01.txt)"},
      {"Пётр", "yaml",
       R"(attachment; filename="subscription.yaml"; filename*=UTF-8''%D0%9F%D1%91%D1%82%D1%80.yaml)"},
      {"Пётр 2", "json",
       R"(attachment; filename="____ 2.json"; filename*=UTF-8''%D0%9F%D1%91%D1%82%D1%80%202.json)"},
      {R"(say "hi" \ now)", "json",
       R"(attachment; filename="say _hi_ _ now.json"; filename*=UTF-8''say%20%22hi%22%20%5C%20now.json)"},
      {"a\r\nb;c=d", "txt",
       R"(attachment; filename="a__b;c=d.txt"; filename*=UTF-8''a%0D%0Ab%3Bc%3Dd.txt)"},
      {"../50%", "txt", R"(attachment; filename=".._50_.txt"; filename*=UTF-8''..%2F50%25.txt)"},
      {"  padded  ", "txt", R"(attachment; filename="padded.txt"; filename*=UTF-8''padded.txt)"},
      {"", "txt", R"(attachment; filename="subscription.txt"; filename*=UTF-8''subscription.txt)"},
      {" \t", "yaml",
       R"(attachment; filename="subscription.yaml"; filename*=UTF-8''subscription.yaml)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentDisposition(c.name, c.extension), c.want);
  }
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

constexpr std::string_view kSubscriptionUrl = "https://panel.example.com/sub/AbC-d_e?x=1&y=2";

TEST(SubscriptionPage, EscapesEveryValueAndRunsNothing) {
  ShareProfile profile = Plain();
  // A script tag, quotes that would break out of an attribute, and an already escaped entity,
  // which must be escaped again as &amp;amp;.
  profile.label = "<script>alert(1)</script>\" onmouseover=\"x' &amp;";
  std::string hostile_url = "https://p.example/sub/t\"><script>alert(2)</script><img src=x>";
  SubscriptionBody page = BuildSubscriptionPage(profile, {}, hostile_url, "en");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.extension, "html");
  // Lower-casing catches tags and attributes written in any letter case.
  std::string lower = ToLowerAscii(page.body);
  EXPECT_FALSE(Contains(lower, "<script")) << page.body;
  EXPECT_FALSE(Contains(lower, "<img")) << page.body;
  EXPECT_FALSE(Contains(lower, "onmouseover=\"")) << page.body;
  // Quotes come out as &#34; and &#39;, so text cannot leave an attribute value.
  EXPECT_TRUE(Contains(page.body,
                       "&lt;script&gt;alert(1)&lt;/script&gt;&#34; onmouseover=&#34;x&#39; "
                       "&amp;amp;"));
  EXPECT_TRUE(Contains(page.body, "t&#34;&gt;&lt;script&gt;alert(2)"));
  // The secret stays out of the page.
  EXPECT_FALSE(Contains(page.body, profile.secret));

  // Nothing is fetched from anywhere: no source, stylesheet, import or url().
  std::string plain = ToLowerAscii(BuildSubscriptionPage(Plain(), {}, kSubscriptionUrl, "ru").body);
  // The checks run on lower-cased text, so upper-case forms are caught too.
  for (const char* loader : {"src=", "<link", "@import", "url(", "<iframe", "<object", "<script"}) {
    EXPECT_FALSE(Contains(plain, loader)) << loader;
  }
}

TEST(SubscriptionPage, SpeaksRussianOrEnglish) {
  struct Case {
    std::string_view accept_language;
    bool russian;
  };
  // The language is the one of ru and en with the higher q, and the earlier one wins on equal q,
  // as with "en, ru". Other languages are skipped, and q=0 excludes a language. A tag such as ru-x
  // counts as Russian while "run" does not, letter case is ignored, and English is the default.
  const Case kCases[] = {
      {"", false},
      {"ru", true},
      {"RU-ru", true},
      {"ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", true},
      {"en-US,en;q=0.9,ru;q=0.8", false},
      {"de-DE,de;q=0.9,ru;q=0.5,en;q=0.3", true},
      {"en;q=0.5, ru;q=0.7", true},
      {"ru;q=0, en;q=0.1", false},
      {"ru;q=0", false},
      {"en, ru", false},
      {"ru, en", true},
      {"fr-FR, de", false},
      {"run, ru-x;q=0.2", true},
      {"*", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.accept_language);
    std::string body = BuildSubscriptionPage(Plain(), {}, kSubscriptionUrl, c.accept_language).body;
    EXPECT_EQ(Contains(body, "<html lang=\"ru\">"), c.russian);
    EXPECT_EQ(Contains(body, "<html lang=\"en\">"), !c.russian);
    EXPECT_EQ(Contains(body, "Подписка"), c.russian);
  }
}

TEST(SubscriptionPage, ShowsTrafficAndExpiry) {
  struct Case {
    const char* name;
    SubscriptionUsage usage;
    std::string_view language;
    std::vector<std::string_view> shown;
  };
  // Sizes use binary units: 1536 bytes is 1.5 KB, 1073741824 is 1 GB. Used is upload plus
  // download, and the bar shows the used share of the quota: 1 GB of 10 GB gives 10%, while
  // 1048575 of 1048576 bytes floors to 99% and gets the alarm style. Two counters at the int64
  // maximum still read 8 EB. A zero total or expiry reads as unlimited or never expiring.
  const Case kCases[] = {
      {"limited",
       {.upload = 1536, .download = 1073741824, .total = 10737418240, .expire = 1767225600},
       "en",
       {"Used</dt><dd>1 GB</dd>", "Quota</dt><dd>10 GB</dd>", "Upload</dt><dd>1.5 KB</dd>",
        "Download</dt><dd>1 GB</dd>", "<dd>2026-01-01 00:00 UTC</dd>", "width:10%"}},
      {"nearly used up",
       {.upload = 0, .download = 1048575, .total = 1048576},
       "en",
       {"Used</dt><dd>1 MB</dd>", "Quota</dt><dd>1 MB</dd>", "width:99%", "bar alarm"}},
      {"unlimited and never expiring",
       {.upload = 512},
       "en",
       {"Used</dt><dd>512 Bytes</dd>", "<dd>Unlimited</dd>", "<dd>Never expires</dd>"}},
      {"counters at the top of their range",
       {.upload = 9223372036854775807, .download = 9223372036854775807},
       "en",
       {"Used</dt><dd>8 EB</dd>", "Upload</dt><dd>8 EB</dd>"}},
      {"unlimited, in Russian",
       {},
       "ru",
       {"Использовано</dt><dd>0 Bytes</dd>", "Квота</dt><dd>Без ограничений</dd>",
        "<dd>Бессрочно</dd>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body = BuildSubscriptionPage(Plain(), c.usage, kSubscriptionUrl, c.language).body;
    for (std::string_view text : c.shown) EXPECT_TRUE(Contains(body, text)) << text << "\n" << body;
  }
}

TEST(SubscriptionPage, LinksTheAppsToTheSubscription) {
  ShareProfile profile = Plain();
  profile.label = "Пётр #1";
  std::string body = BuildSubscriptionPage(profile, {}, kSubscriptionUrl, "en").body;
  // Sing-box and Clash take the subscription URL fully percent-encoded as a query value. The
  // percent-encoded label is the fragment for sing-box and Hiddify, and Hiddify takes the raw URL
  // after import/. Inside attributes & is written as &amp;.
  const std::string encoded = "https%3A%2F%2Fpanel.example.com%2Fsub%2FAbC-d_e%3Fx%3D1%26y%3D2";
  const std::string fragment = "%D0%9F%D1%91%D1%82%D1%80%20%231";
  EXPECT_TRUE(Contains(
      body, "href=\"sing-box://import-remote-profile?url=" + encoded + "#" + fragment + "\""));
  EXPECT_TRUE(
      Contains(body, "href=\"hiddify://import/https://panel.example.com/sub/AbC-d_e?x=1&amp;y=2#" +
                         fragment + "\""));
  EXPECT_TRUE(Contains(body, "href=\"clash://install-config?url=" + encoded + "\""));
  EXPECT_TRUE(Contains(body, "href=\"https://panel.example.com/sub/AbC-d_e?x=1&amp;y=2\""));

  // A URL of another scheme is shown, never followed.
  std::string odd = BuildSubscriptionPage(profile, {}, "javascript:alert(1)", "en").body;
  // A javascript: URL is printed as text but never made into an href.
  EXPECT_FALSE(Contains(odd, "href=\"javascript:"));
  EXPECT_TRUE(Contains(odd, "javascript:alert(1)"));
}

// The dark modules of the page's QR code, read back from its SVG path
// ("M<x> <y>h<run>v1h-<run>z" per run of a row), without the quiet zone.
struct QrImage {
  int size = 0;  // modules per side, quiet zone included
  // Coordinates are as drawn, quiet zone included, so the test adds kQuiet to module positions.
  std::set<std::pair<int, int>> dark;
};

// Takes the side length from the number after the viewBox prefix, and the path from the d
// attribute that follows it. It then expands each M command into dark modules along its row. A
// command in another form, or one whose closing h- length differs from its run, marks the image
// invalid with size -1; a page without a viewBox leaves size 0.
QrImage ReadQr(const std::string& page) {
  QrImage image;
  size_t view = page.find("viewBox=\"0 0 ");
  if (view == std::string::npos) return image;
  // 13 is the length of the text 'viewBox="0 0 '; stoi stops at the space after the width.
  image.size = std::stoi(page.substr(view + 13));
  size_t d = page.find(" d=\"", view);
  size_t end = page.find('"', d + 4);
  std::string path = page.substr(d + 4, end - d - 4);
  size_t at = 0;
  while ((at = path.find('M', at)) != std::string::npos) {
    int x = 0, y = 0, run = 0, back = 0;
    if (std::sscanf(path.c_str() + at, "M%d %dh%dv1h-%dz", &x, &y, &run, &back) != 4 ||
        run != back) {
      image.size = -1;
      return image;
    }
    for (int i = 0; i < run; ++i) image.dark.insert({x + i, y});
    // Steps past this M, so the next search starts after it.
    ++at;
  }
  return image;
}

TEST(SubscriptionPage, DrawsTheLinkAsAQrCode) {
  std::string body = BuildSubscriptionPage(Plain(), {}, kSubscriptionUrl, "en").body;
  ASSERT_TRUE(Contains(body, "<svg xmlns=\"http://www.w3.org/2000/svg\""));
  QrImage qr = ReadQr(body);
  constexpr int kQuiet = 4;
  // With four quiet modules on each side, a size of 29 gives a width of 21, which is version 1.
  const int width = qr.size - 2 * kQuiet;
  // A QR code of version v is 17 + 4v modules wide.
  ASSERT_GE(width, 21);
  ASSERT_EQ((width - 17) % 4, 0);
  // Each of the three finder patterns: a dark 7x7 ring, a light ring, a dark
  // 3x3 core; and nothing dark in the quiet zone.
  for (auto [left, top] : {std::pair{0, 0}, std::pair{width - 7, 0}, std::pair{0, width - 7}}) {
    SCOPED_TRACE(::testing::Message() << "finder at " << left << "," << top);
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        // The outer ring and the 3x3 core are dark; the ring between them, at index 1 or 5 inside
        // the pattern, is light.
        EXPECT_EQ(qr.dark.count({kQuiet + left + x, kQuiet + top + y}), ring || core ? 1u : 0u)
            << x << "," << y;
      }
    }
  }
  // No dark module may lie in the quiet zone.
  for (auto [x, y] : qr.dark) {
    EXPECT_TRUE(x >= kQuiet && y >= kQuiet && x < kQuiet + width && y < kQuiet + width);
  }

  // A link longer than any QR code holds is shown without one.
  std::string long_url = "https://panel.example.com/sub/" + std::string(3000, 'a');
  std::string long_page = BuildSubscriptionPage(Plain(), {}, long_url, "en").body;
  // The 3000 extra characters make the link too long for any QR code, so the page shows a notice
  // instead of the SVG.
  EXPECT_FALSE(Contains(long_page, "<svg"));
  EXPECT_TRUE(Contains(long_page, "too long for a QR code"));
}

}  // namespace
}  // namespace kelto
