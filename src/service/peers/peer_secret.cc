/*
 * Builds peer secrets and auth ids from the random-string helper. A generated secret is the
 * prefix, a dot and the random part. An explicit secret is used only when it is non-blank after
 * trimming.
 */
#include "service/peers/peer_secret.h"

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {

Result<std::string> GeneratePeerSecret(std::string_view prefix) {
  std::string random = TRY(RandomString(kGeneratedPeerSecretRandomLength));
  if (prefix.empty()) return random;
  return fmt::format("{}.{}", prefix, random);
}

Result<std::string> resolvePeerSecret(std::string_view prefix,
                                      std::optional<std::string_view> explicit_secret) {
  if (explicit_secret.has_value()) {
    std::string trimmed = TrimSpace(*explicit_secret);
    // A secret that is only white space falls through to generation.
    if (!trimmed.empty()) return trimmed;
  }
  return GeneratePeerSecret(prefix);
}

Result<std::string> NewPeerAuthId() { return RandomString(kPeerAuthIdLength); }

}  // namespace kelto
