#include "hysteria/server_config.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hysteria/yaml_document.h"
#include "util/strings.h"

// The lenient decoder: walks the declared fields of each record over the
// node tree (see server_config.h for the rules).

namespace kelto {

namespace {

// A scalar value for an error text, shortened when long so that a misplaced
// secret does not end up whole in a log.
std::string ShownValue(std::string_view text) {
  constexpr size_t kMaxShown = 10;
  constexpr size_t kKeptWhenLong = 7;
  if (text.size() <= kMaxShown) return fmt::format("`{}`", text);
  size_t cut = kKeptWhenLong;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("`{}...`", text.substr(0, cut));
}

std::string ChildPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

// Where a value sits: the node as written (an alias stays an alias, so that
// errors point at the place of use), the line of its key (0 for list items
// and the top level) and the key path.
struct Site {
  fy_node* node;
  int key_line;
  std::string path;
};

// One key and value of a mapping after merges are applied.
struct Pair {
  fy_node* key;    // resolved; null for a null key
  fy_node* value;  // as written
  bool has_text_key;
  std::string_view key_text;
};

class Decoder {
 public:
  // Fails when some alias of the document has no anchor to point at.
  void CheckAliases(fy_node* node) {
    if (node == nullptr || !Spend(node)) return;
    if (fy_node_is_alias(node)) {
      if (fy_node_resolve_alias(node) == nullptr) {
        Fault(LineOf(node, 0), fmt::format("unknown anchor '{}' referenced", ScalarText(node)));
      }
      return;
    }
    switch (fy_node_get_type(node)) {
      case FYNT_SCALAR:
        return;
      case FYNT_SEQUENCE: {
        void* iter = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iter)) CheckAliases(item);
        return;
      }
      case FYNT_MAPPING: {
        void* iter = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
          CheckAliases(fy_node_pair_key(pair));
          CheckAliases(fy_node_pair_value(pair));
        }
        return;
      }
    }
  }

  template <YamlRecord Record>
  void DecodeRoot(fy_node* root, Record& out) {
    Site site{root, 0, ""};
    fy_node* node = Resolve(site);
    if (node == nullptr || IsNull(node)) return;
    if (fy_node_get_type(node) != FYNT_MAPPING) {
      Mismatch(site, node, Record::kYamlName, Shown::kKindOnly);
      return;
    }
    DecodeMapping(site, node, out);
  }

  // The keys of a top-level mapping, merges applied. A key that is a
  // collection, or a top level that is neither empty nor a mapping, is a
  // fault.
  std::vector<std::string> DecodeKeys(fy_node* root) {
    std::vector<std::string> keys;
    Site site{root, 0, ""};
    fy_node* node = Resolve(site);
    if (node == nullptr || IsNull(node)) return keys;
    if (fy_node_get_type(node) != FYNT_MAPPING) {
      Mismatch(site, node, "map of string", Shown::kKindOnly);
      return keys;
    }
    for (const Pair& pair : PairsOf(site, node)) {
      if (!pair.has_text_key) {
        Site key_site{pair.key, 0, ""};
        Mismatch(key_site, pair.key, "string", Shown::kKindOnly, "map key");
        continue;
      }
      keys.emplace_back(pair.key_text);
    }
    return keys;
  }

  bool failed() const { return !faults_.empty(); }

  // "yaml: line 3: ...", several faults joined with "; " (the first few).
  std::string ErrorText() const {
    constexpr size_t kMaxReported = 5;
    if (faults_.size() <= kMaxReported) return "yaml: " + JoinStrings(faults_, "; ");
    std::vector<std::string> first(faults_.begin(), faults_.begin() + kMaxReported);
    return fmt::format("yaml: {}; and {} more", JoinStrings(first, "; "),
                       faults_.size() - kMaxReported);
  }

 private:
  // Decoding stops adding work past this many node visits, which bounds the
  // cost of documents that multiply content through aliases and merges.
  static constexpr int64_t kMaxVisits = 1'000'000;
  static constexpr int kMaxMergeDepth = 32;

  bool Spend(fy_node* node) {
    if (++visits_ <= kMaxVisits) return true;
    if (!over_budget_) {
      over_budget_ = true;
      Fault(LineOf(node, 0), "document too complex (aliases and merges expand too far)");
    }
    return false;
  }

  void Fault(int line, std::string message) {
    if (line > 0) {
      faults_.push_back(fmt::format("line {}: {}", line, message));
    } else {
      faults_.push_back(std::move(message));
    }
  }

  void FaultAt(const Site& site, std::string_view message) {
    std::string text(message);
    if (!site.path.empty()) text += fmt::format(" ({})", site.path);
    Fault(SiteLine(site), std::move(text));
  }

  // The 1-based line of a value: a scalar's own line; for a mapping or list
  // the line of its key, or, without a key, that of its first scalar.
  static int SiteLine(const Site& site) {
    if (site.node != nullptr && fy_node_get_type(site.node) == FYNT_SCALAR) {
      return LineOf(site.node, site.key_line);
    }
    return site.key_line > 0 ? site.key_line : LineOf(site.node, 0);
  }

  // The 1-based line where `node` starts: a scalar's own token, or the first
  // scalar inside a collection; `fallback` when none is known.
  static int LineOf(fy_node* node, int fallback) {
    for (int depth = 0; node != nullptr && depth < 64; ++depth) {
      if (fy_node_get_type(node) == FYNT_SCALAR) {
        fy_token* token = fy_node_get_scalar_token(node);
        const fy_mark* mark = token == nullptr ? nullptr : fy_token_start_mark(token);
        return mark == nullptr ? fallback : mark->line + 1;
      }
      node = FirstEntry(node);
    }
    return fallback;
  }

  static bool IsNull(fy_node* node) {
    return node == nullptr ||
           (fy_node_get_type(node) == FYNT_SCALAR && ClassifyScalar(node) == ScalarKind::kNull);
  }

  // The node an alias points at (the node itself otherwise). Null for a null
  // value; an alias without target is reported once by CheckAliases and
  // decodes as null here.
  static fy_node* Resolve(const Site& site) {
    if (site.node == nullptr || !fy_node_is_alias(site.node)) return site.node;
    return fy_node_resolve_alias(site.node);
  }

  static std::string_view NodeTagName(fy_node* node) {
    switch (fy_node_get_type(node)) {
      case FYNT_SEQUENCE: return "!!seq";
      case FYNT_MAPPING: return "!!map";
      case FYNT_SCALAR: break;
    }
    return KindTag(ClassifyScalar(node));
  }

  // What a type mismatch shows of a scalar: its (shortened) value, given
  // only where a scalar was expected, or just its kind.
  enum class Shown { kValue, kKindOnly };

  void Mismatch(const Site& site, fy_node* node, std::string_view into, Shown shown,
                std::string_view reason = {}) {
    std::string message = fmt::format("cannot unmarshal {}", NodeTagName(node));
    if (shown == Shown::kValue && fy_node_get_type(node) == FYNT_SCALAR) {
      message += " " + ShownValue(ScalarText(node));
    }
    message += fmt::format(" into {}", into);
    if (!site.path.empty()) message += fmt::format(" ({})", site.path);
    if (!reason.empty()) message += fmt::format(": {}", reason);
    Fault(SiteLine(site), std::move(message));
  }

  // The pairs of a mapping with merge keys applied: the mapping's own keys
  // first, then those of each merged mapping (earlier sources first) that
  // are not yet present.
  void CollectPairs(const Site& site, fy_node* mapping, std::vector<Pair>& pairs,
                    std::set<std::string_view>& seen, int depth) {
    if (depth > kMaxMergeDepth) {
      FaultAt(site, "merge keys nested too deeply");
      return;
    }
    std::vector<fy_node_pair*> merges;
    void* iter = nullptr;
    while (fy_node_pair* raw = fy_node_mapping_iterate(mapping, &iter)) {
      if (!Spend(mapping)) return;
      fy_node* key = fy_node_pair_key(raw);
      fy_node* value = fy_node_pair_value(raw);
      if (key != nullptr && fy_node_get_type(key) == FYNT_SCALAR && !fy_node_is_alias(key) &&
          IsPlain(key) && ScalarText(key) == "<<" &&
          (NodeTag(key).empty() || NodeTag(key) == "tag:yaml.org,2002:merge")) {
        merges.push_back(raw);
        continue;
      }
      if (key != nullptr && fy_node_is_alias(key)) key = fy_node_resolve_alias(key);
      Pair pair{key, value, false, {}};
      if (key == nullptr || fy_node_get_type(key) == FYNT_SCALAR) {
        pair.has_text_key = true;
        pair.key_text = key == nullptr ? std::string_view() : ScalarText(key);
        if (!seen.insert(pair.key_text).second) continue;
      }
      pairs.push_back(pair);
    }
    for (fy_node_pair* merge : merges) {
      Site merge_site{fy_node_pair_value(merge), LineOf(fy_node_pair_key(merge), 0), site.path};
      fy_node* source = Resolve(merge_site);
      if (source != nullptr && fy_node_get_type(source) == FYNT_MAPPING) {
        CollectPairs(merge_site, source, pairs, seen, depth + 1);
        continue;
      }
      if (source != nullptr && fy_node_get_type(source) == FYNT_SEQUENCE) {
        void* item_iter = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(source, &item_iter)) {
          Site item_site{item, 0, site.path};
          fy_node* item_source = Resolve(item_site);
          if (item_source == nullptr || fy_node_get_type(item_source) != FYNT_MAPPING) {
            FaultAt(item_site, "map merge requires map or sequence of maps as the value");
            continue;
          }
          CollectPairs(item_site, item_source, pairs, seen, depth + 1);
        }
        continue;
      }
      FaultAt(merge_site, "map merge requires map or sequence of maps as the value");
    }
  }

  std::vector<Pair> PairsOf(const Site& site, fy_node* mapping) {
    std::vector<Pair> pairs;
    std::set<std::string_view> seen;
    CollectPairs(site, mapping, pairs, seen, 0);
    return pairs;
  }

  template <YamlRecord Record>
  void DecodeMapping(const Site& site, fy_node* mapping, Record& out) {
    for (const Pair& pair : PairsOf(site, mapping)) {
      if (!pair.has_text_key) continue;  // a collection as key names no field
      ForEachYamlField(out, [&](const auto& spec, auto& member) {
        if (spec.key != pair.key_text) return;
        Site child{pair.value, LineOf(pair.key, site.key_line),
                   ChildPath(site.path, spec.key)};
        Decode(child, member);
      });
    }
  }

  // ---- One overload per field type.

  void Decode(const Site& site, std::optional<std::string>& out) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    if (fy_node_get_type(node) != FYNT_SCALAR) {
      Mismatch(site, node, "string", Shown::kKindOnly);
      return;
    }
    out = std::string(ScalarText(node));
  }

  void Decode(const Site& site, std::optional<bool>& out) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    if (fy_node_get_type(node) == FYNT_SCALAR) {
      ScalarKind kind = ClassifyScalar(node);
      // Quoted text is never a boolean; an untagged plain word may be one of
      // the YAML 1.1 forms.
      bool may_be_bool =
          kind == ScalarKind::kBool || (kind == ScalarKind::kStr && IsPlain(node) &&
                                        NodeTag(node).empty());
      if (may_be_bool) {
        if (std::optional<bool> value = ParseAnyBool(ScalarText(node))) {
          out = *value;
          return;
        }
      }
    }
    Mismatch(site, node, "bool", Shown::kValue);
  }

  void Decode(const Site& site, std::optional<int64_t>& out) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    std::optional<ParsedInt> parsed = IntegerOf(node);
    if (!parsed) {
      Mismatch(site, node, "int64", Shown::kValue);
      return;
    }
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
    if (parsed->overflow || parsed->magnitude > kMaxPositive + (parsed->negative ? 1 : 0)) {
      Mismatch(site, node, "int64", Shown::kValue, "value out of range");
      return;
    }
    out = parsed->negative ? static_cast<int64_t>(0 - parsed->magnitude)
                           : static_cast<int64_t>(parsed->magnitude);
  }

  void Decode(const Site& site, std::optional<uint64_t>& out) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    std::optional<ParsedInt> parsed = IntegerOf(node);
    if (!parsed) {
      Mismatch(site, node, "uint64", Shown::kValue);
      return;
    }
    if (parsed->overflow || (parsed->negative && parsed->magnitude != 0)) {
      Mismatch(site, node, "uint64", Shown::kValue, "value out of range");
      return;
    }
    out = parsed->magnitude;
  }

  template <YamlRecord Record>
  void Decode(const Site& site, std::optional<Record>& out) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    if (fy_node_get_type(node) != FYNT_MAPPING) {
      Mismatch(site, node, Record::kYamlName, Shown::kKindOnly);
      return;
    }
    out.emplace();
    DecodeMapping(site, node, *out);
  }

  void Decode(const Site& site, std::vector<std::string>& out) {
    ForEachItem(site, "list of string", [&](const Site& item_site, fy_node* item) {
      if (IsNull(item)) {
        out.emplace_back();
      } else if (fy_node_get_type(item) == FYNT_SCALAR) {
        out.emplace_back(ScalarText(item));
      } else {
        Mismatch(item_site, item, "string", Shown::kKindOnly);
      }
    });
  }

  template <YamlRecord Record>
  void Decode(const Site& site, std::vector<Record>& out) {
    std::string list_name = fmt::format("list of {}", Record::kYamlName);
    ForEachItem(site, list_name, [&](const Site& item_site, fy_node* item) {
      if (IsNull(item)) {
        out.emplace_back();
      } else if (fy_node_get_type(item) == FYNT_MAPPING) {
        DecodeMapping(item_site, item, out.emplace_back());
      } else {
        Mismatch(item_site, item, Record::kYamlName, Shown::kKindOnly);
      }
    });
  }

  void Decode(const Site& site, std::map<std::string, std::string>& out) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    if (fy_node_get_type(node) != FYNT_MAPPING) {
      Mismatch(site, node, "map of string to string", Shown::kKindOnly);
      return;
    }
    for (const Pair& pair : PairsOf(site, node)) {
      if (!pair.has_text_key) {
        Site key_site{pair.key, 0, site.path};
        Mismatch(key_site, pair.key, "string", Shown::kKindOnly, "map key");
        continue;
      }
      Site child{pair.value, LineOf(pair.key, site.key_line),
                 ChildPath(site.path, pair.key_text)};
      std::optional<std::string> value;
      Decode(child, value);
      out[std::string(pair.key_text)] = value.value_or("");
    }
  }

  // The integer a scalar stands for: an untagged plain integer or one tagged
  // !!int. nullopt for anything else (text, floats, booleans, collections).
  static std::optional<ParsedInt> IntegerOf(fy_node* node) {
    if (fy_node_get_type(node) != FYNT_SCALAR) return std::nullopt;
    if (ClassifyScalar(node) != ScalarKind::kInt) return std::nullopt;
    return ParseYamlInt(ScalarText(node));
  }

  // Calls `each(item_site, resolved_item)` for every element of a sequence.
  template <typename Each>
  void ForEachItem(const Site& site, std::string_view list_name, Each each) {
    fy_node* node = Resolve(site);
    if (IsNull(node)) return;
    if (fy_node_get_type(node) != FYNT_SEQUENCE) {
      Mismatch(site, node, list_name, Shown::kKindOnly);
      return;
    }
    void* iter = nullptr;
    for (size_t index = 0; fy_node* item = fy_node_sequence_iterate(node, &iter); ++index) {
      if (!Spend(item)) return;
      Site item_site{item, 0, fmt::format("{}[{}]", site.path, index)};
      each(item_site, Resolve(item_site));
    }
  }

  std::vector<std::string> faults_;
  int64_t visits_ = 0;
  bool over_budget_ = false;
};

}  // namespace

Result<Hysteria2ServerConfig> DecodeHysteria2Config(std::string_view yaml) {
  ParsedYaml parsed;
  TRY(parsed.Parse(yaml));
  Hysteria2ServerConfig config;
  fy_node* root = parsed.root();
  if (root == nullptr) return config;
  Decoder decoder;
  decoder.CheckAliases(root);
  if (!decoder.failed()) decoder.DecodeRoot(root, config);
  if (decoder.failed()) return Fail(decoder.ErrorText());
  return config;
}

Result<std::vector<std::string>> DecodeYamlTopLevelKeys(std::string_view yaml) {
  ParsedYaml parsed;
  TRY(parsed.Parse(yaml));
  fy_node* root = parsed.root();
  if (root == nullptr) return std::vector<std::string>{};
  Decoder decoder;
  decoder.CheckAliases(root);
  std::vector<std::string> keys;
  if (!decoder.failed()) keys = decoder.DecodeKeys(root);
  if (decoder.failed()) return Fail(decoder.ErrorText());
  return keys;
}

}  // namespace kelto
