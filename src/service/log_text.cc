#include "service/log_text.h"

#include <re2/re2.h>

#include <string>

#include "hysteria/secret_redaction.h"

namespace kelto::service {
namespace {

constexpr std::string_view kTrailingPunctuation = ".,;:)]}!?";
constexpr std::string_view kEncodedMarker = "%3Credacted%3E";

// Both patterns work on bytes (Latin-1 mode): text that is not UTF-8 is
// matched byte by byte instead of stopping the match at the first bad byte.
RE2::Options ByteOptions(bool case_sensitive) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  return options;
}

const RE2& UrlPattern() {
  static const RE2 pattern(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>`]+)", ByteOptions(true));
  return pattern;
}

// Groups: 1 the name, 2 an authorization scheme before the credential
// ("Bearer ", "Basic "), 3 the value. The scheme is taken into the masked
// part: masking only the scheme word would leave the credential after it in
// the clear. The marker itself is a value too, so that text masked once
// ("Authorization: Bearer <redacted>") stays as it is.
const RE2& AssignmentPattern() {
  static const RE2 pattern(
      R"(([A-Za-z0-9_\-]*(?:access_token|token|secret|password|passwd|passphrase|credential|api_?key|authorization|signature)[A-Za-z0-9_\-]*)\s*[:=]\s*((?:bearer|basic|digest)\s+)?(<redacted>|[^\s&,;"'<>`]+))",
      ByteOptions(false));
  return pattern;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Replaces every match of `pattern` in `text` (non-overlapping, leftmost
// first) by what `replace` makes of the match and its groups. Each search
// starts where the previous match ended, so the text is scanned once.
template <int kGroups, typename Replace>
std::string ReplaceAll(std::string_view text, const RE2& pattern, Replace&& replace) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece groups[kGroups + 1];
  size_t pos = 0;
  while (pos <= text.size() &&
         pattern.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                       RE2::UNANCHORED, groups, kGroups + 1)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    std::string_view parts[kGroups + 1];
    for (int i = 0; i <= kGroups; ++i) parts[i] = std::string_view(groups[i].data(), groups[i].size());
    replace(parts, out);
    if (end == start) {
      // Not reachable with our patterns (both need at least one byte), but an
      // empty match must still move the search on.
      if (start < text.size()) out.push_back(text[start]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

TrailingPunctuation splitTrailingPunctuation(std::string_view text) {
  size_t keep = text.size();
  while (keep > 0 && kTrailingPunctuation.find(text[keep - 1]) != std::string_view::npos) --keep;
  return TrailingPunctuation{.rest = text.substr(0, keep), .tail = text.substr(keep)};
}

std::string SanitizeLogText(std::string_view text) {
  if (text.empty()) return std::string(text);

  const std::string urls_masked =
      ReplaceAll<0>(text, UrlPattern(), [](const std::string_view* match, std::string& out) {
        const TrailingPunctuation split = splitTrailingPunctuation(match[0]);
        out += sanitizeURLValue(split.rest);
        out.append(split.tail);
      });

  return ReplaceAll<3>(
      urls_masked, AssignmentPattern(), [](const std::string_view* match, std::string& out) {
        const std::string_view whole = match[0];
        const std::string_view name = match[1];
        const TrailingPunctuation value = splitTrailingPunctuation(match[3]);
        if (value.rest == kRedactedMarker || EqualsIgnoringAsciiCase(value.rest, kEncodedMarker)) {
          out.append(whole);
          return;
        }
        const bool colon_only = whole.find(':') != std::string_view::npos &&
                                whole.find('=') == std::string_view::npos;
        out.append(name);
        out.append(colon_only ? ": " : "=");
        out.append(kRedactedMarker);
        out.append(value.tail);
      });
}

}  // namespace kelto::service
