/*
 * Parses the path id for handlers and answers a bad one itself.
 */
#include "api/validate_field.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace kelto::api {

Result<int64_t> resolveID(http::Context& c) {
  std::string text = TrimSpace(c.Param("id"));
  std::optional<int64_t> id = ParseInt64(text);
  // Zero and negatives fail like text: " 0 " trims to 0 and is refused, while " 12 " gives 12.
  if (id && *id > 0) return *id;
  FailValidation(
      c, std::string(kBadPathIDMessage),
      {FieldError{
          .code = "body_invalid",
          .field = "id",
          .message = fmt::format("ожидался положительный числовой идентификатор, получено {}",
                                 Quote(text)),
          .params = {}}});
  return kBodyInvalid;
}

}  // namespace kelto::api
