/*
 * Checks the two admission rules, peerAccessDenied and peerSessionNeedsReconcile, against the
 * fixed time kAccessNow. Each table starts every case from a fresh AllowedPeer and changes only
 * what that case names, so a failing row points to a single field. The access table covers every
 * stored field the rule reads, the boundaries of each, and what happens when a field is absent.
 * The session table then shows how the device limit and a denied access combine.
 */
#include "service/peers/peer_access.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// A fixed clock in milliseconds, so expiry and ban cases can sit exactly on it or one millisecond
// to either side.
constexpr int64_t kAccessNow = 1'700'000'000'000;

// Allowed at kAccessNow: enabled, 1,000-byte quota with 100 used, no expiry, no ban.
Peer AllowedPeer() {
  Peer peer;
  peer.Disabled = 0;
  peer.QuotaBytes = 1000;
  peer.DownloadBytes = 60;
  peer.UploadBytes = 40;
  peer.ExpiresAt = 0;
  peer.BannedUntil = 0;
  // Only the session rule reads MaxDevices; the access table shows that clearing it leaves access
  // allowed.
  peer.MaxDevices = 2;
  return peer;
}

TEST(PeerAccess, AccessRule) {
  struct Case {
    const char* name;
    void (*change)(Peer&);
    bool denied;
  };
  // Every field the access rule reads denies access when it is absent. A negative quota means
  // unlimited, and quota 0 allows nothing. Otherwise download plus upload at or above the quota
  // denies: with 60 + 40 = 100 used, quota 100 denies and quota 101 allows. INT64_MAX + 1 used
  // against an INT64_MAX quota must still deny, so the sum may not wrap. Expiry at or before now
  // denies, and a negative expiry never does. A ban denies only while BannedUntil is later than
  // now.
  const Case kCases[] = {
      {"allowed", [](Peer&) {}, false},
      {"disabled absent", [](Peer& p) { p.Disabled.reset(); }, true},
      {"quota absent", [](Peer& p) { p.QuotaBytes.reset(); }, true},
      {"download absent", [](Peer& p) { p.DownloadBytes.reset(); }, true},
      {"upload absent", [](Peer& p) { p.UploadBytes.reset(); }, true},
      {"expiry absent", [](Peer& p) { p.ExpiresAt.reset(); }, true},
      {"ban absent", [](Peer& p) { p.BannedUntil.reset(); }, true},
      {"device limit absent plays no part", [](Peer& p) { p.MaxDevices.reset(); }, false},
      {"disabled", [](Peer& p) { p.Disabled = 1; }, true},
      {"disabled other than 1 is enabled", [](Peer& p) { p.Disabled = 2; }, false},
      {"quota 0", [](Peer& p) { p.QuotaBytes = 0; p.DownloadBytes = 0; p.UploadBytes = 0; }, true},
      {"quota -1 unlimited", [](Peer& p) { p.QuotaBytes = -1; p.DownloadBytes = INT64_MAX; }, false},
      {"any negative quota unlimited", [](Peer& p) { p.QuotaBytes = -7; p.UploadBytes = 1 << 30; }, false},
      {"used equals quota", [](Peer& p) { p.QuotaBytes = 100; }, true},
      {"one byte below quota", [](Peer& p) { p.QuotaBytes = 101; }, false},
      {"counters past int64 still reach the quota",
       [](Peer& p) { p.QuotaBytes = INT64_MAX; p.DownloadBytes = INT64_MAX; p.UploadBytes = 1; }, true},
      {"expiry equals now", [](Peer& p) { p.ExpiresAt = kAccessNow; }, true},
      {"expiry passed", [](Peer& p) { p.ExpiresAt = kAccessNow - 1; }, true},
      {"expiry ahead", [](Peer& p) { p.ExpiresAt = kAccessNow + 1; }, false},
      {"negative expiry never expires", [](Peer& p) { p.ExpiresAt = -5; }, false},
      {"ban ends exactly now", [](Peer& p) { p.BannedUntil = kAccessNow; }, false},
      {"ban ends a millisecond later", [](Peer& p) { p.BannedUntil = kAccessNow + 1; }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new peer, so a change made by one row never carries into the next.
    Peer peer = AllowedPeer();
    c.change(peer);
    EXPECT_EQ(peerAccessDenied(kAccessNow, peer), c.denied);
  }
}

TEST(PeerAccess, LiveSessionRule) {
  struct Case {
    const char* name;
    int64_t online;
    std::optional<int64_t> max_devices;
    bool banned;
    bool reconcile;
  };
  // Reconciling is needed when more devices are online than the limit allows. It is also needed
  // for any limit of 0 or below, or an absent limit, even with nothing online, and whenever the
  // access rule denies the peer. Online equal to the limit keeps the sessions.
  const Case kCases[] = {
      {"at the limit", 2, 2, false, false},
      {"over the limit", 3, 2, false, true},
      {"nothing online", 0, 2, false, false},
      {"limit 0 whatever is online", 0, 0, false, true},
      {"negative limit", 1, -1, false, true},
      {"limit absent", 1, std::nullopt, false, true},
      {"access denied under the limit", 1, 2, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer = AllowedPeer();
    peer.MaxDevices = c.max_devices;
    // A ban one minute ahead makes access denied while the peer is still under its device limit.
    if (c.banned) peer.BannedUntil = kAccessNow + 60'000;
    EXPECT_EQ(peerSessionNeedsReconcile(c.online, kAccessNow, peer), c.reconcile);
  }
}

}  // namespace
}  // namespace kelto
