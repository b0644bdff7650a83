// File: model/peer_export.h
//
// One record of a peer export file, the JSON array that export writes and
// import reads (api/peer_export_file.h has the format).
//
// Every key of a record is optional on import, and an absent key (or a JSON
// null) reads exactly as its zero value: 0 for the numbers, "" for the texts.
// Nothing in the import tells "absent" from "0" or "": an absent
// `downloadBytes` sets the counter to 0, an absent or blank `secret` means
// "keep the stored one, or generate one for a new peer", an absent `authId`
// means "match by name", an absent `maxDevices` is 0 and so becomes the
// default limit. Plain values therefore hold the whole meaning.
//
// Plain value: safe to copy and to read from many threads.
#pragma once

#include <cstdint>
#include <string>

namespace kelto {

struct PeerExport {
  int64_t id = 0;                // the exporting installation's id; ignored on import
  std::string authId;            // trimmed on import; empty: match by name only
  std::string name;              // trimmed on import; required
  std::string remark;            // taken as written
  std::string secret;            // in the clear; only in an export with secrets
  int64_t quotaBytes = 0;        // -1 = unlimited
  int64_t downloadBytes = 0;
  int64_t uploadBytes = 0;
  int64_t expiresAt = 0;         // ms since the epoch; 0 = never
  int64_t maxDevices = 0;        // 0 or less: the default limit on import
  int64_t disabled = 0;          // 0 or 1
  int64_t bannedUntil = 0;       // ms since the epoch; 0 = not banned
  int64_t lastConnectionAt = 0;  // ms since the epoch; 0 = never

  friend bool operator==(const PeerExport&, const PeerExport&) = default;
};

}  // namespace kelto
