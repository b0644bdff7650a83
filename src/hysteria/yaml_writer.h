// File: hysteria/yaml_writer.h
//
// Writes a parsed YAML document back as text: block collections indented by
// four spaces, sequences under a key indented like mappings, flow
// collections kept on one line, key order, anchors, aliases, explicit tags
// and scalar styles as parsed, and the comments the parser attached to
// scalars (above a key or item, and at the end of its line). Blank lines and
// comments inside flow collections are not kept.
//
// Scalars listed in `replacements` are written with the new text instead of
// their own, as plain text when that reads back as the same text and
// double-quoted otherwise; their tag is dropped (the new text is a string)
// and their anchor and comments stay.
//
//   ParsedYaml parsed;
//   TRY(parsed.Parse(text, ParsedYaml::Comments::kKeep));
//   std::string out = WriteYamlDocument(parsed.root(), {{node, "<redacted>"}});
//
// Aliases are written as aliases and never followed, so the output grows
// linearly with the input whatever the aliases expand to.
//
// A comment filter, when given, gets the text of every comment written
// (without its "#" markers, its lines separated by line feeds) and returns
// what is written instead.
#pragma once

#include <libfyaml.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelto {

using ScalarReplacements = std::unordered_map<fy_node*, std::string>;
using CommentFilter = std::function<std::string(std::string_view)>;

// The document's text, ending with a line feed; "" for a null root.
std::string WriteYamlDocument(fy_node* root, const ScalarReplacements& replacements,
                              const CommentFilter& comment_filter = nullptr);

}  // namespace kelto
