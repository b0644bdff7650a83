// File: hysteria/yaml_document.h
//
// A YAML text parsed into libfyaml's node tree, and how its scalars resolve.
// Shared by the configuration decoder and the sanitized export.
//
//   ParsedYaml parsed;
//   TRY(parsed.Parse(text));                // the first document only
//   if (fy_node* root = parsed.root()) ...  // null for an empty stream
//
// The nodes point into the text, which must outlive the ParsedYaml.
#pragma once

#include <libfyaml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// The prefix of the tags of YAML's core schema: "!!str" is short for
// "tag:yaml.org,2002:str".
inline constexpr std::string_view kYamlCoreTagPrefix = "tag:yaml.org,2002:";

// Refuses text that is not UTF-8 ("yaml: line 4: invalid UTF-8"). YAML text
// is Unicode, and the parser can loop forever on a directive line that ends
// inside a truncated UTF-8 sequence ("%\xde"), so every text is checked
// before the parser sees it.
Status CheckYamlUtf8(std::string_view text);

class ParsedYaml {
 public:
  // kKeep attaches comments to the tokens they stand beside, for writers
  // that put them back. The parser then leaks a little memory (one input
  // record, about 200 bytes) when it meets a comment after the last scalar
  // of the stream, or fails on the text: callers parse without comments
  // first and keep only the text up to the last scalar's line.
  enum class Comments { kDrop, kKeep };

  ParsedYaml() = default;
  ParsedYaml(const ParsedYaml&) = delete;
  ParsedYaml& operator=(const ParsedYaml&) = delete;
  ~ParsedYaml();

  // Parses `text` (after CheckYamlUtf8). An empty stream (nothing, or only
  // comments) is no error and leaves root() null. Errors: "yaml: line 3:
  // <the parser's message>".
  Status Parse(std::string_view text, Comments comments = Comments::kDrop);

  fy_node* root() const { return document_ == nullptr ? nullptr : fy_document_root(document_); }

 private:
  struct DiagDeleter {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
  };
  struct ParserDeleter {
    void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
  };

  std::string FirstDiagnostic() const;

  // Destroyed in reverse order: document (in the destructor), parser, diag.
  std::unique_ptr<fy_diag, DiagDeleter> diag_;
  std::unique_ptr<fy_parser, ParserDeleter> parser_;
  fy_document* document_ = nullptr;
};

// The first item of a sequence or the first key of a mapping; null for an
// empty collection or a scalar.
fy_node* FirstEntry(fy_node* collection);

// ---- Scalars ----------------------------------------------------------------

enum class ScalarKind { kNull, kBool, kInt, kFloat, kStr };

// A scalar's value after escapes and folding; empty for a node without one.
std::string_view ScalarText(fy_node* node);

// The node's tag, resolved ("tag:yaml.org,2002:str"; "!" stays "!"); empty
// when it has none.
std::string_view NodeTag(fy_node* node);

// True for a plain (unquoted, not block) scalar.
bool IsPlain(fy_node* node);

// How a scalar resolves: an explicit core tag decides; "!" and quoted or
// block styles are text; an untagged plain scalar is matched against the
// null, boolean, integer and float forms, in that order.
ScalarKind ClassifyScalar(fy_node* node);

// How an untagged plain scalar with this text resolves.
ScalarKind ClassifyPlainText(std::string_view text);

// "!!null", "!!bool", "!!int", "!!float" or "!!str".
std::string_view KindTag(ScalarKind kind);

// The YAML 1.2 forms and the YAML 1.1 ones (y, yes, on, n, no, off in their
// three spellings).
std::optional<bool> ParseAnyBool(std::string_view text);

struct ParsedInt {
  bool negative = false;
  bool overflow = false;  // the magnitude does not fit 64 bits
  uint64_t magnitude = 0;
};

// An integer in the YAML forms: optional sign, then decimal digits or 0x, 0o
// or 0b and digits of that base; `_` may separate digits. nullopt when the
// text is no integer.
std::optional<ParsedInt> ParseYamlInt(std::string_view text);

}  // namespace kelto
