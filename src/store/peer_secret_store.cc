#include "store/peer_secret_store.h"

#include <fmt/format.h>

#include "store/config_store.h"
#include "store/settings_cache.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto {

Result<std::string> GetPeerSecretKey() {
  return CachedConfigSecret(kConfigPeerSecretKey, kPeerSecretKeyLength);
}

Result<std::string> PeerSecretDigest(std::string_view secret) {
  std::string key = TRY(GetPeerSecretKey());
  // The key is the setting's text as stored, not decoded.
  return HmacSHA256Hex(secret, key);
}

Result<std::string> EncryptPeerSecret(std::string_view secret) {
  Bytes key = TRY(GetOrCreatePeerSecretEncryptionKey());
  return EncryptAESGCM(secret, key);
}

Result<std::string> DecryptPeerSecret(std::string_view sealed) {
  if (!sealed.starts_with(kSealedPeerSecretPrefix)) {
    // Never fall back to treating the text as a plain secret.
    return Error(fmt::format(
        "секрет пира хранится в неизвестном формате: ожидался префикс {}. KELTO хранит секреты "
        "пиров только зашифрованными",
        Quote(kSealedPeerSecretPrefix)));
  }
  Bytes key = TRY(GetOrCreatePeerSecretEncryptionKey());
  return DecryptAESGCM(sealed, key);
}

}  // namespace kelto
