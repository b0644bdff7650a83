// File: tests/support/allowed_peer.h
//
// A peer record that the access rule lets in: no quota, no expiry, not
// disabled or banned, with auth id "auth-<secret>" and the digest of
// `secret`. Tests change what they need before saving it.
#pragma once

#include <cstdint>
#include <string>

#include "model/entities.h"
#include "service/peers/peer_secret.h"

namespace kelto::testing {

inline Peer AllowedPeer(const std::string& secret, int64_t max_devices) {
  Peer peer;
  peer.Name = secret;
  peer.AuthId = "auth-" + secret;
  peer.SecretDigest = PeerSecretDigest(secret).value();
  peer.SecretEncrypted = "";
  peer.QuotaBytes = -1;
  peer.DownloadBytes = 0;
  peer.UploadBytes = 0;
  peer.ExpiresAt = 0;
  peer.MaxDevices = max_devices;
  peer.Disabled = 0;
  peer.BannedUntil = 0;
  peer.LastConnectionAt = 0;
  return peer;
}

}  // namespace kelto::testing
