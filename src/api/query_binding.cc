/*
 * Reads one URL query value into an int64, a bool or a string for BindQuery, failing with a
 * message that quotes both the parameter's name and its text; the error for a list of objects is
 * built here too.
 */
#include "api/query_binding.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace kelto::api::internal {

Status ParseQueryValue(std::string_view name, const std::string& text, int64_t& out) {
  // An empty value such as ?limit= counts as present and reads as 0, not as absent.
  if (text.empty()) {
    out = 0;
    return Ok();
  }
  std::optional<int64_t> value = ParseInt64(text);
  if (!value) {
    return kelto::Fail(fmt::format("query parameter {}: {} is not a base-10 64-bit integer",
                            Quote(name), Quote(text)));
  }
  out = *value;
  return Ok();
}

Status ParseQueryValue(std::string_view name, const std::string& text, bool& out) {
  // Empty text falls into this branch, so ?flag= reads as false; any spelling outside these two
  // lists, such as yes, is refused.
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" ||
      text == "FALSE" || text == "False") {
    out = false;
    return Ok();
  }
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    out = true;
    return Ok();
  }
  return kelto::Fail(fmt::format("query parameter {}: {} is not a boolean", Quote(name), Quote(text)));
}

Status ParseQueryValue(std::string_view, const std::string& text, std::string& out) {
  out = text;
  return Ok();
}

Error QueryCannotHoldObjects(std::string_view name) {
  return Error(fmt::format("query parameter {}: a list of objects cannot be read from a query",
                           Quote(name)));
}

}  // namespace kelto::api::internal
