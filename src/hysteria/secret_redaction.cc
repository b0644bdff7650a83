#include "hysteria/secret_redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "util/strings.h"
#include "util/url.h"

namespace kelto {

namespace {

// Matched as substrings of the lower-cased key, so "X-Auth-Token",
// "clientSecretFile" and "db_password2" are all secret.
constexpr std::array<std::string_view, 18> kSecretKeyFragments = {
    "password",  "passwd",     "passphrase",    "secret",      "token",     "credential",
    "apikey",    "api_key",    "privatekey",    "private_key", "accesskey", "access_key",
    "secretkey", "secret_key", "authorization", "cookie",      "bearer",    "signature",
};

constexpr std::string_view kTrailingPunctuation = ".,;:)]}!?";
// The marker as it reads inside a URL.
constexpr std::string_view kEncodedMarker = "%3Credacted%3E";

bool IsMarker(std::string_view value) {
  return value == kRedactedMarker || EqualsIgnoreCase(value, kEncodedMarker);
}

// True when a non-empty "&"-separated pair of `raw_query` is one that the
// query form skips and its text contains a secret fragment.
bool HasUnreadableSecretPair(std::string_view raw_query) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (!pair.empty() && ParseQuery(pair).empty() && isSecretKey(pair)) return true;
  }
  return false;
}

// The URL with its user information and secret query values replaced.
std::string RedactParsedUrl(Url url) {
  if (url.user.has_value()) {
    url.user = UrlUser{.username = std::string(kRedactedMarker), .password = std::nullopt};
  }

  QueryValues query = ParseQuery(url.raw_query);
  bool replaced = false;
  for (auto& [key, values] : query) {
    if (!isSecretKey(key)) continue;
    values.assign(1, std::string(kRedactedMarker));
    replaced = true;
  }
  // The query form skips pairs it cannot read ("token=x;y=1", a bad
  // escape). Left in an untouched query such a pair would show its secret,
  // so one that looks secret makes the query re-encoded without it.
  if (!replaced) replaced = HasUnreadableSecretPair(url.raw_query);
  // An untouched query keeps its own order and escaping.
  if (replaced) url.raw_query = EncodeQuery(query);

  return url.String();
}

// The length of the "scheme://" that `text` starts with; 0 when it starts
// with none.
size_t SchemeAndSlashesLength(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (letter(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  return text.substr(i).starts_with("://") ? i + 3 : 0;
}

// A query key that names a secret as written or once decoded
// ("acc%65ss_token").
bool IsSecretQueryKey(std::string_view raw_key) {
  if (isSecretKey(raw_key)) return true;
  Result<std::string> decoded = UrlUnescape(raw_key, UrlPart::kQueryComponent);
  return decoded.has_value() && isSecretKey(*decoded);
}

// The masking of a URL that does not parse, done on its text; `authority`
// is where the text after "://" starts. Nothing here relies on the URL
// being well formed: the user information is whatever comes before the
// last "@", the query whatever follows the first "?" after that.
std::string RedactUrlText(std::string_view url, size_t authority) {
  std::string out;
  out.reserve(url.size() + kEncodedMarker.size());
  size_t copied = 0;  // url[0, copied) is in `out`
  size_t after_user = authority;
  if (size_t at = url.rfind('@'); at != std::string_view::npos && at >= authority) {
    after_user = at;
    if (at > authority) {
      out.append(url.substr(0, authority));
      out.append(kEncodedMarker);
      copied = at;
    }
  }
  const size_t question = url.find('?', after_user);
  if (question == std::string_view::npos) {
    out.append(url.substr(copied));
    return out;
  }
  const size_t end = std::min(url.find('#', question), url.size());
  out.append(url.substr(copied, question + 1 - copied));
  for (size_t pos = question + 1;;) {
    size_t next = url.find_first_of("&;", pos);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view pair = url.substr(pos, next - pos);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size() &&
        IsSecretQueryKey(pair.substr(0, equals))) {
      out.append(pair.substr(0, equals + 1));
      out.append(kEncodedMarker);
    } else {
      out.append(pair);
    }
    if (next == end) break;
    out.push_back(url[next]);
    pos = next + 1;
  }
  out.append(url.substr(end));
  return out;
}

// Both patterns work on bytes (Latin-1 mode): text that is not UTF-8 is
// matched byte by byte instead of stopping the match at the first bad byte.
RE2::Options ByteOptions(bool case_sensitive) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  return options;
}

// The optional group is user information that holds blanks
// ("bob:pa ss@"): a ":" before the first blank, then anything but a line
// break, quote, "/", "?" or "#", up to the last "@". The rest of the URL
// stops at white space and quotes; a backslash belongs to it only before
// another URL character, so the \" that closes a string inside a JSON
// string stays outside.
const RE2& UrlPattern() {
  static const RE2 pattern(
      R"([A-Za-z][A-Za-z0-9+.\-]*://(?:[^\s/?#@"'<>`]*:[^/?#"'<>`\r\n]*@)?)"
      R"((?:[^\s"'<>`\\]|\\+[^\s"'<>`\\])+)",
      ByteOptions(true));
  return pattern;
}

// The name pattern: every secret fragment, so that a name is masked
// exactly when isSecretKey holds for it.
std::string SecretNamePattern() {
  std::string fragments;
  for (std::string_view fragment : kSecretKeyFragments) {
    if (!fragments.empty()) fragments += '|';
    fragments += RE2::QuoteMeta(fragment);
  }
  return R"([A-Za-z0-9_\-]*(?:)" + fragments + R"()[A-Za-z0-9_\-]*)";
}

// Groups of the assignment pattern.
enum AssignmentGroup {
  kName = 1,
  kNameQuote,  // the closing quote of a quoted name
  kSeparator,
  kScheme,    // "Bearer " and the like: masked with the value, which would
              // otherwise stay in the clear after it
  kUnquoted,  // an unquoted value, or the marker
  kEscapedOpen,
  kEscapedText,
  kEscapedClose,
  kDoubleOpen,
  kDoubleText,
  kDoubleClose,
  kSingleOpen,
  kSingleText,
  kSingleClose,
  kAssignmentGroups = kSingleClose,
};

// The value is one of:
// - unquoted: bytes other than white space, "&,;", quotes, "<>" and
//   backticks; a run of backslashes belongs to it only before another such
//   byte, so that the \" closing a JSON string is left outside. The marker
//   itself is a value too, so that text masked once ("Authorization: Bearer
//   <redacted>") stays as it is;
// - \"...\": a string of JSON text that is itself inside a JSON string (a
//   JSON line's message). Read once unescaped, \\ is a backslash and \" a
//   quote of the inner text, so an inner escape is \\ followed by \\, \"
//   or any other character; the value ends at the first \" that is not
//   one;
// - "..." and '...': backslash escapes inside.
// Blanks never include line breaks, and no value runs over one.
const RE2& AssignmentPattern() {
  static const RE2 pattern(
      "(" + SecretNamePattern() + ")" +
          R"((\\?["'])?[ \t]*([:=])[ \t]*((?:bearer|basic|digest)[ \t]+)?)"
          R"((?:(<redacted>|(?:[^\s&,;"'<>`\\]|\\+[^\s&,;"'<>`\\])+))"
          R"(|(\\")((?:\\\\(?:\\\\|\\"|\\[^\\"\r\n]|[^\\"\r\n])|\\[^\\"\r\n]|[^\\"\r\n])*)(\\")?)"
          R"(|(")((?:\\[^\r\n]|[^\\"\r\n])*)(")?)"
          R"(|(')((?:\\[^\r\n]|[^\\'\r\n])*)(')?))",
      ByteOptions(false));
  return pattern;
}

// Replaces every match of `pattern` in `text` (non-overlapping, leftmost
// first) by what `replace` makes of the match and its groups; a group that
// took no part in the match has a null data(). Each search starts where the
// previous match ended, so the text is scanned once.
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

void ReplaceUrl(const std::string_view* match, std::string& out) {
  const TrailingPunctuation split = splitTrailingPunctuation(match[0]);
  out += sanitizeURLValue(split.rest);
  out.append(split.tail);
}

void ReplaceAssignment(const std::string_view* match, std::string& out) {
  const std::string_view whole = match[0];
  const bool colon = match[kSeparator] == ":";
  out.append(match[kName]);
  out.append(match[kNameQuote]);
  for (int open : {kEscapedOpen, kDoubleOpen, kSingleOpen}) {
    if (match[open].data() == nullptr) continue;
    const std::string_view text = match[open + 1];
    if (text.empty() || IsMarker(text)) {
      out.append(whole.substr(match[kName].size() + match[kNameQuote].size()));
      return;
    }
    out.append(colon ? ": " : "=");
    out.append(match[open]);
    out.append(kRedactedMarker);
    out.append(match[open + 2]);
    return;
  }
  const TrailingPunctuation value = splitTrailingPunctuation(match[kUnquoted]);
  if (IsMarker(value.rest)) {
    out.append(whole.substr(match[kName].size() + match[kNameQuote].size()));
    return;
  }
  // "secret:a=b" reads as an assignment with "=" as well.
  const bool colon_only = colon && whole.find('=') == std::string_view::npos;
  out.append(colon_only ? ": " : "=");
  out.append(kRedactedMarker);
  out.append(value.tail);
}

}  // namespace

bool isSecretKey(std::string_view key) {
  const std::string lower = ToLowerAscii(key);
  return std::any_of(kSecretKeyFragments.begin(), kSecretKeyFragments.end(),
                     [&](std::string_view fragment) {
                       return lower.find(fragment) != std::string::npos;
                     });
}

std::string sanitizeURLValue(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::string(text);
  Result<Url> parsed = ParseUrl(trimmed);
  if (parsed.has_value()) {
    if (parsed->scheme.empty()) return std::string(text);
    return RedactParsedUrl(std::move(*parsed));
  }

  const size_t authority = SchemeAndSlashesLength(trimmed);
  if (authority == 0) return std::string(text);
  std::string masked = RedactUrlText(trimmed, authority);
  if (masked == trimmed) return std::string(text);
  // What made the URL unreadable may have been in the part now masked; read
  // as a URL, it is written in the standard form, which stays as it is when
  // masked again.
  Result<Url> again = ParseUrl(masked);
  if (again.has_value() && !again->scheme.empty()) return RedactParsedUrl(std::move(*again));
  return masked;
}

TrailingPunctuation splitTrailingPunctuation(std::string_view text) {
  size_t keep = text.size();
  while (keep > 0 && kTrailingPunctuation.find(text[keep - 1]) != std::string_view::npos) --keep;
  return TrailingPunctuation{.rest = text.substr(0, keep), .tail = text.substr(keep)};
}

std::string redactSecretsInText(std::string_view text) {
  if (text.empty()) return std::string(text);
  const std::string urls_masked = ReplaceAll<0>(text, UrlPattern(), ReplaceUrl);
  return ReplaceAll<kAssignmentGroups>(urls_masked, AssignmentPattern(), ReplaceAssignment);
}

}  // namespace kelto
