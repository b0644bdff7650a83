#include "store/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/cleanup.h"
#include "util/metrics.h"
#include "util/log.h"

namespace kelto {
namespace {

// Applied to every new connection. The busy timeout comes first so that
// switching the journal mode waits for another process instead of failing.
// synchronous is set explicitly: this SQLite keeps FULL in WAL mode otherwise.
constexpr const char* kConnectionPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;";

// The connection each thread currently holds, per database. A thread rarely
// holds more than one, so a short list is enough.
struct ThreadBinding {
  const Database* db;
  Connection* conn;
};
thread_local std::vector<ThreadBinding> t_bindings;

// What the database counts for GET /metrics (util/metrics.h).
struct DatabaseMetrics {
  metrics::Registry& registry = metrics::DefaultRegistry();
  metrics::Histogram& write_lock_wait = registry.GetHistogram(
      "kelto_db_write_lock_wait_seconds",
      "Time a write waited for the process-wide database write lock.", metrics::kWaitBuckets);
  metrics::Counter& committed = Transactions("committed");
  metrics::Counter& rolled_back = Transactions("rolled_back");
  metrics::Counter& busy_retries = registry.GetCounter(
      "kelto_db_busy_retries_total",
      "Waits for a database lock held by another connection or process (SQLite busy).");

  metrics::Counter& Transactions(std::string result) {
    return registry.GetCounter("kelto_db_transactions_total",
                               "Write transactions, by how they ended.",
                               {{"result", std::move(result)}});
  }
};

DatabaseMetrics& databaseMetrics() {
  static DatabaseMetrics* database_metrics = new DatabaseMetrics;
  return *database_metrics;
}
[[maybe_unused]] const bool g_database_metrics_registered = (databaseMetrics(), true);

// How long a connection waits for a lock another connection holds.
constexpr int kBusyTimeoutMillis = 5000;

// SQLite's own busy handler (the one busy_timeout installs), counting its
// waits: sleeps of 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50 ms and then 100 ms
// each, until `timeout` milliseconds have gone.
int CountingBusyHandler(void* timeout, int retries) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  const int limit = static_cast<int>(reinterpret_cast<intptr_t>(timeout));
  int delay = kDelays[kSteps - 1];
  int waited = kTotals[kSteps - 1] + delay * (retries - (kSteps - 1));
  if (retries < kSteps) {
    delay = kDelays[retries];
    waited = kTotals[retries];
  }
  if (waited + delay > limit) {
    delay = limit - waited;
    if (delay <= 0) return 0;
  }
  databaseMetrics().busy_retries.Inc();
  sqlite3_sleep(delay);
  return 1;
}

void SetCountingBusyTimeout(sqlite3* db, int timeout_millis) {
  sqlite3_busy_handler(db, CountingBusyHandler,
                       reinterpret_cast<void*>(static_cast<intptr_t>(timeout_millis)));
}

Connection* BoundConnection(const Database* db) {
  for (const ThreadBinding& binding : t_bindings) {
    if (binding.db == db) return binding.conn;
  }
  return nullptr;
}

void Unbind(const Database* db) {
  auto it = std::find_if(t_bindings.begin(), t_bindings.end(),
                         [db](const ThreadBinding& binding) { return binding.db == db; });
  if (it != t_bindings.end()) t_bindings.erase(it);
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';';
  });
}

Status Bind(sqlite3* db, sqlite3_stmt* stmt, int index, const SqlValue& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else {
          // The parameters outlive the statement's run, and the bindings are
          // cleared before the statement is used again.
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      },
      value.storage());
  if (rc != SQLITE_OK) return Fail(SqliteError(db, rc));
  return Ok();
}

// The process-wide database.
Mutex g_database_mu;
std::shared_ptr<Database> g_database GUARDED_BY(g_database_mu);

}  // namespace

// ---------------------------------------------------------------------------

Error SqliteError(sqlite3* db, int rc) {
  int code = rc;
  std::string text;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    code = sqlite3_extended_errcode(db);
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  std::string message = fmt::format("{} ({})", text, code);
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return Error(kDuplicatedKey).With(message);
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return Error(kForeignKeyViolation).With(message);
    default:
      return Error(std::move(message));
  }
}

Error StorageFailure(const Error& driver_error) {
  LogError("{}", driver_error.message());
  return kSystemError;
}

std::string Placeholders(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// ---------------------------------------------------------------------------
// Row

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Row::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

bool Row::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Row::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Row::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Row::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  // column_bytes after column_text: the length of the text form.
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<int64_t> Row::OptInt64(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

std::optional<double> Row::OptDouble(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Double(column);
}

std::optional<std::string> Row::OptText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

// ---------------------------------------------------------------------------
// Connection

// A prepared statement on loan from the cache (reset and returned when the
// lease ends) or prepared for one use (finalized when the lease ends).
class Connection::StmtLease {
 public:
  explicit StmtLease(CachedStmt* cached) : cached_(cached), stmt_(cached->stmt.get()) {}
  explicit StmtLease(Stmt owned) : stmt_(owned.get()), owned_(std::move(owned)) {}
  StmtLease(StmtLease&& other) noexcept
      : cached_(std::exchange(other.cached_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        owned_(std::move(other.owned_)) {}
  StmtLease& operator=(StmtLease&&) = delete;
  ~StmtLease() {
    if (cached_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->in_use = false;
    }
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  CachedStmt* cached_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Stmt owned_;
};

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, Mutex* write_mu) {
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: Database::Open creates the file itself with mode
  // 0600, and a file removed while the server runs must not come back with
  // the default mode.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  SqliteHandle handle(raw);
  if (rc != SQLITE_OK) return SqliteError(handle.get(), rc);
  sqlite3_extended_result_codes(handle.get(), 1);
  rc = sqlite3_exec(handle.get(), kConnectionPragmas, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteError(handle.get(), rc);
  // The same timeout as the pragma's, with its waits counted.
  SetCountingBusyTimeout(handle.get(), kBusyTimeoutMillis);
  return std::make_unique<Connection>(PrivateTag(), std::move(handle), write_mu);
}

Result<std::unique_ptr<Connection>> Connection::OpenReadOnly(const std::string& uri,
                                                             Mutex* write_mu) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteHandle handle(raw);
  if (rc != SQLITE_OK) return SqliteError(handle.get(), rc);
  sqlite3_extended_result_codes(handle.get(), 1);
  SetCountingBusyTimeout(handle.get(), kBusyTimeoutMillis);
  return std::make_unique<Connection>(PrivateTag(), std::move(handle), write_mu);
}

Connection::~Connection() {
  // Statements first, then the handle (member order does the same; this keeps
  // it explicit).
  cache_.clear();
}

Status Connection::Close() {
  cache_.clear();
  sqlite3* raw = db_.release();
  int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(raw, rc);
    // Something still holds a statement: let SQLite close it once released.
    sqlite3_close_v2(raw);
    return Fail(err);
  }
  return Ok();
}

Result<Connection::StmtLease> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return StmtLease(&it->second);
  }
  // Cached texts are prepared as long-lived statements; a statement that is
  // already running on this connection (a nested use of the same text) gets a
  // fresh one-off copy.
  bool cache_it = it == cache_.end();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              cache_it ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return SqliteError(db_.get(), rc);
  if (stmt == nullptr) return Error("sql: empty statement");
  size_t used = static_cast<size_t>(tail - sql.data());
  if (!IsBlank(sql.substr(used))) return Error("sql: more than one statement");
  if (!cache_it) return StmtLease(std::move(stmt));

  if (cache_.size() >= kMaxCachedStatements) {
    std::erase_if(cache_, [](const auto& entry) { return !entry.second.in_use; });
  }
  auto [inserted, unused] = cache_.emplace(std::string(sql), CachedStmt{std::move(stmt), true});
  (void)unused;
  return StmtLease(&inserted->second);
}

Result<Connection::ExecResult> Connection::Run(sqlite3_stmt* stmt,
                                               std::span<const SqlValue> params,
                                               const RowCallback* on_row) {
  sqlite3* db = db_.get();
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(expected) != params.size()) {
    return Error(fmt::format("sql: expected {} arguments, got {}", expected, params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    TRY(Bind(db, stmt, static_cast<int>(i) + 1, params[i]));
  }

  // A write outside a transaction takes the write lock for this statement.
  if (holds_write_lock_ || sqlite3_stmt_readonly(stmt)) return Step(stmt, on_row);
  const auto wait_started = std::chrono::steady_clock::now();
  MutexLock write_lock(write_mu_);
  databaseMetrics().write_lock_wait.ObserveSince(wait_started);
  holds_write_lock_ = true;
  Cleanup release_flag([&] { holds_write_lock_ = false; });
  Result<ExecResult> result = Step(stmt, on_row);
  CountWrite();
  return result;
}

void Connection::CountWrite() {
  if (write_count_ != nullptr) write_count_->fetch_add(1, std::memory_order_release);
}

Result<Connection::ExecResult> Connection::Step(sqlite3_stmt* stmt, const RowCallback* on_row) {
  sqlite3* db = db_.get();
  int64_t changes_before = sqlite3_total_changes64(db);
  std::optional<Error> failure;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (on_row != nullptr) (*on_row)(Row(stmt));
      continue;
    }
    if (rc != SQLITE_DONE) failure = SqliteError(db, rc);
    break;
  }
  ExecResult result;
  result.changes = sqlite3_total_changes64(db) - changes_before;
  result.last_insert_id = sqlite3_last_insert_rowid(db);
  // Reset now so the statement's read snapshot ends before anything else.
  sqlite3_reset(stmt);

  if (tx_depth_ == 0 && !sqlite3_get_autocommit(db)) {
    // A BEGIN (or a SAVEPOINT) run as a plain statement would keep SQLite's
    // write lock while our own write lock is released; undo it.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return Error("sql: transactions are opened only through WithWriteTx");
  }
  if (failure.has_value()) return *failure;
  return result;
}

Result<Connection::ExecResult> Connection::Exec(std::string_view sql,
                                                std::span<const SqlValue> params) {
  StmtLease stmt = TRY(Prepare(sql));
  return Run(stmt.get(), params, nullptr);
}

Status Connection::Query(std::string_view sql, std::span<const SqlValue> params,
                         const RowCallback& on_row) {
  StmtLease stmt = TRY(Prepare(sql));
  TRY(Run(stmt.get(), params, &on_row));
  return Ok();
}

Result<std::optional<int64_t>> Connection::QueryInt64(std::string_view sql,
                                                      std::span<const SqlValue> params) {
  std::optional<int64_t> value;
  TRY(Query(sql, params, [&](const Row& row) {
    if (!value.has_value()) value = row.Int64(0);
  }));
  return value;
}

Status Connection::ExecScript(std::string_view sql) {
  if (holds_write_lock_) return ExecScriptLocked(sql);
  const auto wait_started = std::chrono::steady_clock::now();
  MutexLock write_lock(write_mu_);
  databaseMetrics().write_lock_wait.ObserveSince(wait_started);
  holds_write_lock_ = true;
  Cleanup release_flag([&] { holds_write_lock_ = false; });
  Status done = ExecScriptLocked(sql);
  CountWrite();
  return done;
}

Status Connection::ExecScriptLocked(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  std::optional<Error> failure;
  if (rc != SQLITE_OK) failure = SqliteError(db_.get(), rc);
  if (tx_depth_ == 0 && !sqlite3_get_autocommit(db_.get())) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return Fail("sql: transactions are opened only through WithWriteTx");
  }
  if (failure.has_value()) return Fail(*failure);
  return Ok();
}

Status Connection::ExecControl(std::string_view sql) {
  StmtLease stmt = TRY(Prepare(sql));
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(SqliteError(db_.get(), rc));
  return Ok();
}

Status Connection::WithWriteTx(const std::function<Status(Connection&)>& fn) {
  sqlite3* db = db_.get();
  if (tx_depth_ > 0) {
    std::string name = fmt::format("kelto_sp_{}", tx_depth_);
    Status begun = ExecControl("SAVEPOINT " + name);
    if (!begun.has_value()) return Fail(StorageFailure(begun.error()));
    ++tx_depth_;
    bool released = false;
    Cleanup undo([&] {
      --tx_depth_;
      // When SQLite has already rolled the whole transaction back there is no
      // savepoint left to undo.
      if (!released && !sqlite3_get_autocommit(db)) {
        std::string rollback = fmt::format("ROLLBACK TO {0}; RELEASE {0}", name);
        sqlite3_exec(db, rollback.c_str(), nullptr, nullptr, nullptr);
      }
    });
    Status result = fn(*this);
    if (!result.has_value()) return result;
    Status release = ExecControl("RELEASE " + name);
    if (!release.has_value()) return Fail(StorageFailure(release.error()));
    released = true;
    return Ok();
  }

  const auto wait_started = std::chrono::steady_clock::now();
  MutexLock write_lock(write_mu_);
  databaseMetrics().write_lock_wait.ObserveSince(wait_started);
  holds_write_lock_ = true;
  Cleanup release_flag([&] { holds_write_lock_ = false; });
  Status begun = ExecControl("BEGIN IMMEDIATE");
  if (!begun.has_value()) return Fail(StorageFailure(begun.error()));
  tx_depth_ = 1;
  bool committed = false;
  // Runs before the write lock is released (reverse order of declaration).
  Cleanup rollback([&] {
    tx_depth_ = 0;
    if (!committed && !sqlite3_get_autocommit(db)) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  });
  Cleanup count([&] {
    (committed ? databaseMetrics().committed : databaseMetrics().rolled_back).Inc();
  });
  Status result = fn(*this);
  if (!result.has_value()) return result;
  Status commit = ExecControl("COMMIT");
  if (!commit.has_value()) return Fail(StorageFailure(commit.error()));
  committed = true;
  CountWrite();
  return Ok();
}

// ---------------------------------------------------------------------------
// Database

Database::Lease::Lease(Lease&& other) noexcept
    : db_(std::move(other.db_)),
      conn_(std::exchange(other.conn_, nullptr)),
      owned_(std::move(other.owned_)) {}

Database::Lease::~Lease() {
  if (owned_ == nullptr) return;
  Unbind(db_.get());
  db_->Return(std::move(owned_));
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path,
                                                 DatabaseOptions options) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Error(fmt::format("open {}: {}", path, std::system_category().message(errno)));
  }
  if (options.max_connections < 1) options.max_connections = 1;
  auto db = std::make_shared<Database>(PrivateTag(), path, options);
  // Opens the first connection now so that an unusable file fails here.
  Result<Lease> first = db->Acquire();
  if (!first.has_value()) return first.error();
  // The ping's connection is opened here, where waiting is allowed: opening
  // reads the file and may wait out another process's lock. It gives up on a
  // lock quickly, as a ping answered after its deadline is worth nothing.
  std::unique_ptr<Connection> ping_conn = TRY(Connection::Open(path, &db->write_mu_));
  sqlite3_busy_timeout(ping_conn->raw(), static_cast<int>(kPingDeadline.count()));
  // Its first read loads the schema, which is the slow part of a first
  // ping; and its thread is started now, not by the first /healthz.
  TRY(ping_conn->Exec(kPingQuery));
  {
    MutexLock lock(&db->ping_mu_);
    db->ping_conn_ = std::move(ping_conn);
    try {
      db->ping_thread_ = std::thread([raw = db.get()] { raw->AnswerPings(); });
    } catch (const std::system_error& err) {
      return Error(fmt::format("ping thread: {}", err.what()));
    }
  }
  return db;
}

Database::~Database() {
  StopPinging();
  // Leases hold the database alive, so every connection is idle here.
  idle_.clear();
}

Result<Database::Lease> Database::Acquire() {
  if (Connection* bound = BoundConnection(this)) {
    return Lease(shared_from_this(), bound, nullptr);
  }
  std::unique_ptr<Connection> conn;
  {
    MutexLock lock(&pool_mu_);
    for (;;) {
      if (closed_) return Error(kDatabaseClosed);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      if (open_count_ < options_.max_connections) {
        ++open_count_;
        break;
      }
      pool_cv_.Wait(&pool_mu_);
    }
  }
  if (conn == nullptr) {
    // Opening reads the file; done outside the pool lock.
    Result<std::unique_ptr<Connection>> opened = Connection::Open(path_, &write_mu_);
    if (!opened.has_value()) {
      {
        MutexLock lock(&pool_mu_);
        --open_count_;
      }
      pool_cv_.Signal();
      return opened.error();
    }
    conn = std::move(*opened);
    conn->write_count_ = &write_count_;
  }
  Connection* raw = conn.get();
  t_bindings.push_back(ThreadBinding{this, raw});
  return Lease(shared_from_this(), raw, std::move(conn));
}

void Database::Return(std::unique_ptr<Connection> conn) {
  {
    MutexLock lock(&pool_mu_);
    if (!closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_count_;
    }
  }
  pool_cv_.Signal();
  // A connection returned after Close is closed here, outside the lock.
  conn.reset();
}

Status Database::WithWriteTxStatus(const std::function<Status(Connection&)>& fn) {
  Result<Lease> lease = Acquire();
  if (!lease.has_value()) return Fail(StorageFailure(lease.error()));
  return (*lease)->WithWriteTx(fn);
}

Result<int64_t> Database::DataVersion() {
  MutexLock lock(&version_mu_);
  {
    MutexLock pool_lock(&pool_mu_);
    if (closed_) return Error(kDatabaseClosed);
  }
  if (version_conn_ == nullptr) {
    // Its own connection: data_version is per connection, and a pooled one
    // is not the same from one call to the next. It only reads.
    Result<std::unique_ptr<Connection>> opened = Connection::Open(path_, &write_mu_);
    if (!opened.has_value()) return opened.error();
    version_conn_ = std::move(*opened);
  }
  Result<std::optional<int64_t>> version = version_conn_->QueryInt64("PRAGMA data_version");
  if (!version.has_value()) {
    version_conn_.reset();  // opened afresh next time
    return version.error();
  }
  if (!version->has_value()) return Error("sql: PRAGMA data_version returned no row");
  return **version;
}

Status Database::Ping() {
  const auto deadline = std::chrono::steady_clock::now() + kPingDeadline;
  MutexLock ping_lock(&ping_mu_);
  {
    MutexLock lock(&pool_mu_);
    if (closed_) return Error(kDatabaseClosed);
  }
  if (ping_stop_ || !ping_thread_.joinable()) return Error(kDatabaseClosed);
  if (pings_answered_ == pings_asked_) {
    ++pings_asked_;
    ping_cv_.SignalAll();
  }
  const uint64_t wanted = pings_asked_;
  while (pings_answered_ < wanted) {
    if (ping_stop_) return Error(kDatabaseClosed);
    if (!ping_cv_.WaitUntil(&ping_mu_, deadline) && pings_answered_ < wanted) {
      return Error(fmt::format("ping: no answer within {} ms", kPingDeadline.count()));
    }
  }
  return last_ping_;
}

void Database::AnswerPings() {
  MutexLock lock(&ping_mu_);
  for (;;) {
    while (!ping_stop_ && pings_answered_ == pings_asked_) ping_cv_.Wait(&ping_mu_);
    if (ping_stop_) return;
    const uint64_t asked = pings_asked_;
    Connection* conn = ping_conn_.get();
    // The ping runs without the lock, so callers can give up on it.
    ping_mu_.Unlock();
    Status answer = [&]() -> Status {
      TRY(conn->Exec(kPingQuery));
      return Ok();
    }();
    ping_mu_.Lock();
    last_ping_ = std::move(answer);
    pings_answered_ = asked;
    ping_cv_.SignalAll();
  }
}

void Database::StopPinging() {
  std::thread pinger;
  {
    MutexLock lock(&ping_mu_);
    ping_stop_ = true;
    pinger = std::move(ping_thread_);
  }
  ping_cv_.SignalAll();
  // A ping still running is waited for: the connection it uses closes next.
  if (pinger.joinable()) pinger.join();
}

Status Database::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    MutexLock lock(&pool_mu_);
    if (closed_) return Ok();
    closed_ = true;
    idle.swap(idle_);
    open_count_ -= static_cast<int>(idle.size());
  }
  pool_cv_.SignalAll();
  StopPinging();
  {
    MutexLock ping_lock(&ping_mu_);
    if (ping_conn_ != nullptr) idle.push_back(std::move(ping_conn_));
  }
  {
    MutexLock version_lock(&version_mu_);
    if (version_conn_ != nullptr) idle.push_back(std::move(version_conn_));
  }
  Status first_failure = Ok();
  for (std::unique_ptr<Connection>& conn : idle) {
    Status closed = conn->Close();
    if (!closed.has_value() && first_failure.has_value()) first_failure = closed;
  }
  return first_failure;
}

// ---------------------------------------------------------------------------
// The process-wide database.

std::shared_ptr<Database> CurrentDatabase() {
  MutexLock lock(&g_database_mu);
  return g_database;
}

Status InitSqliteDBAt(const std::string& path) {
  Result<std::shared_ptr<Database>> opened = Database::Open(path);
  std::shared_ptr<Database> previous;
  {
    MutexLock lock(&g_database_mu);
    previous = std::move(g_database);
    if (opened.has_value()) g_database = *opened;
  }
  if (!opened.has_value()) {
    LogError("sqlite open err: {}", opened.error().message());
    return Fail(kSqliteOpenErr);
  }
  return Ok();
}

Status CloseSqliteDB() {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return Ok();
  Status closed = db->Close();
  if (!closed.has_value()) {
    LogError("sqlite close err: {}", closed.error().message());
    return Fail(kSqliteCloseErr);
  }
  return Ok();
}

bool IsSqliteReady() {
  std::shared_ptr<Database> db = CurrentDatabase();
  return db != nullptr && db->Ping().has_value();
}

bool tableExists(std::string_view name) {
  std::shared_ptr<Database> db = CurrentDatabase();
  if (db == nullptr) return false;
  Result<Database::Lease> lease = db->Acquire();
  if (!lease.has_value()) return false;
  Result<std::optional<int64_t>> count = (*lease)->QueryInt64(
      "SELECT COUNT(1) FROM sqlite_master WHERE type='table' AND name=?", {name});
  return count.has_value() && count->value_or(0) > 0;
}

}  // namespace kelto
