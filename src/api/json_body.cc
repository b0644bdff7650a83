#include "api/json_body.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace kelto::api {

std::optional<uint16_t> parseJSONHex4(std::string_view digits) {
  if (digits.size() != 4) return std::nullopt;
  uint16_t unit = 0;
  for (char c : digits) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit shifts in four bits, so "00e9" goes 0x0, 0x0, 0xE, 0xE9; four digits fill exactly
    // 16 bits.
    unit = static_cast<uint16_t>((unit << 4) | nibble);
  }
  return unit;
}

namespace {

bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// True when `body` holds, at `pos`, a \uXXXX escape of a low surrogate.
bool IsLowSurrogateEscapeAt(std::string_view body, size_t pos) {
  if (pos + 6 > body.size() || body[pos] != '\\' || body[pos + 1] != 'u') return false;
  std::optional<uint16_t> unit = parseJSONHex4(body.substr(pos + 2, 4));
  return unit && IsLowSurrogate(*unit);
}

}  // namespace

Status validateStrictJSONEncoding(std::string_view body) {
  if (!IsValidUtf8(body)) return kelto::Fail(kJSONInvalidUtf8);
  bool in_string = false;
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '"') {
      // Only unescaped quotes reach here, since an escaped one is skipped with its backslash
      // below, so the flag flips only at real string edges.
      in_string = !in_string;
      ++i;
      continue;
    }
    // Bytes outside strings, backslashes included, are left for the parser to judge.
    if (c != '\\' || !in_string) {
      ++i;
      continue;
    }
    // A backslash as the very last byte has nothing to escape.
    if (i + 1 >= body.size()) return kelto::Fail(kJSONUnfinishedEscape);
    if (body[i + 1] != 'u') {
      // Covers \" as well: the quote is skipped and does not end the string.
      i += 2;
      continue;
    }
    // Fewer than six bytes left from the backslash counts as a bad escape, the same as non-hex
    // digits.
    std::optional<uint16_t> unit =
        i + 6 <= body.size() ? parseJSONHex4(body.substr(i + 2, 4)) : std::nullopt;
    if (!unit) return kelto::Fail(kJSONBadUnicodeEscape);
    if (IsHighSurrogate(*unit)) {
      if (!IsLowSurrogateEscapeAt(body, i + 6)) return kelto::Fail(kJSONUnpairedHighSurrogate);
      i += 12;
      continue;
    }
    // A paired low surrogate was already skipped with its high one, so any low unit reached here
    // is unpaired.
    if (IsLowSurrogate(*unit)) return kelto::Fail(kJSONUnpairedLowSurrogate);
    i += 6;
  }
  return Ok();
}

namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParserMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // Text that does not start with a bracketed tag is passed through unchanged.
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Result<nlohmann::json> ReadStrictJSON(const std::string* body) {
  if (body == nullptr) return kJSONBodyMissing;
  // The server hands over the body already read (and capped); only the size
  // check remains of the bounded read.
  if (body->size() > kMaxJSONBodyBytes) return kJSONBodyTooLarge;
  if (Status encoding = validateStrictJSONEncoding(*body); !encoding) {
    return kelto::Fail(std::move(encoding).error());
  }
  try {
    // nlohmann reports malformed text, an empty body and trailing non-space bytes by throwing, and
    // the catch turns that into an error.
    return nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return kelto::Fail(ParserMessage(e));
  }
}

namespace internal {

std::string ElementPath(std::string_view path, size_t index) {
  return fmt::format("{}[{}]", path, index);
}

std::string MemberPath(std::string_view path, std::string_view name) {
  // Top-level members carry no leading dot: "" plus "tls" gives "tls", then "tls" plus "cert"
  // gives "tls.cert".
  if (path.empty()) return std::string(name);
  return fmt::format("{}.{}", path, name);
}

Error JSONTypeMismatch(const nlohmann::json& value, std::string_view path,
                       std::string_view type_name) {
  std::string found = value.type_name();
  // Numbers are named with their text, so 1.5 reads as "number 1.5" rather than a bare type name.
  if (value.is_number()) found = "number " + value.dump();
  // An empty path means the top-level value itself was of the wrong type.
  if (path.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into a request object", found));
  }
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", found, Quote(path),
                  type_name));
}

Status DecodeJSONValue(const nlohmann::json& value, std::string& out, std::string_view path) {
  if (!value.is_string()) return kelto::Fail(JSONTypeMismatch(value, path, "string"));
  out = value.get_ref<const std::string&>();
  return Ok();
}

Status DecodeJSONValue(const nlohmann::json& value, int64_t& out, std::string_view path) {
  // nlohmann stores non-negative integers as unsigned, so 9223372036854775808 lands here and is
  // refused as too large for int64.
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) {
      return kelto::Fail(JSONTypeMismatch(value, path, "int64"));
    }
    out = static_cast<int64_t>(number);
    return Ok();
  }
  // A float is refused even when it holds a whole number (1.0, 1e2).
  if (!value.is_number_integer()) return kelto::Fail(JSONTypeMismatch(value, path, "int64"));
  out = value.get<int64_t>();
  return Ok();
}

Status DecodeJSONValue(const nlohmann::json& value, bool& out, std::string_view path) {
  if (!value.is_boolean()) return kelto::Fail(JSONTypeMismatch(value, path, "bool"));
  out = value.get<bool>();
  return Ok();
}

}  // namespace internal

}  // namespace kelto::api
