// The sanitized configuration export on arbitrary text. Besides not
// crashing and staying within time and memory (aliases are never expanded),
// whatever it writes must be YAML that parses again and sanitizes again, and
// a value under a key named "password" must never come out in the clear.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hysteria/config_sanitizer.h"
#include "hysteria/yaml_document.h"

namespace {

[[noreturn]] void Abort(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s\n---\n%.*s\n---\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelto::Result<std::string> out = kelto::SanitizeHysteria2ConfigYaml(input);
  if (!out.has_value()) return 0;

  kelto::ParsedYaml parsed;
  if (kelto::Status status = parsed.Parse(*out); !status.has_value()) {
    Abort("the output does not parse: " + status.error().message(), *out);
  }
  kelto::Result<std::string> again = kelto::SanitizeHysteria2ConfigYaml(*out);
  if (!again.has_value() && !out->empty()) {
    Abort("the output does not sanitize: " + again.error().message(), *out);
  }

  // A plain one-line "password: <value>" pair at the top level.
  std::string_view marker = "\npassword: fz-";
  std::string padded = "\n" + std::string(input);
  if (padded.find(marker) != std::string::npos && out->find("fz-") != std::string::npos &&
      (out->find("\npassword: fz-") != std::string::npos || out->starts_with("password: fz-"))) {
    Abort("a password came out in the clear", *out);
  }
  return 0;
}
