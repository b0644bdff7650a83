// File: api/peer_handlers.h
//
// The administrator's peer API: list, create, read, change, delete, reset
// traffic, kick and lift a kick, the client share link, export and import.
// Each handler resolves the path id first (before any body), binds and
// validates its request object, calls the peer service and answers in the
// envelope; export answers the file itself.
//
// Thread-safe: handlers keep no state.
#pragma once

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "http/router.h"
#include "service/peers/peer_service.h"

namespace kelto::api {

// The largest import file, in bytes, and what the route reads around it for
// the multipart framing.
inline constexpr size_t kPeerImportMaxFileBytes = 2 * 1024 * 1024;
inline constexpr size_t kPeerImportBodyLimit = kPeerImportMaxFileBytes + 64 * 1024;

nlohmann::ordered_json PeerVoJson(const service::PeerVo& peer);

void PagePeer(http::Context& c);
void SavePeer(http::Context& c);
void GetPeer(http::Context& c);
// Query range 24h (default), 7d or 30d. Answers {"range", "unit" ("hour" or
// "day"), "timeZone", "buckets": [{"start" (Unix ms), "download", "upload"}]
// oldest first, "download", "upload" (the range's totals)}; an unknown peer
// fails as GET /api/peers/:id does.
void GetPeerUsage(http::Context& c);
void UpdatePeer(http::Context& c);
void DeletePeer(http::Context& c);
void ResetTraffic(http::Context& c);
void ReleaseKickPeer(http::Context& c);
void KickPeer(http::Context& c);
void PeerClientConfig(http::Context& c);
void ExportPeer(http::Context& c);
void ImportPeer(http::Context& c);

// Registers the /peers routes and /peer-import, /peer-export on the
// protected group.
void initPeerRouter(const http::RouteGroup& protected_api);

}  // namespace kelto::api
