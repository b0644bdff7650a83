// The URL redaction on arbitrary bytes. Besides not crashing:
// - text that is no absolute URL comes back exactly as it went in;
// - for an absolute URL, the result (outer white space aside) is again an
//   absolute URL whose user information is the bare marker and whose query
//   has no secret key with any other value, nor an unreadable pair that
//   looks secret;
// - redacting the result once more gives that same trimmed text, so the
//   written form is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hysteria/secret_redaction.h"
#include "util/strings.h"
#include "util/url.h"

namespace {

using kelto::isSecretKey;
using kelto::kRedactedMarker;
using kelto::ParseQuery;
using kelto::ParseUrl;
using kelto::QueryValues;
using kelto::Result;
using kelto::sanitizeURLValue;
using kelto::TrimSpace;
using kelto::Url;

[[noreturn]] void Fault(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "url_redaction_fuzz: %s\n  input:  %.*s\n  output: %.*s\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(output.size()),
               output.data());
  std::abort();
}

bool IsAbsoluteUrl(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return false;
  Result<Url> url = ParseUrl(trimmed);
  return url.has_value() && !url->scheme.empty();
}

// The secrets that the query of `url` still shows, if any.
bool QueryShowsSecret(const Url& url) {
  const QueryValues query = ParseQuery(url.raw_query);
  for (const auto& [key, values] : query) {
    if (isSecretKey(key) && values != std::vector<std::string>{std::string(kRedactedMarker)}) {
      return true;
    }
  }
  std::string_view rest = url.raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!pair.empty() && ParseQuery(pair).empty() && isSecretKey(pair)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = sanitizeURLValue(input);

  if (!IsAbsoluteUrl(input)) {
    if (once != input) Fault("text that is no absolute URL was changed", input, once);
    return 0;
  }

  const std::string trimmed = TrimSpace(once);
  Result<Url> url = ParseUrl(trimmed);
  if (!url.has_value() || url->scheme.empty()) {
    Fault("the redacted URL does not read back as an absolute URL", input, once);
  }
  if (url->user.has_value() &&
      (url->user->username != kRedactedMarker || url->user->password.has_value())) {
    Fault("user information survived", input, once);
  }
  if (QueryShowsSecret(*url)) Fault("a secret query value survived", input, once);

  const std::string twice = sanitizeURLValue(once);
  if (twice != trimmed) Fault("redacting twice gave another text", input, twice);
  return 0;
}
