// File: service/peers/peer_import_check.h
//
// The checks an import file must pass before anything is read from or
// written to the database. The first failing check ends the import; its
// message names the record by its 1-based number in the file.
//
//   TRY(ValidatePeerImportBatch(records));
//
// Thread-safe: a pure function.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "model/peer_export.h"
#include "util/error.h"

namespace kelto {

// Records one import file may hold.
inline constexpr size_t kMaxPeerImportRecords = 5000;
// Bytes of a given secret after trimming.
inline constexpr size_t kMinPeerImportSecretBytes = 6;
inline constexpr size_t kMaxPeerImportSecretBytes = 128;
// Code points of a remark.
inline constexpr size_t kMaxPeerImportRemarkLength = 64;

inline constexpr FixedError kPeerImportEmpty{"peer import: файл не содержит ни одной записи"};

// Checks, in this order: at least one record ("peer import: файл не содержит
// ни одной записи"); at most 5000 ("peer import: слишком много записей: N
// (максимум 5000)"); then record by record, failing with "peer import:
// запись #N: <reason>" on the first of: blank name; a name outside the peer
// name rule; the installer's reserved name; a name of an earlier record; an
// auth id (given = not blank) outside ^[a-zA-Z0-9._-]{1,64}$; the reserved
// auth id; an auth id of an earlier record; a given secret whose trimmed form
// is not 6 to 128 bytes; a remark of more than 64 code points; quotaBytes
// below -1; expiresAt below 0; maxDevices below 0; disabled other than 0 or
// 1; bannedUntil below 0; a negative traffic counter; lastConnectionAt below
// 0. Names and auth ids are compared after trimming, exactly (case matters).
Status ValidatePeerImportBatch(const std::vector<PeerExport>& records);

}  // namespace kelto
