// File: store/database.h
//
// The SQLite layer under every record operation: owners for the C handles, a
// pool of connections with per-connection statement caches, transactions, and
// the process-wide database opened at start-up.
//
//   std::shared_ptr<Database> db = CurrentDatabase();
//   if (!db) return Fail(kSqliteNotInitialized);
//   return db->WithWriteTx([&](Connection& conn) -> Status {
//     TRY(conn.Exec("UPDATE peer SET disabled = ? WHERE id = ?", {1, id}));
//     return Ok();
//   });
//
// Connections. Each connection runs with journal_mode=WAL, synchronous=NORMAL,
// busy_timeout=5000 and temp_store=MEMORY. A connection is used by one thread
// at a time: a thread that already holds one (inside WithConnection or
// WithWriteTx) gets the same connection again when it asks the same Database,
// so nested helpers see the writes of the surrounding transaction and never
// wait for a second connection.
//
// Writes. All writes of one Database are serialised behind one write lock:
// WithWriteTx holds it from BEGIN IMMEDIATE to COMMIT, and a write statement
// run outside a transaction holds it for that statement. SQLite's busy timeout
// therefore only waits for other processes on the same file (the reset
// command run while the server holds the database). Transactions are opened
// only through WithWriteTx; a statement that leaves a transaction open is
// rolled back and reported as an error.
//
// Errors. Connection methods return the driver's failure as an Error whose
// text is SQLite's message and extended code ("UNIQUE constraint failed:
// peer.name (2067)"); a unique or primary-key violation additionally carries
// kDuplicatedKey (see IsUniqueViolation). Record operations log these and
// return kSystemError (StorageFailure below).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "store/store_errors.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto {

// ---------------------------------------------------------------------------
// Owners of the C handles.

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// An open sqlite3 connection handle; movable, not copyable.
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
// A prepared statement; movable, not copyable.
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The one place where SQLite result codes become Errors: SQLite's message for
// `db` (or the generic text of `rc` when `db` is null or holds no message)
// followed by the extended code in parentheses. Codes 2067 and 1555 carry
// kDuplicatedKey, 787 kForeignKeyViolation.
Error SqliteError(sqlite3* db, int rc);

// Logs a driver error at error level (its text is the whole message) and
// returns kSystemError: how record operations report storage failures.
Error StorageFailure(const Error& driver_error);

// ---------------------------------------------------------------------------
// Values and rows.

// A value for one positional parameter: NULL, a signed 64-bit integer, a
// double or a text. Integers of any width (and bool as 0/1) convert
// implicitly; an empty optional binds NULL.
class SqlValue {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}  // NOLINT
  template <std::integral T>
  SqlValue(T value) : value_(static_cast<int64_t>(value)) {}  // NOLINT
  SqlValue(double value) : value_(value) {}                      // NOLINT
  SqlValue(std::string value) : value_(std::move(value)) {}     // NOLINT
  SqlValue(std::string_view value) : value_(std::string(value)) {}  // NOLINT
  SqlValue(const char* value) : value_(std::string(value)) {}   // NOLINT
  template <typename T>
  SqlValue(const std::optional<T>& value) {  // NOLINT
    if (value.has_value()) *this = SqlValue(*value);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

// The current row of a running query. Valid only inside the callback that
// received it. Column indexes start at 0; reading a NULL column gives 0, 0.0
// or an empty text (use IsNull or the Opt* readers to tell).
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  std::optional<int64_t> OptInt64(int column) const;
  std::optional<double> OptDouble(int column) const;
  std::optional<std::string> OptText(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// "?, ?, ?" for `count` placeholders (empty for 0), for IN lists.
std::string Placeholders(size_t count);

// ---------------------------------------------------------------------------
// Connection.

class Database;

// One SQLite connection with its statement cache.
//
// Not thread-safe; used by one thread at a time, handed out by Database.
class Connection {
 public:
  // Statements kept prepared per connection; past this, idle cached
  // statements are dropped (IN lists of varying length make new texts).
  static constexpr size_t kMaxCachedStatements = 64;

  struct ExecResult {
    int64_t changes = 0;         // rows changed by the statement
    int64_t last_insert_id = 0;  // rowid of the last insert on this connection
  };
  using RowCallback = std::function<void(const Row&)>;

  // Opens `path` (which must exist) read-write and applies the connection
  // settings; the first pragma reads the file, so an unusable file fails here.
  // `write_mu` is the owning Database's write lock and must outlive the
  // connection.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, Mutex* write_mu);

  // Opens the SQLite URI `uri` ("file:/a/b.db?mode=ro", "file:/a/b.db?immutable=1")
  // for reading only, with busy_timeout as the one connection setting: the
  // journal-mode pragma of Open would write to the file. For looking at a
  // database without changing it; writes through the connection fail.
  static Result<std::unique_ptr<Connection>> OpenReadOnly(const std::string& uri,
                                                          Mutex* write_mu);

  // Use Open; the tag keeps construction inside this class.
  struct PrivateTag {
   private:
    friend class Connection;
    PrivateTag() = default;
  };
  Connection(PrivateTag, SqliteHandle db, Mutex* write_mu)
      : db_(std::move(db)), write_mu_(write_mu) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement to completion with positional parameters; rows it
  // returns are skipped. The statement is prepared once per connection and
  // cached by its text.
  Result<ExecResult> Exec(std::string_view sql, std::span<const SqlValue> params);
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<SqlValue> params = {}) {
    return Exec(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }

  // Runs one statement and calls `on_row` for each row it returns.
  Status Query(std::string_view sql, std::span<const SqlValue> params, const RowCallback& on_row);
  Status Query(std::string_view sql, std::initializer_list<SqlValue> params,
               const RowCallback& on_row) {
    return Query(sql, std::span<const SqlValue>(params.begin(), params.size()), on_row);
  }

  // The first column of the first row as an integer; nullopt when the
  // statement returns no row.
  Result<std::optional<int64_t>> QueryInt64(std::string_view sql,
                                            std::span<const SqlValue> params);
  Result<std::optional<int64_t>> QueryInt64(std::string_view sql,
                                            std::initializer_list<SqlValue> params = {}) {
    return QueryInt64(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }

  // Runs `sql`, which may hold several statements and no parameters, without
  // caching (schema changes, one-off maintenance). Holds the write lock.
  Status ExecScript(std::string_view sql);

  // Runs `fn` in a write transaction on this connection: BEGIN IMMEDIATE under
  // the write lock, COMMIT when `fn` succeeds, ROLLBACK when it fails (or
  // throws). Called while a transaction is already open on this connection,
  // it runs `fn` inside a SAVEPOINT instead, which a failure rolls back alone.
  // Returns `fn`'s error unchanged; a failure of the transaction statements
  // themselves is logged and returned as kSystemError.
  Status WithWriteTx(const std::function<Status(Connection&)>& fn);

  // True inside WithWriteTx.
  bool InTransaction() const { return tx_depth_ > 0; }

  // The raw handle, for what this class does not wrap. Do not open
  // transactions or close it through this pointer.
  sqlite3* raw() const { return db_.get(); }

 private:
  struct CachedStmt {
    Stmt stmt;
    bool in_use = false;
  };
  class StmtLease;

  friend class Database;

  Result<StmtLease> Prepare(std::string_view sql);
  // Binds, steps to the end (calling on_row per row when given) and checks
  // that no transaction was left open.
  Result<ExecResult> Run(sqlite3_stmt* stmt, std::span<const SqlValue> params,
                         const RowCallback* on_row);
  // Run's stepping and checks, with the write lock taken when it is needed.
  Result<ExecResult> Step(sqlite3_stmt* stmt, const RowCallback* on_row);
  // ExecScript's work, with the write lock held.
  Status ExecScriptLocked(std::string_view sql);
  // BEGIN, COMMIT, SAVEPOINT and the like: stepped without Run's checks.
  Status ExecControl(std::string_view sql);
  // Finalizes the cached statements and closes the handle, reporting a
  // failure to close.
  Status Close();

  // Counts a write that ended (a statement outside a transaction, a script,
  // a committed transaction) on `write_count_`, when the connection has one.
  void CountWrite();

  // Fixed at construction.
  SqliteHandle db_;
  Mutex* const write_mu_;
  // The owning Database's write count, set by it once the connection is
  // open; null for connections opened on their own.
  std::atomic<uint64_t>* write_count_ = nullptr;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Cached statements by their text. Declared after db_ so they are
  // finalized before the connection closes.
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_;
  int tx_depth_ = 0;               // 0 outside WithWriteTx, else nesting level
  bool holds_write_lock_ = false;  // write_mu_ is held for this connection
};

// ---------------------------------------------------------------------------
// Database: the pool.

struct DatabaseOptions {
  // Upper bound of open connections; further callers wait for a free one.
  int max_connections = 8;
};

// A pool of connections to one database file.
//
// Thread-safe. Keep the shared_ptr while using it; leases keep it alive too.
class Database : public std::enable_shared_from_this<Database> {
 public:
  // A connection lent to the calling thread; returned to the pool when the
  // outermost lease of that thread ends. Use it on the acquiring thread only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }

   private:
    friend class Database;
    Lease(std::shared_ptr<Database> db, Connection* conn, std::unique_ptr<Connection> owned)
        : db_(std::move(db)), conn_(conn), owned_(std::move(owned)) {}

    std::shared_ptr<Database> db_;
    Connection* conn_;
    std::unique_ptr<Connection> owned_;  // set on the thread's outermost lease
  };

  // Creates the file with mode 0600 when it does not exist (an existing file
  // keeps its mode), then opens a first connection, so that an unusable path
  // fails here, and the connection Ping uses. Errors: the driver's error, or
  // the system's for the file.
  static Result<std::shared_ptr<Database>> Open(const std::string& path,
                                                DatabaseOptions options = {});

  // Use Open; the tag keeps construction inside this class.
  struct PrivateTag {
   private:
    friend class Database;
    PrivateTag() = default;
  };
  Database(PrivateTag, std::string path, DatabaseOptions options)
      : path_(std::move(path)), options_(options) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Lends a connection: the calling thread's current one when it holds one,
  // else an idle one, a new one, or the next returned one. Errors:
  // kDatabaseClosed after Close, the driver's error when opening fails.
  Result<Lease> Acquire();

  // Runs `fn(Connection&)` on a lent connection and returns its result (a
  // Status or a Result<T>). A failure to get a connection is logged and
  // returned as kSystemError.
  template <typename F>
  auto WithConnection(F&& fn) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    Result<Lease> lease = Acquire();
    if (!lease.has_value()) return R(StorageFailure(lease.error()));
    return std::forward<F>(fn)(**lease);
  }

  // Runs `fn(Connection&)` in a write transaction (Connection::WithWriteTx),
  // nested as a savepoint when the thread is already inside one. Returns
  // `fn`'s result (a Status or a Result<T>); failures of the connection or of
  // the transaction statements are logged and returned as kSystemError.
  template <typename F>
  auto WithWriteTx(F&& fn) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    if constexpr (std::is_same_v<R, Status>) {
      return WithWriteTxStatus(std::function<Status(Connection&)>(std::forward<F>(fn)));
    } else {
      std::optional<R> result;
      Status status = WithWriteTxStatus([&](Connection& conn) -> Status {
        result.emplace(fn(conn));
        if (!result->has_value()) return Fail(result->error());
        return Ok();
      });
      if (!status.has_value()) return R(status.error());
      return std::move(*result);
    }
  }

  // How long Ping waits for its answer.
  static constexpr std::chrono::milliseconds kPingDeadline{100};
  // What a ping reads: the schema table, so that it touches the file
  // ("SELECT 1" would be answered by the open connection alone).
  static constexpr const char* kPingQuery = "SELECT COUNT(*) FROM sqlite_master";

  // Reads the schema table on a connection of its own, opened with the
  // database and kept for this alone, on a thread of its own (both started
  // by Open). The caller waits at most kPingDeadline for the answer,
  // whatever locks another process holds on the file, so a ping may run
  // where waiting is not allowed (the server's I/O threads); no answer by
  // then is a failure. A caller arriving while a ping runs waits for that
  // ping's answer instead of starting another. Fails once the database is
  // closed.
  Status Ping();

  // Closes every idle connection and refuses further Acquire calls; lent
  // connections close when they are returned. Returns the first close
  // failure. Calling it again does nothing.
  Status Close();

  // The writes this Database's connections have finished: write statements
  // run outside a transaction, scripts and committed transactions (failed
  // ones may count too). It grows once a write has ended, before the call
  // that made it returns, so a reader that reads the same count before and
  // after looking at the database knows that no write of this process
  // ended in between. Other processes' writes are not counted (SQLite's
  // PRAGMA data_version tells of those).
  uint64_t WriteCount() const { return write_count_.load(std::memory_order_acquire); }

  // SQLite's PRAGMA data_version, read on a connection kept for this alone
  // (opened by the first call, closed by Close): it differs from the
  // previous call's when another connection, of this process or another,
  // has committed to the file in between. One statement; calls wait for
  // each other. Errors: kDatabaseClosed after Close, the driver's error.
  Result<int64_t> DataVersion();

  const std::string& path() const { return path_; }

 private:
  Status WithWriteTxStatus(const std::function<Status(Connection&)>& fn);
  void Return(std::unique_ptr<Connection> conn);

  // Fixed at construction.
  const std::string path_;
  const DatabaseOptions options_;

  // Serialises the writes of every connection of this database.
  Mutex write_mu_;
  std::atomic<uint64_t> write_count_{0};  // see WriteCount; its connections add to it

  Mutex pool_mu_;
  CondVar pool_cv_;  // a connection returned or a slot freed
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(pool_mu_);
  int open_count_ GUARDED_BY(pool_mu_) = 0;  // idle and lent
  bool closed_ GUARDED_BY(pool_mu_) = false;

  // The ping thread's loop: runs one ping per request until asked to stop.
  void AnswerPings();
  // Stops the ping thread and waits for it to end.
  void StopPinging();

  Mutex version_mu_;  // taken before pool_mu_ when both are held
  std::unique_ptr<Connection> version_conn_ GUARDED_BY(version_mu_);

  Mutex ping_mu_;     // taken before pool_mu_ when both are held
  CondVar ping_cv_;   // a ping asked for or answered, or the thread to stop
  // Opened by Open; used by the ping thread outside ping_mu_ while a ping
  // runs, and closed only after that thread has ended.
  std::unique_ptr<Connection> ping_conn_ GUARDED_BY(ping_mu_);
  std::thread ping_thread_ GUARDED_BY(ping_mu_);
  uint64_t pings_asked_ GUARDED_BY(ping_mu_) = 0;
  uint64_t pings_answered_ GUARDED_BY(ping_mu_) = 0;  // equal: none in flight
  Status last_ping_ GUARDED_BY(ping_mu_);             // the answer to ping pings_answered_
  bool ping_stop_ GUARDED_BY(ping_mu_) = false;
};

// ---------------------------------------------------------------------------
// The process-wide database.

// The database opened by InitSqliteDBAt (closed or not), or null before it.
// Thread-safe.
std::shared_ptr<Database> CurrentDatabase();

// Opens the database file at `path` (created with mode 0600 when missing) and
// makes it the process-wide database, replacing any earlier one. On failure
// logs "sqlite open err: <driver text>" and returns kSqliteOpenErr; the
// process-wide database is then absent.
Status InitSqliteDBAt(const std::string& path);

// Closes the process-wide database; succeeds when there is none. A failure is
// logged as "sqlite close err: <driver text>" and returned as
// kSqliteCloseErr. The handle stays in place, closed, so IsSqliteReady is
// false afterwards; InitSqliteDBAt may open a database again.
Status CloseSqliteDB();

// True when the process-wide database exists and answers "SELECT 1".
bool IsSqliteReady();

// True when a table (not a view) of that name exists; a failed query or a
// missing database counts as false.
bool tableExists(std::string_view name);

}  // namespace kelto
