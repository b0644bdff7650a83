/*
 * Checks ValidatePeerImportBatch, which checks the size of a batch of exported peer records before
 * anything else and then checks the records in order. Only the first failure comes back, as a
 * message that numbers records from 1. Record builds a record that passes and With or the small
 * lambdas change one field of a copy. Check turns the returned Status into "ok" or the error
 * message, so each case compares a single string.
 */
#include "service/peers/peer_import_check.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

// A record that passes every check.
PeerExport Record(const std::string& name) {
  PeerExport record;
  record.name = name;
  // -1 is the lowest quota the checks accept; the "quota -2" case fails.
  record.quotaBytes = -1;
  return record;
}

PeerExport With(PeerExport record, const std::function<void(PeerExport&)>& change) {
  change(record);
  return record;
}

// Gives each record a distinct zero-padded name and authId, so large batches never trip the
// duplicate checks. For example, i = 7 gives "peer000007" and "auth000007", and the 10-character
// name fits the 6 to 32 rule.
std::vector<PeerExport> Numbered(size_t count) {
  std::vector<PeerExport> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    records.push_back(Record(fmt::format("peer{:06}", i)));
    records.back().authId = fmt::format("auth{:06}", i);
  }
  return records;
}

std::string Check(const std::vector<PeerExport>& records) {
  Status checked = ValidatePeerImportBatch(records);
  return checked.has_value() ? "ok" : checked.error().message();
}

TEST(PeerImportCheck, RecordCountLimits) {
  // An empty batch is refused with kPeerImportEmpty. One record and 5000 records pass, and 5001 is
  // refused with the count in the message.
  EXPECT_EQ(Check({}), "peer import: файл не содержит ни одной записи");
  EXPECT_TRUE(ValidatePeerImportBatch({}).error().Is(kPeerImportEmpty));
  EXPECT_EQ(Check(Numbered(1)), "ok");
  EXPECT_EQ(Check(Numbered(5000)), "ok");
  EXPECT_EQ(Check(Numbered(5001)), "peer import: слишком много записей: 5001 (максимум 5000)");
  // The count is refused before any record is looked at.
  std::vector<PeerExport> bad = Numbered(5001);
  // A blank name would fail the record checks, yet the message is still the count one, so the size
  // check runs first.
  bad[0].name = "";
  EXPECT_EQ(Check(bad), "peer import: слишком много записей: 5001 (максимум 5000)");
}

TEST(PeerImportCheck, FirstFailingCheckWins) {
  // The text of the name rule that every invalid-name message ends with.
  const std::string kNameRule = "от 6 до 32 символов из набора a-z A-Z 0-9 !@#$%^&*()_+-=";
  const PeerExport alice = Record("alice01");
  const PeerExport bob = Record("bob0001");
  // Each helper takes the record by value and returns a changed copy, so alice and bob stay
  // untouched for later cases.
  auto auth = [](PeerExport r, std::string id) { r.authId = std::move(id); return r; };
  auto secret = [](PeerExport r, std::string s) { r.secret = std::move(s); return r; };
  auto remark = [](PeerExport r, std::string s) { r.remark = std::move(s); return r; };
  // 64 copies of a two-byte UTF-8 letter, which is 128 bytes but 64 characters. The remark limit
  // counts characters, so this passes and one more letter fails. The secret limit counts bytes:
  // "жжж" is 6 bytes and passes, while "жж" is 4 bytes and fails.
  std::string cyrillic64;
  for (int i = 0; i < 64; ++i) cyrillic64 += "ж";

  struct Case {
    const char* name;
    std::vector<PeerExport> records;
    std::string expected;  // "ok" or the message
  };
  // Names and auth ids are trimmed before checking, and duplicates are compared after trimming and
  // case-sensitively, so "ALICE01" beside "alice01" passes. A duplicate message names both record
  // numbers. Auth ids take up to 64 characters of letters, digits, '.', '_' and '-'. Blank auth
  // ids are skipped by the duplicate check. The last four cases fix the order: name before authId,
  // quota before disabled, traffic counters before lastConnectionAt, and an earlier record before
  // a later one.
  const Case kCases[] = {
      {"plain records", {alice, bob}, "ok"},
      {"padded name", {Record("  alice01 \t")}, "ok"},
      {"names differing in case", {alice, Record("ALICE01")}, "ok"},
      {"blank name", {alice, Record(" \t ")}, "peer import: запись #2: пустое имя"},
      {"short name", {Record("abc")},
       "peer import: запись #1: недопустимое имя \"abc\": " + kNameRule},
      {"name with a space", {Record("bad name")},
       "peer import: запись #1: недопустимое имя \"bad name\": " + kNameRule},
      {"name too long", {Record(std::string(33, 'a'))},
       "peer import: запись #1: недопустимое имя \"" + std::string(33, 'a') + "\": " + kNameRule},
      {"reserved name", {Record("bootstrap-admin-peer")},
       "peer import: запись #1: имя \"bootstrap-admin-peer\" зарезервировано установщиком и не "
       "может быть импортировано"},
      {"duplicate name names both records", {alice, bob, Record(" alice01")},
       "peer import: запись #3: имя \"alice01\" дублирует запись #1"},
      {"auth id of 64 characters", {auth(alice, std::string(64, 'x'))}, "ok"},
      {"auth id with every allowed kind", {auth(alice, "  aZ09._-  ")}, "ok"},
      {"blank auth ids are not duplicates", {auth(alice, " "), auth(bob, "")}, "ok"},
      {"auth id too long", {auth(alice, std::string(65, 'x'))},
       "peer import: запись #1: недопустимый authId \"" + std::string(65, 'x') + "\""},
      {"auth id with a slash", {auth(alice, "a/b")},
       "peer import: запись #1: недопустимый authId \"a/b\""},
      {"reserved auth id", {auth(alice, "bootstrap-admin-peer")},
       "peer import: запись #1: authId \"bootstrap-admin-peer\" зарезервирован установщиком"},
      {"duplicate auth id", {auth(alice, "shared"), auth(bob, " shared")},
       "peer import: запись #2: authId \"shared\" дублирует запись #1"},
      {"secret of 6 bytes after trimming", {secret(alice, "  123456  ")}, "ok"},
      {"secret of 128 bytes", {secret(alice, std::string(128, 's'))}, "ok"},
      {"blank secret is not given", {secret(alice, "   ")}, "ok"},
      {"secret of three two-byte letters", {secret(alice, "жжж")}, "ok"},
      {"secret of 5 bytes", {secret(alice, " 12345 ")},
       "peer import: запись #1: длина secret должна быть 6-128 символов"},
      {"secret of two two-byte letters", {secret(alice, "жж")},
       "peer import: запись #1: длина secret должна быть 6-128 символов"},
      {"secret of 129 bytes", {secret(alice, std::string(129, 's'))},
       "peer import: запись #1: длина secret должна быть 6-128 символов"},
      {"remark of 64 two-byte letters", {remark(alice, cyrillic64)}, "ok"},
      {"remark of 65 letters", {remark(alice, cyrillic64 + "ж")},
       "peer import: запись #1: remark длиннее 64 символов"},
      {"quota -1", {With(alice, [](PeerExport& r) { r.quotaBytes = -1; })}, "ok"},
      {"quota -2", {With(alice, [](PeerExport& r) { r.quotaBytes = -2; })},
       "peer import: запись #1: quotaBytes должен быть >= -1, получено -2"},
      {"expiry", {With(alice, [](PeerExport& r) { r.expiresAt = -1; })},
       "peer import: запись #1: expiresAt должен быть >= 0, получено -1"},
      {"device limit", {With(alice, [](PeerExport& r) { r.maxDevices = -3; })},
       "peer import: запись #1: maxDevices должен быть >= 0, получено -3"},
      {"disabled 2", {With(alice, [](PeerExport& r) { r.disabled = 2; })},
       "peer import: запись #1: disabled должен быть 0 или 1, получено 2"},
      {"disabled -1", {With(alice, [](PeerExport& r) { r.disabled = -1; })},
       "peer import: запись #1: disabled должен быть 0 или 1, получено -1"},
      {"ban end", {With(alice, [](PeerExport& r) { r.bannedUntil = -1; })},
       "peer import: запись #1: bannedUntil должен быть >= 0, получено -1"},
      {"download", {With(alice, [](PeerExport& r) { r.downloadBytes = -1; })},
       "peer import: запись #1: счётчики трафика не могут быть отрицательными"},
      {"upload", {With(alice, [](PeerExport& r) { r.uploadBytes = -1; })},
       "peer import: запись #1: счётчики трафика не могут быть отрицательными"},
      {"last connection", {With(alice, [](PeerExport& r) { r.lastConnectionAt = -1; })},
       "peer import: запись #1: lastConnectionAt должен быть >= 0, получено -1"},
      {"name before auth id",
       {With(Record("abc"), [](PeerExport& r) { r.authId = "bootstrap-admin-peer"; })},
       "peer import: запись #1: недопустимое имя \"abc\": " + kNameRule},
      {"quota before disabled",
       {With(alice, [](PeerExport& r) { r.quotaBytes = -5; r.disabled = 7; })},
       "peer import: запись #1: quotaBytes должен быть >= -1, получено -5"},
      {"counters before last connection",
       {With(alice, [](PeerExport& r) { r.uploadBytes = -1; r.lastConnectionAt = -1; })},
       "peer import: запись #1: счётчики трафика не могут быть отрицательными"},
      {"earlier record first",
       {With(alice, [](PeerExport& r) { r.expiresAt = -1; }), Record("")},
       "peer import: запись #1: expiresAt должен быть >= 0, получено -1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing the full message checks which check failed, the record number, and the quoted
    // value together.
    EXPECT_EQ(Check(c.records), c.expected);
  }
}

}  // namespace
}  // namespace kelto
