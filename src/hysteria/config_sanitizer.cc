#include "hysteria/config_sanitizer.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hysteria/secret_redaction.h"
#include "hysteria/server_config.h"
#include "hysteria/yaml_document.h"
#include "hysteria/yaml_writer.h"
#include "util/strings.h"

namespace kelto {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// The aliases already followed during one walk. An alias is followed at most
// once per way of walking (redacting everything below it, or looking for
// secrets below it) and, when looking, per place that can still lead to a
// secret map ("", "auth", "auth.userpass", ...; every other place counts as
// one). So a document whose aliases multiply its content costs no more than
// a few times its own size, while a value that was first seen under an
// ordinary key is still redacted when an alias also puts it under a secret
// key or inside a secret map.
class aliasGuard {
 public:
  enum class Walk { kSearch, kRedact };

  // True when the alias was not yet followed this way from this place.
  bool enter(fy_node* alias, Walk walk, std::string place = {}) {
    return seen_.insert({alias, walk, std::move(place)}).second;
  }

 private:
  std::set<std::tuple<fy_node*, Walk, std::string>> seen_;
};

using Walk = aliasGuard::Walk;

bool isSecretMapPathPrefix(std::string_view path);

// The dotted path while it can still lead to a secret map; one string for
// every other place.
std::string SecretMapPlace(const std::vector<std::string>& path) {
  std::string joined = JoinStrings(path, ".");
  return isSecretMapPathPrefix(joined) ? joined : std::string("\n");
}

// The walk over the node tree; the changes it decides are collected as
// scalar replacements and applied by the writer.
class Redactor {
 public:
  void redactNode(fy_node* node, std::vector<std::string>& path) {
    if (node == nullptr) return;
    if (fy_node_is_alias(node)) {
      if (guard_.enter(node, Walk::kSearch, SecretMapPlace(path))) {
        redactNode(fy_node_resolve_alias(node), path);
      }
      return;
    }
    switch (fy_node_get_type(node)) {
      case FYNT_SCALAR:
        sanitizeURLScalar(node);
        return;
      case FYNT_SEQUENCE: {
        void* iter = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iter)) redactNode(item, path);
        return;
      }
      case FYNT_MAPPING: {
        if (isSecretMapPath(JoinStrings(path, "."))) {
          redactAllScalarValues(node);
          return;
        }
        void* iter = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
          std::string key = KeyText(fy_node_pair_key(pair));
          fy_node* value = fy_node_pair_value(pair);
          if (IsMergeKey(fy_node_pair_key(pair))) {
            // A merge key (`<<: *base`, `<<: [*a, *b]`) puts the keys of the
            // mappings it names into this one: they are walked at this
            // mapping's path, so `auth: {<<: *x}` reaches a `userpass` or a
            // `password` inside x as the reader of the file does.
            redactNode(value, path);
            continue;
          }
          if (isSecretKey(key)) {
            redactSubtree(value);
            continue;
          }
          path.push_back(std::move(key));
          redactNode(value, path);
          path.pop_back();
        }
        return;
      }
    }
  }

  void redactSubtree(fy_node* node) {
    if (node == nullptr) return;
    if (fy_node_is_alias(node)) {
      if (guard_.enter(node, Walk::kRedact)) redactSubtree(fy_node_resolve_alias(node));
      return;
    }
    if (fy_node_get_type(node) == FYNT_SCALAR) {
      setRedacted(node);
      return;
    }
    redactAllScalarValues(node);
  }

  void redactAllScalarValues(fy_node* node) {
    if (node == nullptr) return;
    if (fy_node_is_alias(node)) {
      if (guard_.enter(node, Walk::kRedact)) redactSubtree(fy_node_resolve_alias(node));
      return;
    }
    void* iter = nullptr;
    switch (fy_node_get_type(node)) {
      case FYNT_SCALAR:
        setRedacted(node);
        return;
      case FYNT_SEQUENCE:
        while (fy_node* item = fy_node_sequence_iterate(node, &iter)) redactSubtree(item);
        return;
      case FYNT_MAPPING:
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
          redactSubtree(fy_node_pair_value(pair));
        }
        return;
    }
  }

  void setRedacted(fy_node* node) { replacements_[node] = std::string(kRedactedMarker); }

  // Text scalars only (untagged or tagged !!str): numbers, booleans and
  // other types stay as they are.
  void sanitizeURLScalar(fy_node* node) {
    std::string_view tag = NodeTag(node);
    if (!tag.empty() && tag != kStrTag) return;
    if (ClassifyScalar(node) != ScalarKind::kStr) return;
    auto current = replacements_.find(node);
    std::string text =
        current != replacements_.end() ? current->second : std::string(ScalarText(node));
    std::string sanitized = sanitizeURLValue(text);
    if (sanitized != text) replacements_[node] = std::move(sanitized);
  }

  const ScalarReplacements& replacements() const { return replacements_; }

 private:
  // Whether the key is YAML's merge key `<<`. A quoted "<<" is an ordinary
  // key to most readers; it is taken as a merge too, which can only hide
  // more, never less.
  static bool IsMergeKey(fy_node* key) {
    if (key != nullptr && fy_node_is_alias(key)) key = fy_node_resolve_alias(key);
    return key != nullptr && fy_node_get_type(key) == FYNT_SCALAR && ScalarText(key) == "<<";
  }

  // The text of a key: a scalar's value, an alias's target scalar; a
  // collection as key names no key.
  static std::string KeyText(fy_node* key) {
    if (key != nullptr && fy_node_is_alias(key)) key = fy_node_resolve_alias(key);
    if (key == nullptr || fy_node_get_type(key) != FYNT_SCALAR) return "";
    return std::string(ScalarText(key));
  }

  aliasGuard guard_;
  ScalarReplacements replacements_;
};

// The input offset just past the document's last scalar (key, value or
// alias); 0 for an empty document.
size_t LastScalarEnd(fy_node* node) {
  if (node == nullptr) return 0;
  if (fy_node_get_type(node) == FYNT_SCALAR) {
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* mark = token == nullptr ? nullptr : fy_token_end_mark(token);
    return mark == nullptr ? 0 : mark->input_pos;
  }
  size_t end = 0;
  void* iter = nullptr;
  if (fy_node_get_type(node) == FYNT_SEQUENCE) {
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      end = std::max(end, LastScalarEnd(item));
    }
    return end;
  }
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
    end = std::max({end, LastScalarEnd(fy_node_pair_key(pair)),
                    LastScalarEnd(fy_node_pair_value(pair))});
  }
  return end;
}

// Where the comments that end the document begin: after the last scalar,
// past what may still follow it without text of its own (its closing quote,
// blanks, commas, closing brackets, and the ':', '-' or '?' of a trailing
// null value). Whatever
// comes from there is comments, markers and later documents, which the
// first document does not need.
size_t TrailingCommentsStart(std::string_view text, size_t content_end) {
  size_t cut = content_end;
  while (cut < text.size() && std::string_view(" \t\r\n]},'\":-?").find(text[cut]) != std::string_view::npos) {
    ++cut;
  }
  return cut;
}

// The comment lines of a text's tail, from the first column, masked. A
// carriage return ends a line too.
std::string CommentLines(std::string_view tail) {
  std::string text(tail);
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::string out;
  for (const std::string& line : SplitString(text, '\n')) {
    std::string trimmed = TrimSpace(line);
    if (trimmed.starts_with('#')) out += redactSecretsInText(trimmed) + "\n";
  }
  return out;
}

}  // namespace

bool isSecretMapPath(std::string_view path) {
  return path == "auth.userpass" || path == "acme.dns.config";
}

namespace {

bool isSecretMapPathPrefix(std::string_view path) {
  for (std::string_view map : {std::string_view("auth.userpass"), std::string_view("acme.dns.config")}) {
    if (path.empty() || map == path || (map.starts_with(path) && map[path.size()] == '.')) return true;
  }
  return false;
}

}  // namespace

namespace {

// YAML text holds no control characters other than tab and line breaks; the
// parser lets some through, and a copy written from them might not read back.
Status CheckNoControlCharacters(std::string_view yaml) {
  int line = 1;
  for (char ch : yaml) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return Fail(fmt::format("yaml: line {}: control characters are not allowed", line));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> SanitizeHysteria2ConfigYaml(std::string_view yaml) {
  if (TrimSpace(yaml).empty()) return Fail("hysteria2 config is empty");
  TRY(CheckNoControlCharacters(yaml));
  // The comments after the last scalar are cut off before the parse that
  // keeps comments (see ParsedYaml) and written back after the document.
  ParsedYaml plain;
  TRY(plain.Parse(yaml));
  size_t tail = yaml.size();
  if (plain.root() == nullptr) {
    tail = TrailingCommentsStart(yaml, 0);
  } else if (size_t content_end = LastScalarEnd(plain.root()); content_end > 0) {
    tail = TrailingCommentsStart(yaml, content_end);
  }
  ParsedYaml parsed;
  TRY(parsed.Parse(yaml.substr(0, tail), ParsedYaml::Comments::kKeep));
  Redactor redactor;
  std::vector<std::string> path;
  redactor.redactNode(parsed.root(), path);
  return WriteYamlDocument(parsed.root(), redactor.replacements(), redactSecretsInText) +
         CommentLines(yaml.substr(tail));
}

Result<std::string> ExportHysteria2ConfigYaml() {
  std::string text = TRY(GetRawHysteria2Config());
  return SanitizeHysteria2ConfigYaml(text);
}

}  // namespace kelto
