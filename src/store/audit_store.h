// File: store/audit_store.h
//
// Record operations on the audit_log table: one row per administrator action
// that changed state or revealed secrets. Rows are only added and, past the
// retention, deleted; never changed.
//
//   TRY(AppendAuditEntry(entry));  // inside the change's own transaction
//   AuditPage page = TRY(PageAuditEntries(filter, 1, 20));
//
// Errors: any storage failure is logged with the driver's text and reported
// as kSystemError; without an open database kSqliteNotInitialized.
//
// Thread-safe. Every operation runs on the process-wide database, inside the
// calling thread's open transaction when there is one: a change and its row
// commit together or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace kelto {

struct AuditEntry {
  int64_t id = 0;          // assigned when written
  int64_t created_at = 0;  // Unix ms
  std::string admin = {};
  std::string client_ip = {};
  std::string action = {};
  std::string target_type = {};  // "peer", "setting", "admin" or empty
  std::string target_id = {};
  std::string target_name = {};
  std::string outcome = {};  // "ok" or "failed"
  std::string summary = {};  // a JSON object
};

// Empty text and 0 mean "any".
struct AuditFilter {
  std::string action;
  std::string admin;
  int64_t from = 0;  // Unix ms, inclusive
  int64_t to = 0;    // Unix ms, inclusive
};

struct AuditPage {
  std::vector<AuditEntry> records;  // newest first
  int64_t total = 0;                // rows matching the filter
};

Status AppendAuditEntry(const AuditEntry& entry);

// Page `page_num` (from 1) of `page_size` rows, newest first.
Result<AuditPage> PageAuditEntries(const AuditFilter& filter, int64_t page_num, int64_t page_size);

// Every matching row, newest first, handed over one at a time; `on_entry`
// returning false stops the walk.
Status ForEachAuditEntry(const AuditFilter& filter,
                         const std::function<bool(const AuditEntry&)>& on_entry);

// Deletes the rows written before `cutoff_ms`; returns how many.
Result<int64_t> DeleteAuditEntriesBefore(int64_t cutoff_ms);

}  // namespace kelto
