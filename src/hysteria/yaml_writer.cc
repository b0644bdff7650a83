#include "hysteria/yaml_writer.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hysteria/yaml_document.h"
#include "util/strings.h"

namespace kelto {

namespace {

constexpr int kIndent = 4;

enum class Context { kBlock, kFlow };

bool IsFlowCollection(fy_node* node) {
  return fy_node_get_type(node) != FYNT_SCALAR && fy_node_get_style(node) == FYNS_FLOW;
}

bool IsEmptyCollection(fy_node* node) {
  switch (fy_node_get_type(node)) {
    case FYNT_MAPPING: return fy_node_mapping_is_empty(node);
    case FYNT_SEQUENCE: return fy_node_sequence_is_empty(node);
    case FYNT_SCALAR: return false;
  }
  return false;
}

// Control bytes other than tab (and line feed, in block text) cannot stand
// in plain, single-quoted or block text.
bool HasControlBytes(std::string_view text, char allowed = '\t') {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && ch != '\t' && ch != allowed) || c == 0x7f) return true;
  }
  return false;
}

// Text that is not UTF-8 (the parser lets a few such values through) has
// no exact YAML form: its bytes from 0x80 up are written as "\xNN" escapes,
// which read back as the characters U+0080 to U+00FF.
std::string DoubleQuoted(std::string_view text) {
  const bool escape_high = !IsValidUtf8(text);
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f || (escape_high && c >= 0x80)) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Whether new text may be written plain: it must read back as the same
// string. Deliberately narrow (URL characters and the redaction marker);
// anything else is quoted.
bool PlainKeepsText(std::string_view text, Context context) {
  if (text.empty() || text.back() == ':') return false;
  unsigned char first = static_cast<unsigned char>(text.front());
  bool first_ok = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                  (first >= '0' && first <= '9') || first == '<' || first == '/' || first == '.';
  if (!first_ok) return false;
  std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%<>";
  std::string_view flow_indicators = ",[]{}";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (allowed.find(ch) == std::string_view::npos) return false;
    if (context == Context::kFlow && flow_indicators.find(ch) != std::string_view::npos) return false;
  }
  return ClassifyPlainText(text) == ScalarKind::kStr;
}

// A tag's characters as a tag may spell them: the parser hands the tag over
// with its %-escapes decoded, so a character a tag may not hold (a quote, a
// space, "%" itself; in a shorthand also "!" and the flow indicators) is
// escaped again, and the text reads back as the same tag.
std::string EscapedTagText(std::string_view text, bool shorthand) {
  constexpr std::string_view kUriMarks = "#;/?:@&=+$,_.!~*'()[]-";
  constexpr std::string_view kNotInShorthand = "!,[]{}";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    bool allowed = alnum || kUriMarks.find(ch) != std::string_view::npos;
    if (shorthand && kNotInShorthand.find(ch) != std::string_view::npos) allowed = false;
    if (allowed) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The tag as it is written before a node: "!!str", "!local", "!<uri>".
std::string WrittenTag(std::string_view tag) {
  if (tag.starts_with(kYamlCoreTagPrefix)) {
    return "!!" + EscapedTagText(tag.substr(kYamlCoreTagPrefix.size()), true);
  }
  if (tag.starts_with("!")) return "!" + EscapedTagText(tag.substr(1), true);
  return fmt::format("!<{}>", EscapedTagText(tag, false));
}

std::string AnchorOf(fy_node* node) {
  fy_anchor* anchor = fy_node_get_anchor(node);
  if (anchor == nullptr) return "";
  size_t length = 0;
  const char* text = fy_anchor_get_text(anchor, &length);
  return text == nullptr ? "" : std::string(text, length);
}

// A comment the parser attached to a token, without its "#" markers; its
// lines are separated by line feeds.
std::string CommentOf(fy_token* token, fy_comment_placement placement) {
  if (token == nullptr) return "";
  std::string buffer(4096, '\0');
  while (true) {
    const char* text = fy_token_get_comment(token, buffer.data(), buffer.size(), placement);
    if (text == nullptr) return "";
    std::string comment(text);
    // A comment that fills the buffer may have been cut: try a larger one.
    if (comment.size() + 1 < buffer.size() || buffer.size() >= (1u << 20)) return comment;
    buffer.assign(buffer.size() * 4, '\0');
  }
}

fy_token* TokenOf(fy_node* node) {
  if (node == nullptr || fy_node_get_type(node) != FYNT_SCALAR) return nullptr;
  return fy_node_get_scalar_token(node);
}

class Writer {
 public:
  Writer(const ScalarReplacements& replacements, const CommentFilter& comment_filter)
      : replacements_(replacements), comment_filter_(comment_filter) {}

  std::string Document(fy_node* root) {
    if (root == nullptr) return "";
    if (IsBlockCollection(root)) {
      std::string properties = Properties(root);
      if (!properties.empty()) out_ += properties + "\n";
      BlockCollection(root, 0, /*first_inline=*/false);
    } else {
      out_ += Inline(root, Context::kBlock, 0);
      EndLine(TokenOf(root), 0);
    }
    return std::move(out_);
  }

 private:
  bool IsBlockCollection(fy_node* node) const {
    return fy_node_get_type(node) != FYNT_SCALAR && !IsFlowCollection(node) &&
           !IsEmptyCollection(node);
  }

  bool IsReplaced(fy_node* node) const { return replacements_.contains(node); }

  // Anchor and tag, as written before the node ("&a !!str"); a replaced
  // scalar keeps its anchor but not its tag.
  std::string Properties(fy_node* node) const {
    std::string out;
    std::string anchor = AnchorOf(node);
    if (!anchor.empty()) out += "&" + anchor;
    std::string_view tag = NodeTag(node);
    if (!tag.empty() && !IsReplaced(node)) {
      if (!out.empty()) out += ' ';
      out += WrittenTag(tag);
    }
    return out;
  }

  // A node that fits on the current line: a scalar (a block scalar writes
  // its header here and its lines below, at `indent` + 4), an alias, an
  // empty or flow collection.
  std::string Inline(fy_node* node, Context context, int indent) {
    if (fy_node_is_alias(node)) return "*" + std::string(ScalarText(node));
    std::string properties = Properties(node);
    std::string body;
    if (fy_node_get_type(node) == FYNT_SCALAR) {
      body = Scalar(node, context, indent);
    } else {
      body = FlowCollection(node, indent);
    }
    if (properties.empty()) return body;
    if (body.empty()) return properties;
    return properties + " " + body;
  }

  std::string FlowCollection(fy_node* node, int indent) {
    std::vector<std::string> items;
    void* iter = nullptr;
    if (fy_node_get_type(node) == FYNT_SEQUENCE) {
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        items.push_back(Inline(item, Context::kFlow, indent));
      }
      return "[" + Join(items) + "]";
    }
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      fy_node* value = fy_node_pair_value(pair);
      std::string key_text = key == nullptr ? "" : ScalarKey(key, indent);
      std::string value_text = value == nullptr ? "" : Inline(value, Context::kFlow, indent);
      items.push_back(value_text.empty() ? key_text + ":" : key_text + ": " + value_text);
    }
    return "{" + Join(items) + "}";
  }

  static std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
      if (!out.empty()) out += ", ";
      out += item;
    }
    return out;
  }

  std::string Scalar(fy_node* node, Context context, int indent) {
    if (auto replaced = replacements_.find(node); replaced != replacements_.end()) {
      const std::string& text = replaced->second;
      return PlainKeepsText(text, context) ? text : DoubleQuoted(text);
    }
    std::string_view text = ScalarText(node);
    if (!IsValidUtf8(text)) return DoubleQuoted(text);
    fy_node_style style = fy_node_get_style(node);
    bool one_line = text.find('\n') == std::string_view::npos;
    switch (style) {
      case FYNS_SINGLE_QUOTED:
        if (!one_line || HasControlBytes(text)) return DoubleQuoted(text);
        return "'" + Doubled(text, '\'') + "'";
      case FYNS_DOUBLE_QUOTED:
        return DoubleQuoted(text);
      case FYNS_LITERAL:
      case FYNS_FOLDED:
        if (context == Context::kFlow || !BlockFits(text)) return DoubleQuoted(text);
        return Literal(text, indent);
      default:
        // Plain text as parsed; it read as this text before, and it still
        // does unless folding left a line feed in it, the parser let a
        // control byte through, or text from a block (a key written in flow
        // style after "? ") holds flow indicators.
        if (!one_line || HasControlBytes(text) || StartsLikeAnIndicator(text) ||
            (context == Context::kFlow && text.find_first_of(",[]{}") != std::string_view::npos)) {
          return DoubleQuoted(text);
        }
        return std::string(text);
    }
  }

  // Text no plain scalar may begin with: the parser lets some through (a
  // lone quote at the end of a stream; a "---" indented with tabs, which
  // reads as text and folds into the lines after it), and written plain
  // they would not read back: at the start of a line "--- " and "... " mark
  // a document.
  static bool StartsLikeAnIndicator(std::string_view text) {
    if (text.empty()) return false;
    constexpr std::string_view kIndicators = "\"'&*!|>%@`#,[]{}";
    if (kIndicators.find(text.front()) != std::string_view::npos) return true;
    auto blank_at = [&](size_t i) { return i >= text.size() || text[i] == ' ' || text[i] == '\t'; };
    if ((text.starts_with("---") || text.starts_with("...")) && blank_at(3)) return true;
    return (text.front() == '-' || text.front() == '?' || text.front() == ':') && blank_at(1);
  }

  static std::string Doubled(std::string_view text, char quote) {
    std::string out;
    for (char ch : text) {
      out += ch;
      if (ch == quote) out += ch;
    }
    return out;
  }

  // A literal block can carry the text when it is not empty, holds no
  // control bytes and its first line with content does not start with a
  // blank (that would need an indentation indicator).
  static bool BlockFits(std::string_view text) {
    if (text.empty() || HasControlBytes(text, '\n')) return false;
    size_t first = text.find_first_not_of('\n');
    if (first == std::string_view::npos) return false;
    return text[first] != ' ' && text[first] != '\t';
  }

  // "|", "|-" or "|+" by the trailing line feeds, then the lines at
  // `indent` + 4.
  static std::string Literal(std::string_view text, int indent) {
    size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
    std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    std::string_view body = text.substr(0, text.size() - trailing);
    std::string pad(static_cast<size_t>(indent + kIndent), ' ');
    size_t start = 0;
    while (true) {
      size_t end = body.find('\n', start);
      std::string_view line = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
      out += '\n';
      if (!line.empty()) out += pad + std::string(line);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (size_t i = 1; i < trailing; ++i) out += '\n';
    return out;
  }

  void Comment(std::string comment, int indent) {
    if (comment.empty()) return;
    // A carriage return would end the line as well.
    std::replace(comment.begin(), comment.end(), '\r', '\n');
    size_t start = 0;
    while (true) {
      size_t end = comment.find('\n', start);
      std::string_view line =
          std::string_view(comment).substr(start, end == std::string::npos ? comment.npos : end - start);
      out_ += std::string(static_cast<size_t>(indent), ' ');
      out_ += line.empty() ? "#" : "# " + std::string(line);
      out_ += '\n';
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // The comment the parser attached to a token, as it is to be written.
  std::string FilteredComment(fy_token* token, fy_comment_placement placement) const {
    std::string comment = CommentOf(token, placement);
    if (comment.empty() || !comment_filter_) return comment;
    return comment_filter_(comment);
  }

  // The comment above a token, written once.
  void TopComment(fy_token* token, int indent) {
    if (token == nullptr || !written_top_.insert(token).second) return;
    Comment(FilteredComment(token, fycp_top), indent);
  }

  // Ends the current line with the token's line comment. After a block
  // scalar the comment (which follows the block) goes on a line of its own.
  void EndLine(fy_token* token, int indent) {
    std::string comment = FilteredComment(token, fycp_right);
    bool after_block = !out_.empty() && out_.find('\n', LineStart()) != std::string::npos;
    if (comment.empty()) {
      out_ += '\n';
      return;
    }
    size_t newline = comment.find_first_of("\r\n");
    if (after_block || newline != std::string::npos) {
      out_ += '\n';
      Comment(comment, indent);
      return;
    }
    out_ += " # " + comment + "\n";
  }

  // Where the line being written started.
  size_t LineStart() const { return line_start_; }

  void StartLine(int indent) {
    line_start_ = out_.size();
    out_ += std::string(static_cast<size_t>(indent), ' ');
  }

  // The token whose top comment belongs before the line where `node`
  // starts: its own scalar, or, for a block collection written inline after
  // "- ", that of its first entry.
  fy_token* LeadingToken(fy_node* node) const {
    for (int depth = 0; node != nullptr && depth < 64; ++depth) {
      if (fy_node_get_type(node) == FYNT_SCALAR) return fy_node_get_scalar_token(node);
      if (!IsBlockCollection(node) || !Properties(node).empty()) return nullptr;
      node = FirstEntry(node);
    }
    return nullptr;
  }

  // A block mapping or sequence whose entries start at column `indent`;
  // with `first_inline` the first entry continues the current line (after
  // "- ").
  void BlockCollection(fy_node* node, int indent, bool first_inline) {
    bool first = true;
    void* iter = nullptr;
    if (fy_node_get_type(node) == FYNT_SEQUENCE) {
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        if (!(first && first_inline)) {
          TopComment(LeadingToken(item), indent);
          StartLine(indent);
        }
        first = false;
        out_ += "-";
        Value(item, indent, /*in_sequence=*/true);
      }
      return;
    }
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      if (!(first && first_inline)) {
        TopComment(TokenOf(key), indent);
        StartLine(indent);
      }
      first = false;
      Key(key, indent);
      out_ += ":";
      Value(fy_node_pair_value(pair), indent, /*in_sequence=*/false, TokenOf(key));
    }
  }

  // A key as written before its ':'. It stays on its line, and one that
  // ends in a name (an alias, or an anchor or tag without text) is followed
  // by a blank, since ':' could continue the name.
  std::string ScalarKey(fy_node* key, int indent) {
    std::string text = Inline(key, Context::kFlow, indent);
    if (fy_node_is_alias(key)) return text + " ";
    std::string properties = Properties(key);
    if (text.find('\n') != std::string::npos) {
      text = (properties.empty() ? "" : properties + " ") + DoubleQuoted(ScalarText(key));
    }
    if (!properties.empty() && text == properties) text += ' ';
    return text;
  }

  void Key(fy_node* key, int indent) {
    if (key == nullptr) return;  // a null key: ": value"
    if (fy_node_get_type(key) == FYNT_SCALAR) {
      out_ += ScalarKey(key, indent);
      return;
    }
    // A collection as key, written in flow style after the explicit marker.
    out_ += "? " + Inline(key, Context::kFlow, indent) + "\n";
    StartLine(indent);
  }

  // The value after "key:" or "-". Entries of a nested block collection go
  // four columns in; those of a mapping inside a sequence item line up after
  // "- ".
  void Value(fy_node* value, int indent, bool in_sequence, fy_token* key_token = nullptr) {
    if (value == nullptr) {
      EndLine(key_token, indent);
      return;
    }
    if (!IsBlockCollection(value) || fy_node_is_alias(value)) {
      std::string text = Inline(value, Context::kBlock, indent);
      if (!text.empty()) out_ += " " + text;
      fy_token* token = TokenOf(value);
      EndLine(token != nullptr ? token : key_token, indent);
      return;
    }
    std::string properties = Properties(value);
    if (in_sequence && properties.empty()) {
      out_ += " ";
      BlockCollection(value, indent + 2, /*first_inline=*/true);
      return;
    }
    if (!properties.empty()) out_ += " " + properties;
    EndLine(key_token, indent);
    BlockCollection(value, in_sequence ? indent + 2 : indent + kIndent, /*first_inline=*/false);
  }

  const ScalarReplacements& replacements_;
  const CommentFilter& comment_filter_;
  std::string out_;
  size_t line_start_ = 0;
  std::set<fy_token*> written_top_;
};

}  // namespace

std::string WriteYamlDocument(fy_node* root, const ScalarReplacements& replacements,
                              const CommentFilter& comment_filter) {
  return Writer(replacements, comment_filter).Document(root);
}

}  // namespace kelto
