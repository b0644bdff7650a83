/*
 * Validates a whole import batch before any database work. ValidatePeerImportBatch checks the
 * record count, then calls RecordFault for each record in file order. A SeenRecords map shared
 * across those calls carries names and auth ids already accepted, so duplicates are caught against
 * earlier records. The first non-empty reason stops the batch and is wrapped with the record's
 * 1-based number.
 */
#include "service/peers/peer_import_check.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "store/bootstrap.h"
#include "util/credential.h"
#include "util/strings.h"

namespace kelto {

namespace {

// Characters of a remark; a remark that is not UTF-8 counts its bytes.
size_t RemarkLength(std::string_view remark) {
  return IsValidUtf8(remark) ? CountCodePoints(remark) : remark.size();
}

constexpr size_t kMaxImportAuthIdLength = 64;

// ^[a-zA-Z0-9._-]{1,64}$
bool IsValidImportAuthId(std::string_view auth_id) {
  if (auth_id.empty() || auth_id.size() > kMaxImportAuthIdLength) return false;
  for (char c : auth_id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Record numbers by name and by auth id, for the duplicate checks.
struct SeenRecords {
  std::unordered_map<std::string, size_t> names;
  std::unordered_map<std::string, size_t> auth_ids;
};

// The reason `record` (number `number`) is refused, or empty. Remembers its
// name and auth id once they have passed.
std::string RecordFault(const PeerExport& record, size_t number, SeenRecords& seen) {
  // Trimmed first, so " bob" and "bob" count as the same name for validity and duplicates.
  std::string name = TrimSpace(record.name);
  if (name.empty()) return "пустое имя";
  if (!IsValidPeerName(name)) {
    return fmt::format("недопустимое имя {}: от {} до {} символов из набора {}", Quote(name),
                       kCredentialMinLength, kCredentialMaxLength, kPeerNameCharset);
  }
  if (name == kBootstrapPeerName) {
    return fmt::format("имя {} зарезервировано установщиком и не может быть импортировано",
                       Quote(name));
  }
  // emplace keeps the first record's number, so a third "bob" reports the first, e.g. "дублирует
  // запись #1".
  auto [earlier_name, name_is_new] = seen.names.emplace(name, number);
  if (!name_is_new) {
    return fmt::format("имя {} дублирует запись #{}", Quote(name), earlier_name->second);
  }

  // Blank auth ids are never registered, so any number of records may omit one.
  std::string auth_id = TrimSpace(record.authId);
  if (!auth_id.empty()) {
    if (!IsValidImportAuthId(auth_id)) return fmt::format("недопустимый authId {}", Quote(auth_id));
    // Auth ids are checked against the same reserved name as peer names.
    if (auth_id == kBootstrapPeerName) {
      return fmt::format("authId {} зарезервирован установщиком", Quote(auth_id));
    }
    auto [earlier_auth_id, auth_id_is_new] = seen.auth_ids.emplace(auth_id, number);
    if (!auth_id_is_new) {
      return fmt::format("authId {} дублирует запись #{}", Quote(auth_id),
                         earlier_auth_id->second);
    }
  }

  std::string secret = TrimSpace(record.secret);
  // Measured in bytes after trimming: a 3-letter Cyrillic secret is 6 bytes and passes. A blank
  // secret skips the check.
  if (!secret.empty() &&
      (secret.size() < kMinPeerImportSecretBytes || secret.size() > kMaxPeerImportSecretBytes)) {
    return "длина secret должна быть 6-128 символов";
  }
  // Measured on the remark as given, untrimmed.
  if (RemarkLength(record.remark) > kMaxPeerImportRemarkLength) {
    return "remark длиннее 64 символов";
  }
  // -1 is the value peerAccessDenied treats as no quota.
  if (record.quotaBytes < -1) {
    return fmt::format("quotaBytes должен быть >= -1, получено {}", record.quotaBytes);
  }
  if (record.expiresAt < 0) {
    return fmt::format("expiresAt должен быть >= 0, получено {}", record.expiresAt);
  }
  if (record.maxDevices < 0) {
    return fmt::format("maxDevices должен быть >= 0, получено {}", record.maxDevices);
  }
  if (record.disabled != 0 && record.disabled != 1) {
    return fmt::format("disabled должен быть 0 или 1, получено {}", record.disabled);
  }
  if (record.bannedUntil < 0) {
    return fmt::format("bannedUntil должен быть >= 0, получено {}", record.bannedUntil);
  }
  if (record.downloadBytes < 0 || record.uploadBytes < 0) {
    return "счётчики трафика не могут быть отрицательными";
  }
  if (record.lastConnectionAt < 0) {
    return fmt::format("lastConnectionAt должен быть >= 0, получено {}", record.lastConnectionAt);
  }
  return {};
}

}  // namespace

Status ValidatePeerImportBatch(const std::vector<PeerExport>& records) {
  // Emptiness is reported before the size limit.
  if (records.empty()) return kPeerImportEmpty;
  if (records.size() > kMaxPeerImportRecords) {
    return Fail(fmt::format("peer import: слишком много записей: {} (максимум {})", records.size(),
                            kMaxPeerImportRecords));
  }
  SeenRecords seen;
  // Reserved for the worst case of all records having distinct names and ids.
  seen.names.reserve(records.size());
  seen.auth_ids.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // Numbers are 1-based, matching the "#N" in messages and the numbers stored in SeenRecords.
    std::string fault = RecordFault(records[i], i + 1, seen);
    if (!fault.empty()) return Fail(fmt::format("peer import: запись #{}: {}", i + 1, fault));
  }
  return Ok();
}

}  // namespace kelto
