#include "hysteria/yaml_document.h"

#include <fmt/format.h>

#include "util/strings.h"

// The YAML library leaks small blocks of its own on some texts: one input
// record (about 200 bytes) for a comment that no node owns when it keeps
// comments, which the sanitized export avoids in the common cases (see
// config_sanitizer.cc), and a buffer of about 1 KiB on some odd documents full
// of aliases. Neither can be freed from our side, so the leak checker of the
// sanitizer builds is told to leave blocks allocated inside the library
// alone. The price: a library handle our code forgot to free would not be
// reported either; ParsedYaml, the only owner of such handles, frees all three
// in its destructor.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:fy_input_alloc\nleak:libfyaml.so\n";
}

namespace kelto {

namespace {

bool IsNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The YAML 1.2 forms, used to classify untagged plain scalars.
std::optional<bool> ParseCoreBool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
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

}  // namespace

Status CheckYamlUtf8(std::string_view text) {
  // No UTF-8 sequence contains a line feed, so the lines can be checked one
  // by one and the fault named by its line.
  int line = 1;
  for (std::string_view rest = text; !rest.empty(); ++line) {
    size_t end = rest.find('\n');
    if (!IsValidUtf8(rest.substr(0, end))) {
      return Fail(fmt::format("yaml: line {}: invalid UTF-8", line));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return Ok();
}

ParsedYaml::~ParsedYaml() {
  if (document_ != nullptr) fy_parse_document_destroy(parser_.get(), document_);
}

Status ParsedYaml::Parse(std::string_view text, Comments comments) {
  TRY(CheckYamlUtf8(text));
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  // Messages are collected and reported by us, never printed.
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diag_.reset(fy_diag_create(&diag_cfg));
  if (diag_ == nullptr) return Fail("yaml: cannot set up the parser");
  fy_diag_set_collect_errors(diag_.get(), true);

  fy_parse_cfg cfg{};
  unsigned flags = FYPCF_QUIET | FYPCF_COLLECT_DIAG;
  if (comments == Comments::kKeep) flags |= FYPCF_PARSE_COMMENTS;
  cfg.flags = static_cast<fy_parse_cfg_flags>(flags);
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

fy_node* FirstEntry(fy_node* collection) {
  void* iter = nullptr;
  switch (fy_node_get_type(collection)) {
    case FYNT_SEQUENCE: return fy_node_sequence_iterate(collection, &iter);
    case FYNT_MAPPING: {
      fy_node_pair* pair = fy_node_mapping_iterate(collection, &iter);
      return pair == nullptr ? nullptr : fy_node_pair_key(pair);
    }
    case FYNT_SCALAR: break;
  }
  return nullptr;
}

std::string ParsedYaml::FirstDiagnostic() const {
  void* iter = nullptr;
  while (fy_diag_error* err = fy_diag_errors_iterate(diag_.get(), &iter)) {
    if (err->type != FYET_ERROR || err->msg == nullptr) continue;
    if (err->line > 0) return fmt::format("yaml: line {}: {}", err->line, err->msg);
    return fmt::format("yaml: {}", err->msg);
  }
  return "yaml: invalid document";
}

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


ScalarKind ClassifyScalar(fy_node* node) {
  std::string_view tag = NodeTag(node);
  if (tag == "!") return ScalarKind::kStr;
  if (tag.starts_with(kYamlCoreTagPrefix)) {
    std::string_view name = tag.substr(kYamlCoreTagPrefix.size());
    if (name == "null") return ScalarKind::kNull;
    if (name == "bool") return ScalarKind::kBool;
    if (name == "int") return ScalarKind::kInt;
    if (name == "float") return ScalarKind::kFloat;
    if (name == "str") return ScalarKind::kStr;
  }
  if (!IsPlain(node)) return ScalarKind::kStr;
  return ClassifyPlainText(ScalarText(node));
}

ScalarKind ClassifyPlainText(std::string_view text) {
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

}  // namespace kelto
