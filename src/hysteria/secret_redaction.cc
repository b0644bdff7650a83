#include "hysteria/secret_redaction.h"

// PLACEHOLDER while the URL parser is written; replaced before this change
// lands.

namespace kelto {

bool isSecretKey(std::string_view) { return false; }

std::string sanitizeURLValue(std::string_view text) { return std::string(text); }

}  // namespace kelto
