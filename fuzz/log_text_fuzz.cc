// The log masking on arbitrary bytes. Besides not crashing or blowing up on
// long inputs (the patterns run in linear time), the same bytes must always
// mask the same way, and text with neither ':' nor '=' holds nothing to mask
// (no URL, no assignment) and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/log_text.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "log_text_fuzz: %s: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = kelto::service::SanitizeLogText(text);
  if (kelto::service::SanitizeLogText(text) != masked) Fault("masked two ways", text);
  if (text.find_first_of(":=") == std::string_view::npos && masked != text) {
    Fault("changed text that has nothing to mask", text);
  }

  const kelto::service::TrailingPunctuation split = kelto::service::splitTrailingPunctuation(text);
  if (split.rest.size() + split.tail.size() != text.size() ||
      std::string(split.rest) + std::string(split.tail) != text) {
    Fault("split does not add up to the text", text);
  }
  if (!split.rest.empty() &&
      std::string_view(".,;:)]}!?").find(split.rest.back()) != std::string_view::npos) {
    Fault("punctuation left at the end of the rest", text);
  }
  return 0;
}
