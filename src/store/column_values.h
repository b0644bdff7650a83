// File: store/column_values.h
//
// The column map of the record layer's updates: column name → new value,
// where a value is a plain parameter or an SQL expression over the row's
// stored values with its own parameters (how traffic is added inside the
// statement: {"download_bytes", ColumnValue::Expr("download_bytes + ?", {n})}).
//
// Column names are checked against the table's columns before any SQL is
// built; expressions are written by our own code, never taken from input.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/database.h"

namespace kelto {

class ColumnValue {
 public:
  ColumnValue(SqlValue value) : expression_("?"), args_{std::move(value)} {}  // NOLINT
  template <typename T>
    requires std::is_constructible_v<SqlValue, T>
  ColumnValue(T value) : ColumnValue(SqlValue(std::move(value))) {}  // NOLINT

  // An expression such as "upload_bytes + ?" with its parameters.
  static ColumnValue Expr(std::string expression, std::vector<SqlValue> args) {
    ColumnValue value{SqlValue()};
    value.expression_ = std::move(expression);
    value.args_ = std::move(args);
    return value;
  }

  const std::string& expression() const { return expression_; }
  const std::vector<SqlValue>& args() const { return args_; }

 private:
  std::string expression_;
  std::vector<SqlValue> args_;
};

using ColumnValues = std::map<std::string, ColumnValue>;

}  // namespace kelto
