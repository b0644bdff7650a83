/*
 * Forwards to the shared redaction, so logs and exported configuration are masked alike.
 */
#include "service/logs/log_text.h"

namespace kelto::service {

std::string SanitizeLogText(std::string_view text) { return redactSecretsInText(text); }

}  // namespace kelto::service
