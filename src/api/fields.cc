/*
 * Normalises bound text fields before validation. An absent value stays absent under every
 * normalisation.
 */
#include "api/fields.h"

#include <utility>

#include "util/strings.h"

namespace kelto::api {

void blankToNil(std::optional<std::string>& value) {
  if (!value) return;
  // For example, " ab " becomes "ab", and "  " trims to empty and becomes absent.
  std::string trimmed = TrimSpace(*value);
  if (trimmed.empty()) {
    value.reset();
  } else {
    *value = std::move(trimmed);
  }
}

void NormalizeText(std::optional<std::string>& value, Normalization normalization) {
  if (!value) return;
  switch (normalization) {
    case Normalization::kNone:
    // Zero-to-nil applies only to integers and is done in NormalizeObject, so text is left
    // unchanged here.
    case Normalization::kZeroToNil:
      break;
    case Normalization::kTrim:
      *value = TrimSpace(*value);
      break;
    case Normalization::kBlankToNil:
      blankToNil(value);
      break;
    // There is no trimming here, so a value of " " stays present.
    case Normalization::kEmptyToNil:
      if (value->empty()) value.reset();
      break;
  }
}

}  // namespace kelto::api
