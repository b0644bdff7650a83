// The sanitized configuration export on arbitrary text. Besides not
// crashing and staying within time and memory (aliases are never expanded):
// - whatever it writes is YAML that parses again and sanitizes again;
// - in what it writes, every scalar below a secret-named key (through
//   sequences, the values of mappings and aliases) and every value below
//   the secret maps ("auth.userpass", "acme.dns.config"; the keys a merge
//   key `<<` brings in count as the mapping's own) is the marker, and
//   no URL in a text value shows user information or a secret query value;
// - a secret of the input (the seeds write theirs as "fz-...") never comes
//   out: when every "fz-" of the input stands inside a scalar that is
//   secret by the rule above, the output holds no "fz-" at all.
// A key is secret when the sanitizer's own rule says so, or when it holds
// one of kSecretWords, written here apart from that rule so that a word
// dropped there shows.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hysteria/config_sanitizer.h"
#include "hysteria/secret_redaction.h"
#include "hysteria/yaml_document.h"
#include "util/url.h"

namespace {

using kelto::kRedactedMarker;

constexpr std::string_view kSeedSecret = "fz-";

constexpr std::array<std::string_view, 18> kSecretWords = {
    "password",  "passwd",     "passphrase",    "secret",      "token",     "credential",
    "apikey",    "api_key",    "privatekey",    "private_key", "accesskey", "access_key",
    "secretkey", "secret_key", "authorization", "cookie",      "bearer",    "signature",
};

// The paths whose mappings are secret in every value.
constexpr std::array<std::string_view, 2> kSecretMaps = {"auth.userpass", "acme.dns.config"};

[[noreturn]] void Abort(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s\n---\n%.*s\n---\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

bool IsSecretName(std::string_view key) {
  if (kelto::isSecretKey(key)) return true;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
}

// The text of a key: a scalar's, an alias's target scalar's; a collection
// names no key.
std::string KeyText(fy_node* key) {
  if (key != nullptr && fy_node_is_alias(key)) key = fy_node_resolve_alias(key);
  if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR) return "";
  return std::string(kelto::ScalarText(key));
}

// Where a walk stands, as far as the secret maps go: the dotted path while
// it can still lead to one of them, kElsewhere once it cannot.
constexpr std::string_view kElsewhere = "\x01";

std::string Step(const std::string& path, const std::string& key) {
  if (path == kElsewhere) return path;
  const std::string next = path.empty() ? key : path + "." + key;
  for (std::string_view map : kSecretMaps) {
    if (map == next || (map.starts_with(next) && map[next.size()] == '.')) return next;
  }
  return std::string(kElsewhere);
}

bool IsSecretMapPath(const std::string& path) {
  return std::find(kSecretMaps.begin(), kSecretMaps.end(), path) != kSecretMaps.end();
}

// Walks a document's values the way the rule above reads them and calls
// `visit(scalar, secret)` for each scalar value it reaches. Every node is
// entered at most once per (secret, path) state, so aliases that multiply
// the document cost no more than its size.
template <typename Visit>
class Walker {
 public:
  explicit Walker(Visit visit) : visit_(visit) {}

  void Walk(fy_node* node, bool secret, const std::string& path) {
    if (node == nullptr) return;
    if (fy_node_is_alias(node)) node = fy_node_resolve_alias(node);
    if (node == nullptr || !seen_.insert({node, secret, path}).second) return;
    switch (fy_node_get_type(node)) {
      case FYNT_SCALAR:
        visit_(node, secret);
        return;
      case FYNT_SEQUENCE: {
        void* iter = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iter)) Walk(item, secret, path);
        return;
      }
      case FYNT_MAPPING: {
        const bool all_secret = secret || IsSecretMapPath(path);
        void* iter = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
          const std::string key = KeyText(fy_node_pair_key(pair));
          // A merge key's mappings are read as part of this one.
          if (key == "<<") {
            Walk(fy_node_pair_value(pair), all_secret, path);
            continue;
          }
          Walk(fy_node_pair_value(pair), all_secret || IsSecretName(key), Step(path, key));
        }
        return;
      }
    }
  }

 private:
  Visit visit_;
  std::set<std::tuple<fy_node*, bool, std::string>> seen_;
};

template <typename Visit>
void WalkValues(fy_node* root, Visit visit) {
  Walker<Visit> walker(visit);
  walker.Walk(root, false, "");
}

// Every scalar of the tree, keys included, each once.
template <typename Visit>
void EveryScalar(fy_node* node, std::set<fy_node*>& seen, Visit& visit) {
  if (node == nullptr) return;
  if (fy_node_is_alias(node)) node = fy_node_resolve_alias(node);
  if (node == nullptr || !seen.insert(node).second) return;
  void* iter = nullptr;
  switch (fy_node_get_type(node)) {
    case FYNT_SCALAR:
      visit(node);
      return;
    case FYNT_SEQUENCE:
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) EveryScalar(item, seen, visit);
      return;
    case FYNT_MAPPING:
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        EveryScalar(fy_node_pair_key(pair), seen, visit);
        EveryScalar(fy_node_pair_value(pair), seen, visit);
      }
      return;
  }
}

// A text value that reads as an absolute URL must show no user information
// but the marker and no secret query value.
void CheckUrl(fy_node* node, std::string_view output) {
  const std::string_view tag = kelto::NodeTag(node);
  if (!tag.empty() && tag != "tag:yaml.org,2002:str") return;
  if (kelto::ClassifyScalar(node) != kelto::ScalarKind::kStr) return;
  const std::string_view text = kelto::ScalarText(node);
  if (text.find("://") == std::string_view::npos) return;
  kelto::Result<kelto::Url> url = kelto::ParseUrl(text);
  if (!url.has_value() || url->scheme.empty()) return;
  if (url->user.has_value() &&
      (url->user->username != kRedactedMarker || url->user->password.has_value())) {
    Abort("user information of a URL came out: " + std::string(text), output);
  }
  for (const auto& [key, values] : kelto::ParseQuery(url->raw_query)) {
    if (IsSecretName(key) && values != std::vector<std::string>{std::string(kRedactedMarker)}) {
      Abort("a secret query value of a URL came out: " + std::string(text), output);
    }
  }
}

// Whether every "fz-" of `input` stands inside a scalar that is secret by
// the rule, and no other scalar's value holds one (after its escapes).
bool SeedSecretsOnlyWhereSecret(std::string_view input) {
  if (input.find(kSeedSecret) == std::string_view::npos) return false;
  kelto::ParsedYaml parsed;
  if (!parsed.Parse(input).has_value() || parsed.root() == nullptr) return false;

  std::set<fy_node*> secret_nodes;
  std::vector<std::pair<size_t, size_t>> spans;
  WalkValues(parsed.root(), [&](fy_node* node, bool secret) {
    if (!secret) return;
    secret_nodes.insert(node);
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* start = token == nullptr ? nullptr : fy_token_start_mark(token);
    const fy_mark* end = token == nullptr ? nullptr : fy_token_end_mark(token);
    if (start != nullptr && end != nullptr) spans.emplace_back(start->input_pos, end->input_pos);
  });
  for (size_t at = input.find(kSeedSecret); at != std::string_view::npos;
       at = input.find(kSeedSecret, at + 1)) {
    const bool inside = std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
      return at >= span.first && at + kSeedSecret.size() <= span.second;
    });
    if (!inside) return false;
  }
  bool elsewhere = false;
  std::set<fy_node*> seen;
  auto visit = [&](fy_node* node) {
    if (kelto::ScalarText(node).find(kSeedSecret) != std::string_view::npos &&
        !secret_nodes.contains(node)) {
      elsewhere = true;
    }
  };
  EveryScalar(parsed.root(), seen, visit);
  return !elsewhere;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelto::Result<std::string> out = kelto::SanitizeHysteria2ConfigYaml(input);
  if (!out.has_value()) return 0;

  kelto::ParsedYaml parsed;
  if (kelto::Status status = parsed.Parse(*out); !status.has_value()) {
    Abort("the output does not parse: " + status.error().message(), *out);
  }
  kelto::Result<std::string> again = kelto::SanitizeHysteria2ConfigYaml(*out);
  // (An empty document writes as blank text, which the export refuses as
  // empty.)
  if (!again.has_value() && out->find_first_not_of(" \t\r\n") != std::string::npos) {
    Abort("the output does not sanitize: " + again.error().message(), *out);
  }

  WalkValues(parsed.root(), [&](fy_node* node, bool secret) {
    if (!secret) {
      CheckUrl(node, *out);
    } else if (kelto::ScalarText(node) != kRedactedMarker) {
      Abort("a value under a secret key came out: " + std::string(kelto::ScalarText(node)), *out);
    }
  });

  if (SeedSecretsOnlyWhereSecret(input) && out->find(kSeedSecret) != std::string::npos) {
    Abort("a secret of the input came out", *out);
  }
  return 0;
}
