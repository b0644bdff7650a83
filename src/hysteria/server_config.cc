#include "hysteria/server_config.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/cleanup.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/thread_annotations.h"

namespace kelto {

// ---- Model helpers ----------------------------------------------------------

ObfsShareConfig Hysteria2ServerConfig::ObfsShare() const {
  if (!Obfs.has_value() || !Obfs->Type.has_value()) return {};
  const std::string& type = *Obfs->Type;
  if (type == "gecko" && Obfs->Gecko.has_value() && Obfs->Gecko->Password.has_value()) {
    return {"gecko", *Obfs->Gecko->Password};
  }
  if (type == "salamander" && Obfs->Salamander.has_value() &&
      Obfs->Salamander->Password.has_value()) {
    return {"salamander", *Obfs->Salamander->Password};
  }
  return {};
}

std::string Hysteria2ServerConfig::AcmeDomain() const {
  if (!ACME.has_value() || ACME->Domains.empty()) return "";
  return ACME->Domains.front();
}

namespace {

// ---- Parsing ----------------------------------------------------------------

struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// The first document of a YAML text. The nodes may point into the text, which
// must outlive this object.
class ParsedYaml {
 public:
  ParsedYaml() = default;
  ParsedYaml(const ParsedYaml&) = delete;
  ParsedYaml& operator=(const ParsedYaml&) = delete;
  ~ParsedYaml() {
    if (document_ != nullptr) fy_parse_document_destroy(parser_.get(), document_);
  }

  // Parses `text`. An empty stream (nothing, or only comments) is no error
  // and leaves root() null.
  Status Parse(std::string_view text) {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    // Messages are collected and reported by us, never printed.
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    diag_.reset(fy_diag_create(&diag_cfg));
    if (diag_ == nullptr) return Fail("yaml: cannot set up the parser");
    fy_diag_set_collect_errors(diag_.get(), true);

    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG);
    cfg.diag = diag_.get();
    parser_.reset(fy_parser_create(&cfg));
    if (parser_ == nullptr) return Fail("yaml: cannot set up the parser");
    if (fy_parser_set_string(parser_.get(), text.data(), text.size()) != 0) {
      return Fail("yaml: cannot set up the parser");
    }
    document_ = fy_parse_load_document(parser_.get());
    if (document_ == nullptr && fy_parser_get_stream_error(parser_.get())) {
      return Fail(FirstDiagnostic());
    }
    return Ok();
  }

  fy_node* root() const { return document_ == nullptr ? nullptr : fy_document_root(document_); }

 private:
  std::string FirstDiagnostic() const {
    void* iter = nullptr;
    while (fy_diag_error* err = fy_diag_errors_iterate(diag_.get(), &iter)) {
      if (err->type != FYET_ERROR || err->msg == nullptr) continue;
      if (err->line > 0) return fmt::format("yaml: line {}: {}", err->line, err->msg);
      return fmt::format("yaml: {}", err->msg);
    }
    return "yaml: invalid document";
  }

  // Destroyed in reverse order: document (in the destructor), parser, diag.
  std::unique_ptr<fy_diag, DiagDeleter> diag_;
  std::unique_ptr<fy_parser, ParserDeleter> parser_;
  fy_document* document_ = nullptr;
};

// ---- Scalars ----------------------------------------------------------------

enum class ScalarKind { kNull, kBool, kInt, kFloat, kStr };

std::string_view ScalarText(fy_node* node) {
  size_t length = 0;
  const char* text = fy_node_get_scalar(node, &length);
  return text == nullptr ? std::string_view() : std::string_view(text, length);
}

std::string_view NodeTag(fy_node* node) {
  size_t length = 0;
  const char* tag = fy_node_get_tag(node, &length);
  return tag == nullptr ? std::string_view() : std::string_view(tag, length);
}

bool IsPlain(fy_node* node) {
  fy_node_style style = fy_node_get_style(node);
  return style == FYNS_PLAIN || style == FYNS_ANY;
}

bool IsNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The YAML 1.2 forms, used to classify untagged plain scalars.
std::optional<bool> ParseCoreBool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// The YAML 1.2 forms and the YAML 1.1 ones (y, yes, on, n, no, off in their
// three spellings).
std::optional<bool> ParseAnyBool(std::string_view text) {
  if (std::optional<bool> core = ParseCoreBool(text)) return core;
  for (std::string_view word : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

struct ParsedInt {
  bool negative = false;
  bool overflow = false;  // the magnitude does not fit 64 bits
  uint64_t magnitude = 0;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer in the YAML forms: optional sign, then decimal digits or 0x, 0o
// or 0b and digits of that base; `_` may separate digits. nullopt when the
// text is no integer.
std::optional<ParsedInt> ParseYamlInt(std::string_view text) {
  ParsedInt parsed;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    parsed.negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (text.size() - i > 2 && text[i] == '0') {
    char prefix = text[i + 1];
    if (prefix == 'x' || prefix == 'X') base = 16;
    if (prefix == 'o' || prefix == 'O') base = 8;
    if (prefix == 'b' || prefix == 'B') base = 2;
    if (base != 10) i += 2;
  }
  bool has_digit = false;
  bool last_was_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      continue;
    }
    int digit = DigitValue(c);
    if (digit >= base) return std::nullopt;
    has_digit = true;
    last_was_digit = true;
    if (parsed.magnitude > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) {
      parsed.overflow = true;
    } else if (!parsed.overflow) {
      parsed.magnitude = parsed.magnitude * base + static_cast<uint64_t>(digit);
    }
  }
  if (!has_digit || !last_was_digit) return std::nullopt;
  return parsed;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [-+]? (.digits | digits[.digits?]) ([eE][-+]?digits)?, or .inf / .nan forms.
bool IsFloatText(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  size_t exponent = rest.find_first_of("eE");
  std::string_view mantissa = rest.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (!power.empty() && (power[0] == '+' || power[0] == '-')) power.remove_prefix(1);
    if (!IsDigits(power)) return false;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return IsDigits(mantissa);
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return IsDigits(fraction);
  return IsDigits(whole) && (fraction.empty() || IsDigits(fraction));
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// How a scalar resolves: an explicit core tag decides; "!" and quoted or
// block styles are text; an untagged plain scalar is matched against the
// null, boolean, integer and float forms, in that order.
ScalarKind ClassifyScalar(fy_node* node) {
  std::string_view tag = NodeTag(node);
  if (tag == "!") return ScalarKind::kStr;
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view name = tag.substr(kCoreTagPrefix.size());
    if (name == "null") return ScalarKind::kNull;
    if (name == "bool") return ScalarKind::kBool;
    if (name == "int") return ScalarKind::kInt;
    if (name == "float") return ScalarKind::kFloat;
    if (name == "str") return ScalarKind::kStr;
  }
  if (!IsPlain(node)) return ScalarKind::kStr;
  std::string_view text = ScalarText(node);
  if (IsNullText(text)) return ScalarKind::kNull;
  if (ParseCoreBool(text)) return ScalarKind::kBool;
  if (ParseYamlInt(text)) return ScalarKind::kInt;
  if (IsFloatText(text)) return ScalarKind::kFloat;
  return ScalarKind::kStr;
}

std::string_view KindTag(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::kNull: return "!!null";
    case ScalarKind::kBool: return "!!bool";
    case ScalarKind::kInt: return "!!int";
    case ScalarKind::kFloat: return "!!float";
    case ScalarKind::kStr: return "!!str";
  }
  return "!!str";
}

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

// ---- Decoding ---------------------------------------------------------------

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
      void* iter = nullptr;
      if (fy_node_get_type(node) == FYNT_SEQUENCE) {
        node = fy_node_sequence_iterate(node, &iter);
      } else {
        fy_node_pair* pair = fy_node_mapping_iterate(node, &iter);
        node = pair == nullptr ? nullptr : fy_node_pair_key(pair);
      }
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

// ---- Files ------------------------------------------------------------------

// The C library's text for an errno value, starting in lower case as it
// follows a colon ("no such file or directory").
std::string ErrnoText(int error) {
  char buffer[256];
  std::string text = strerror_r(error, buffer, sizeof(buffer));
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view operation, const std::string& path, int error) {
  return Error(fmt::format("{} {}: {}", operation, path, ErrnoText(error)));
}

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct FileReading {
  std::string text;
  struct stat info {};
  int64_t checked_at_ns = 0;  // wall clock taken just before the fstat
};

Result<FileReading> ReadConfigFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Cleanup close_fd([fd] { close(fd); });

  FileReading reading;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  reading.checked_at_ns = Nanoseconds(now);
  if (fstat(fd, &reading.info) != 0) return Fail(PathError("stat", path, errno));
  if (reading.info.st_size > 0) reading.text.reserve(static_cast<size_t>(reading.info.st_size));
  char buffer[16 * 1024];
  while (true) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (count == 0) break;
    reading.text.append(buffer, static_cast<size_t>(count));
  }
  return reading;
}

// ---- The cache --------------------------------------------------------------

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  static FileIdentity Of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim),
            Nanoseconds(info.st_ctim)};
  }
  bool operator==(const FileIdentity&) const = default;
};

// One decoded reading of the file, with the port lookup's outcome.
struct Snapshot {
  Result<Hysteria2ServerConfig> config;
  Result<int64_t> api_port;
};

Result<int64_t> ApiPortOf(const Hysteria2ServerConfig& config) {
  if (!config.TrafficStats.has_value() || !config.TrafficStats->Listen.has_value()) {
    return Fail(kTrafficStatsListenNil);
  }
  const std::string& listen = *config.TrafficStats->Listen;
  Result<int64_t> port = parseTrafficStatsPort(listen);
  if (!port) return Fail(port.error().With(fmt::format("apiPort: {} is invalid", listen)));
  return port;
}

std::shared_ptr<const Snapshot> MakeSnapshot(std::string_view text) {
  Result<Hysteria2ServerConfig> config = DecodeHysteria2Config(text);
  Result<int64_t> api_port = config ? ApiPortOf(*config) : Result<int64_t>(config.error());
  return std::make_shared<const Snapshot>(Snapshot{std::move(config), std::move(api_port)});
}

class SnapshotCache {
 public:
  std::shared_ptr<const Snapshot> Find(const std::string& path, const FileIdentity& identity) {
    MutexLock lock(&mu_);
    if (snapshot_ == nullptr || path_ != path || identity_ != identity) return nullptr;
    return snapshot_;
  }

  void Store(const std::string& path, const FileIdentity& identity,
             std::shared_ptr<const Snapshot> snapshot) {
    MutexLock lock(&mu_);
    path_ = path;
    identity_ = identity;
    snapshot_ = std::move(snapshot);
  }

 private:
  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  FileIdentity identity_ GUARDED_BY(mu_);
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_);
};

SnapshotCache& Cache() {
  static SnapshotCache cache;
  return cache;
}

// Counted for the tests; relaxed, only a statistic.
std::atomic<uint64_t> file_reads{0};
std::atomic<int64_t> settle_ns{2'000'000'000};

// A reading may be reused once the file's last change (the change time moves
// with every write and with every touch) lies the settling time behind the
// moment its status was taken: any later write then gets a later change time,
// even on a clock with coarse ticks, and so a different identity.
bool IsSettled(const FileReading& reading) {
  return Nanoseconds(reading.info.st_ctim) + settle_ns.load(std::memory_order_relaxed) <
         reading.checked_at_ns;
}

Result<std::shared_ptr<const Snapshot>> LoadSnapshot(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (std::shared_ptr<const Snapshot> hit = Cache().Find(path, FileIdentity::Of(info))) {
      return hit;
    }
  }
  // Read and decode without holding the cache lock.
  FileReading reading = TRY(ReadConfigFile(path));
  file_reads.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const Snapshot> snapshot = MakeSnapshot(reading.text);
  if (IsSettled(reading)) Cache().Store(path, FileIdentity::Of(reading.info), snapshot);
  return snapshot;
}

// ---- Addresses --------------------------------------------------------------

struct HostPort {
  std::string host;
  std::string port;
};

Error AddressError(std::string_view address, std::string_view why) {
  return Error(fmt::format("address {}: {}", address, why));
}

// Splits "host:port", "[host]:port" or "[host%zone]:port"; the host may be
// empty, the port too.
Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, kMissingPort);

  std::string_view host;
  size_t no_open_from = 0;   // no '[' may appear from here on
  size_t no_close_from = 0;  // no ']' may appear from here on
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return AddressError(address, kMissingPort);
    if (end + 1 != colon) {
      // ']' is not directly followed by the last colon.
      if (address[end + 1] == ':') return AddressError(address, kTooManyColons);
      return AddressError(address, kMissingPort);
    }
    host = address.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(address, kTooManyColons);
  }
  if (address.find('[', no_open_from) != std::string_view::npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', no_close_from) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace

// ---- Public operations ------------------------------------------------------

Result<Hysteria2ServerConfig> DecodeHysteria2Config(std::string_view yaml) {
  // YAML text is Unicode, and the parser can loop forever on a directive line
  // that ends inside a truncated UTF-8 sequence ("%\xde"), so bytes that are
  // not UTF-8 are refused before it sees them. No UTF-8 sequence contains a
  // line feed, so the lines can be checked one by one.
  int line = 1;
  for (std::string_view rest = yaml; !rest.empty(); ++line) {
    size_t end = rest.find('\n');
    if (!IsValidUtf8(rest.substr(0, end))) {
      return Fail(fmt::format("yaml: line {}: invalid UTF-8", line));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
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

Result<Hysteria2ServerConfig> GetHysteria2Config() {
  std::shared_ptr<const Snapshot> snapshot = TRY(LoadSnapshot(HysteriaConfigPath()));
  return snapshot->config;
}

Result<std::string> GetRawHysteria2Config() {
  FileReading reading = TRY(ReadConfigFile(HysteriaConfigPath()));
  return std::move(reading.text);
}

Result<int64_t> GetHysteria2ApiPort() {
  std::shared_ptr<const Snapshot> snapshot = TRY(LoadSnapshot(HysteriaConfigPath()));
  if (!snapshot->config) return Fail(snapshot->config.error());
  if (!snapshot->api_port) {
    LogError("{}", snapshot->api_port.error().message());
    return Fail(snapshot->api_port.error());
  }
  return *snapshot->api_port;
}

Result<int64_t> parseTrafficStatsPort(std::string_view listen) {
  std::string address = TrimSpace(listen);
  if (address.empty()) return Fail(kEmptyListen);
  if (address.front() == ':') address.insert(0, "127.0.0.1");
  HostPort split = TRY(SplitHostPort(address));
  TRY(assertTrafficStatsHostReachable(split.host));
  std::optional<int64_t> port = ParseInt64(split.port);
  if (!port) return Fail(fmt::format("invalid port {}", Quote(split.port)));
  if (*port < 1 || *port > 65535) return Fail(kPortOutOfRange);
  return *port;
}

Status assertTrafficStatsHostReachable(std::string_view host) {
  std::string trimmed = TrimSpace(host);
  if (trimmed.empty() || trimmed == "127.0.0.1" || trimmed == "0.0.0.0") return Ok();
  return Fail(fmt::format(
      "trafficStats.listen слушает {}, а админка обращается к Traffic Stats API строго через "
      "127.0.0.1: слушатель на конкретном адресе соединения на 127.0.0.1 не принимает. Пока "
      "адреса расходятся, лимит устройств, учёт трафика и принудительное отключение не "
      "работают. Верните 127.0.0.1 через `kelto-orchestrator reconfigure`",
      trimmed));
}

uint64_t TEST_Hysteria2ConfigFileReads() { return file_reads.load(std::memory_order_relaxed); }

std::chrono::nanoseconds TEST_SetHysteria2ConfigSettleTime(std::chrono::nanoseconds settle) {
  return std::chrono::nanoseconds(settle_ns.exchange(settle.count()));
}

}  // namespace kelto
