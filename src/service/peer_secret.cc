/*
 * Makes, digests, seals and opens peer secrets and makes auth ids. Digest and sealing forward to
 * the settings-backed stores; this code adds the explicit-or-generated choice and the
 * sealed-format check.
 */
#include "service/peer_secret.h"

#include <fmt/format.h>

#include "store/config_store.h"
#include "store/peer_secret_store.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {

Result<std::string> GeneratePeerSecret(std::string_view prefix) {
  std::string random = TRY(RandomString(kGeneratedPeerSecretRandomLength));
  // An empty prefix yields the random part alone, with no leading dot.
  if (prefix.empty()) return random;
  return fmt::format("{}.{}", prefix, random);
}

Result<std::string> resolvePeerSecret(std::string_view prefix,
                                      std::optional<std::string_view> explicit_secret) {
  if (explicit_secret.has_value()) {
    // A blank explicit secret such as "   " falls through to generation rather than failing.
    std::string trimmed = TrimSpace(*explicit_secret);
    if (!trimmed.empty()) return trimmed;
  }
  return GeneratePeerSecret(prefix);
}

Result<std::string> GetPeerSecretKey() { return GetOrCreatePeerSecretKey(); }

Result<std::string> PeerSecretDigest(std::string_view secret) { return DigestPeerSecret(secret); }

Result<std::string> EncryptPeerSecret(std::string_view secret) { return SealPeerSecret(secret); }

Result<std::string> DecryptPeerSecret(std::string_view sealed) {
  // The prefix is checked before the key is fetched, so a malformed value never reads or creates
  // the encryption key.
  if (!sealed.starts_with(kSealedPeerSecretPrefix)) {
    // Never fall back to treating the text as a plain secret.
    return Error(fmt::format(
        "секрет пира хранится в неизвестном формате: ожидался префикс {}. KELTO хранит секреты "
        "пиров только зашифрованными",
        Quote(kSealedPeerSecretPrefix)));
  }
  Bytes key = TRY(GetOrCreatePeerSecretEncryptionKey());
  // The whole sealed text, "v1:" included, is handed to DecryptAESGCM.
  return DecryptAESGCM(sealed, key);
}

Result<std::string> NewPeerAuthId() { return RandomString(kPeerAuthIdLength); }

}  // namespace kelto
