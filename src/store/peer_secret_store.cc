#include "store/peer_secret_store.h"

#include "store/config_store.h"
#include "util/crypto.h"

namespace kelto {

Result<std::string> GetOrCreatePeerSecretKey() {
  return GetOrCreateConfigSecret(kConfigPeerSecretKey, kPeerSecretKeyLength);
}

Result<std::string> DigestPeerSecret(std::string_view secret) {
  std::string key = TRY(GetOrCreatePeerSecretKey());
  // The key is the setting's text as stored, not decoded.
  return HmacSHA256Hex(secret, key);
}

Result<std::string> SealPeerSecret(std::string_view secret) {
  Bytes key = TRY(GetOrCreatePeerSecretEncryptionKey());
  return EncryptAESGCM(secret, key);
}

}  // namespace kelto
