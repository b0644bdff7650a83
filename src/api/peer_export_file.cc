#include "api/peer_export_file.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "util/log.h"

namespace kelto::api {

namespace {

enum class Omit { kNever, kWhenZero };

// One key of a record: exactly one of `text` and `number` is set.
struct ExportField {
  std::string_view key;
  std::string PeerExport::*text;
  int64_t PeerExport::*number;
  Omit omit;
};

constexpr ExportField Text(std::string_view key, std::string PeerExport::*member, Omit omit) {
  return {key, member, nullptr, omit};
}
constexpr ExportField Number(std::string_view key, int64_t PeerExport::*member, Omit omit) {
  return {key, nullptr, member, omit};
}

// The keys in file order; the encoder and the decoder both read this list.
constexpr std::array kExportFields = {
    Number("id", &PeerExport::id, Omit::kWhenZero),
    Text("authId", &PeerExport::authId, Omit::kWhenZero),
    Text("name", &PeerExport::name, Omit::kNever),
    Text("remark", &PeerExport::remark, Omit::kNever),
    Text("secret", &PeerExport::secret, Omit::kWhenZero),
    Number("quotaBytes", &PeerExport::quotaBytes, Omit::kNever),
    Number("downloadBytes", &PeerExport::downloadBytes, Omit::kWhenZero),
    Number("uploadBytes", &PeerExport::uploadBytes, Omit::kWhenZero),
    Number("expiresAt", &PeerExport::expiresAt, Omit::kNever),
    Number("maxDevices", &PeerExport::maxDevices, Omit::kNever),
    Number("disabled", &PeerExport::disabled, Omit::kNever),
    Number("bannedUntil", &PeerExport::bannedUntil, Omit::kWhenZero),
    Number("lastConnectionAt", &PeerExport::lastConnectionAt, Omit::kWhenZero),
};

// ---- Encoding ---------------------------------------------------------------

nlohmann::ordered_json RecordJSON(const PeerExport& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const ExportField& field : kExportFields) {
    if (field.omit == Omit::kWhenZero) {
      bool zero = field.text != nullptr ? (record.*field.text).empty() : record.*field.number == 0;
      if (zero) continue;
    }
    if (field.text != nullptr) {
      object[std::string(field.key)] = record.*field.text;
    } else {
      object[std::string(field.key)] = record.*field.number;
    }
  }
  return object;
}

// ---- Decoding ---------------------------------------------------------------

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON document of `bytes` ends, found without parsing it:
// after the bracket that closes a leading list or object, or at the first
// white space after a leading scalar (a scalar followed directly by anything
// else is then malformed as a whole). For an unterminated list or object, the
// end of the input. Strings are skipped, so brackets inside them do not count.
size_t FirstDocumentEnd(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size() && IsJSONSpace(bytes[pos])) ++pos;
  if (pos == bytes.size()) return pos;
  if (bytes[pos] != '[' && bytes[pos] != '{') {
    while (pos < bytes.size() && !IsJSONSpace(bytes[pos])) ++pos;
    return pos;
  }
  size_t depth = 0;
  bool in_string = false;
  for (; pos < bytes.size(); ++pos) {
    char c = bytes[pos];
    if (in_string) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return pos + 1;
    }
  }
  return bytes.size();
}

const ExportField* FindField(const std::string& key) {
  for (const ExportField& field : kExportFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

Status DecodeRecord(const nlohmann::json& value, PeerExport& record) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return kelto::Fail(kPeerImportUnmarshal);
  for (const auto& [key, member] : value.items()) {
    const ExportField* field = FindField(key);
    if (field == nullptr) return kelto::Fail(kPeerImportUnmarshal);
    if (member.is_null()) continue;
    Status decoded = field->text != nullptr
                         ? internal::DecodeJSONValue(member, record.*field->text, key)
                         : internal::DecodeJSONValue(member, record.*field->number, key);
    if (!decoded) return kelto::Fail(kPeerImportUnmarshal);
  }
  return Ok();
}

}  // namespace

void PeerExportFileWriter::Add(const PeerExport& record) {
  // A record as the element of a list indented by four: every line of its
  // own dump moves in by one level. Texts hold no raw line feed (the dump
  // escapes it), so every line feed of the dump starts a line of it.
  std::string object = EncodeJsonHtmlSafe(RecordJSON(record), 4);
  text_ += empty_ ? "[\n    " : ",\n    ";
  empty_ = false;
  size_t line_start = 0;
  for (size_t newline = object.find('\n'); newline != std::string::npos;
       newline = object.find('\n', line_start)) {
    text_.append(object, line_start, newline + 1 - line_start);
    text_ += "    ";
    line_start = newline + 1;
  }
  text_.append(object, line_start);
}

std::string PeerExportFileWriter::Finish() && {
  if (empty_) return "[]";
  text_ += "\n]";
  return std::move(text_);
}

std::string EncodePeerExportFile(const std::vector<PeerExport>& records) {
  PeerExportFileWriter writer;
  for (const PeerExport& record : records) writer.Add(record);
  return std::move(writer).Finish();
}

Result<std::vector<PeerExport>> DecodePeerImportFile(std::string_view bytes) {
  if (!validateStrictJSONEncoding(bytes)) return kPeerImportBadEncoding;
  // The parser would skip a byte order mark; a JSON document has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return kPeerImportUnmarshal;

  size_t end = FirstDocumentEnd(bytes);
  nlohmann::json document =
      nlohmann::json::parse(bytes.substr(0, end), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return kPeerImportUnmarshal;
  if (!document.is_null() && !document.is_array()) return kPeerImportUnmarshal;

  std::vector<PeerExport> records;
  if (document.is_array()) {
    records.resize(document.size());
    for (size_t i = 0; i < document.size(); ++i) {
      if (!DecodeRecord(document[i], records[i])) return kPeerImportUnmarshal;
    }
  }

  for (size_t pos = end; pos < bytes.size(); ++pos) {
    if (!IsJSONSpace(bytes[pos])) return kPeerImportNotOneDocument;
  }
  return records;
}

}  // namespace kelto::api
