// File: store/record_table.h
//
// A table described once as its columns bound to the fields of its record, so
// that a table's column list is written in one place and shared by its
// lookups (select list and row reader), inserts and updates.
//
//   const RecordTable<Peer>& table = PeerTable();
//   conn.Query(fmt::format("SELECT {} FROM peer WHERE id = ?", table.select_list()), {id},
//              [&](const Row& row) { peer = table.Read(row); });
//
// Internal to the record stores (store/*_store.cc).
//
// Thread-safe once constructed: every member function is const.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/column_values.h"
#include "store/database.h"
#include "util/error.h"
#include "util/strings.h"

namespace kelto {

// A statement text with its positional parameters.
struct SqlStatement {
  std::string sql;
  std::vector<SqlValue> params;
};

template <typename Record>
class RecordTable {
 public:
  using IntField = std::optional<int64_t> Record::*;
  using DoubleField = std::optional<double> Record::*;
  using TextField = std::optional<std::string> Record::*;

  // One column and the record field it maps to; exactly one field is set.
  struct Column {
    std::string_view name;
    IntField int_field = nullptr;
    DoubleField double_field = nullptr;
    TextField text_field = nullptr;
  };
  static Column Of(std::string_view name, IntField field) { return {name, field, nullptr, nullptr}; }
  static Column Of(std::string_view name, DoubleField field) {
    return {name, nullptr, field, nullptr};
  }
  static Column Of(std::string_view name, TextField field) {
    return {name, nullptr, nullptr, field};
  }

  // `table` and the column names must be plain identifiers written by our own
  // code: they become part of statement texts.
  RecordTable(std::string_view table, std::initializer_list<Column> columns)
      : table_(table), columns_(columns) {
    std::vector<std::string_view> names;
    for (const Column& column : columns_) names.push_back(column.name);
    select_list_ = fmt::format("{}", fmt::join(names, ", "));
  }
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  const std::string& table() const { return table_; }

  // Every column, comma-separated, in the order Read expects them.
  const std::string& select_list() const { return select_list_; }

  bool HasColumn(std::string_view name) const {
    for (const Column& column : columns_) {
      if (column.name == name) return true;
    }
    return false;
  }

  // The record of a row selected with select_list(); NULL columns stay absent.
  Record Read(const Row& row) const {
    Record record;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Column& column = columns_[i];
      int index = static_cast<int>(i);
      if (column.int_field != nullptr) {
        record.*column.int_field = row.OptInt64(index);
      } else if (column.double_field != nullptr) {
        record.*column.double_field = row.OptDouble(index);
      } else {
        record.*column.text_field = row.OptText(index);
      }
    }
    return record;
  }

  // INSERT of the record's present fields; absent ones are left to their
  // column defaults and the time stamps are always the database's own.
  SqlStatement Insert(const Record& record) const {
    std::vector<std::string_view> names;
    std::vector<SqlValue> params;
    for (const Column& column : columns_) {
      if (IsTimestamp(column.name)) continue;
      SqlValue value = FieldValue(record, column);
      if (value.is_null()) continue;
      names.push_back(column.name);
      params.push_back(std::move(value));
    }
    if (names.empty()) return {fmt::format("INSERT INTO {} DEFAULT VALUES", table_), {}};
    return {fmt::format("INSERT INTO {}({}) VALUES({})", table_, fmt::join(names, ", "),
                        Placeholders(names.size())),
            std::move(params)};
  }

  // The names of the record's present fields, time stamps left out.
  std::vector<std::string_view> PresentColumns(const Record& record) const {
    std::vector<std::string_view> names;
    for (const Column& column : columns_) {
      if (!IsTimestamp(column.name) && !FieldValue(record, column).is_null()) {
        names.push_back(column.name);
      }
    }
    return names;
  }

  // The record's present fields as a column map, time stamps left out.
  ColumnValues PresentValues(const Record& record) const {
    ColumnValues values;
    for (const Column& column : columns_) {
      if (IsTimestamp(column.name)) continue;
      SqlValue value = FieldValue(record, column);
      if (!value.is_null()) values.insert_or_assign(std::string(column.name), std::move(value));
    }
    return values;
  }

  // UPDATE of `columns` for every row whose id is in `ids`, with update_time
  // set to the local time text (added to `columns`, replacing any value the
  // caller put there). A column name the table does not have fails before
  // any text is built. REQUIRES: !columns.empty().
  Result<SqlStatement> UpdateByIds(const std::vector<int64_t>& ids, ColumnValues& columns) const {
    for (const auto& [name, value] : columns) {
      if (!HasColumn(name)) {
        return Error(fmt::format("{}: unknown column {}", table_, Quote(name)));
      }
    }
    columns.insert_or_assign("update_time", ColumnValue(LocalTimestamp()));
    std::vector<std::string> assignments;
    std::vector<SqlValue> params;
    for (const auto& [name, value] : columns) {
      assignments.push_back(fmt::format("{} = {}", name, value.expression()));
      params.insert(params.end(), value.args().begin(), value.args().end());
    }
    params.insert(params.end(), ids.begin(), ids.end());
    return SqlStatement{fmt::format("UPDATE {} SET {} WHERE id IN ({})", table_,
                                    JoinStrings(assignments, ", "), Placeholders(ids.size())),
                        std::move(params)};
  }

 private:
  static bool IsTimestamp(std::string_view name) {
    return name == "create_time" || name == "update_time";
  }

  static SqlValue FieldValue(const Record& record, const Column& column) {
    if (column.int_field != nullptr) return SqlValue(record.*column.int_field);
    if (column.double_field != nullptr) return SqlValue(record.*column.double_field);
    return SqlValue(record.*column.text_field);
  }

  // Fixed at construction.
  const std::string table_;
  const std::vector<Column> columns_;
  std::string select_list_;
};

}  // namespace kelto
