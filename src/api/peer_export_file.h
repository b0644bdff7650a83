// File: api/peer_export_file.h
//
// The peer export file: a JSON array of PeerExport records, one object per
// peer, with the keys in this order:
//
//   id (left out when 0), authId (left out when empty), name, remark,
//   secret (left out when empty), quotaBytes, downloadBytes (left out when 0),
//   uploadBytes (left out when 0), expiresAt, maxDevices, disabled,
//   bannedUntil (left out when 0), lastConnectionAt (left out when 0)
//
//   std::string body = EncodePeerExportFile(records);
//   std::vector<PeerExport> records = TRY(DecodePeerImportFile(upload));
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/peer_export.h"
#include "util/error.h"

namespace kelto::api {

inline constexpr FixedError kPeerImportBadEncoding{"content contains invalid UTF-8 or UTF-16"};
inline constexpr FixedError kPeerImportUnmarshal{"content Unmarshal err"};
inline constexpr FixedError kPeerImportNotOneDocument{
    "json file must contain exactly one JSON document"};

// The file's bytes: four spaces of indentation per level, `"key": value`, no
// trailing newline, "[]" for no records. Texts are written as UTF-8 with the
// standard JSON escapes, and with <, >, &, U+2028 and U+2029 written as
// \u003c, \u003e, \u0026, \u2028 and \u2029 so the file is safe to embed in
// HTML. A byte that is not part of well-formed UTF-8 is written as \ufffd;
// nothing throws.
std::string EncodePeerExportFile(const std::vector<PeerExport>& records);

// The same bytes written one record at a time, so that an export of many
// peers never holds them as a document or a list beside the file's text:
//
//   PeerExportFileWriter writer;
//   for (...) writer.Add(record);
//   std::string body = std::move(writer).Finish();
class PeerExportFileWriter {
 public:
  void Add(const PeerExport& record);
  std::string Finish() &&;

 private:
  std::string text_;
  bool empty_ = true;
};

// Reads the bytes of an uploaded file as exactly one JSON document holding a
// list of records. Errors, checked in this order:
// - kPeerImportBadEncoding: not well-formed UTF-8, a broken \u escape or an
//   unpaired UTF-16 surrogate;
// - kPeerImportUnmarshal: the first document is missing or malformed, is
//   neither a list nor null, holds an element that is neither an object nor
//   null, a key outside the format (keys match exactly, case included), or a
//   value of the wrong type (text for a number, 1.5, a number outside int64);
// - kPeerImportNotOneDocument: anything but JSON white space after a
//   well-formed first document.
// A null document gives no records, a null element a record of zero values,
// and a null value leaves its key absent (the zero value).
Result<std::vector<PeerExport>> DecodePeerImportFile(std::string_view bytes);

}  // namespace kelto::api
