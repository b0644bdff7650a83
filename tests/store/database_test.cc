/*
 * Tests the SQLite-backed Database and the process-wide helpers around it: InitSqliteDBAt,
 * CloseSqliteDB, IsSqliteReady, CurrentDatabase and tableExists. The fixture supplies a temporary
 * path_ and dir_, SQL helpers and log capture. Tests either open a Database directly with
 * Database::Open or install one with InitSqliteDBAt. They then lease connections with Acquire, or
 * run work through WithConnection and WithWriteTx. Contention is staged from outside in two ways:
 * HeldConnection pins a pooled connection on another thread, and ReaderSlotsHeldElsewhere forks a
 * child that locks the WAL index's reader bytes. Busy retries and commits are checked by reading
 * counters from the default metrics registry before and after.
 */
#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "util/metrics.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the permission bits of `path`, including setuid, setgid and sticky, so a regular file
// stat reports as 0100600 yields 0600. A failed stat gives 0, which no test expects, so a missing
// file fails the mode check instead of passing it.
mode_t FileMode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A connection of `db` held by another thread, so that the caller's next
// Acquire opens a second one.
class HeldConnection {
 public:
  // The lambda copies the shared_ptr, so the Database outlives the worker. The constructor spins
  // until the worker's Acquire has returned. The lease stays alive inside the lambda until
  // release_ is set, so the pool cannot hand that connection back to the caller.
  explicit HeldConnection(std::shared_ptr<Database> db) {
    thread_ = std::thread([this, db] {
      Result<Database::Lease> lease = db->Acquire();
      ready_ = true;
      while (!release_) std::this_thread::yield();
    });
    while (!ready_) std::this_thread::yield();
  }
  // release_ must be set before join: the worker only drops its lease and returns after it sees
  // the flag, so joining first would wait forever.
  ~HeldConnection() {
    release_ = true;
    thread_.join();
  }

 private:
  // ready_ is written by the worker and release_ by the destructor, and each is spun on by the
  // other thread; both are atomic so the spins see the writes.
  std::atomic<bool> ready_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

class DatabaseTest : public TempDbTest {};

TEST_F(DatabaseTest, CreatesTheFileWithMode0600AndKeepsAnExistingMode) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  // Creating a table writes through the connection, so the -wal file exists by the time its mode
  // is checked.
  Exec("CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(FileMode(path_), 0600u);
  // WAL's side files take the database file's mode.
  EXPECT_EQ(FileMode(path_ + "-wal"), 0600u);
  ASSERT_TRUE(CloseSqliteDB().has_value());

  std::string other = dir_ + "/existing.db";
  // A zero-length file is taken by SQLite as an empty database, so the open succeeds and only the
  // mode handling is under test.
  std::ofstream(other).close();
  ASSERT_EQ(chmod(other.c_str(), 0640), 0);
  ASSERT_TRUE(InitSqliteDBAt(other).has_value());
  Exec("CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(FileMode(other), 0640u);
}

TEST_F(DatabaseTest, EveryConnectionGetsTheSettings) {
  Result<std::shared_ptr<Database>> db = Database::Open(path_);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // Hold one connection elsewhere so the checks below also cover a second one.
  HeldConnection held(*db);
  // While `held` lives, this lease cannot be the pooled connection the other thread holds.
  Result<Database::Lease> lease = (*db)->Acquire();
  ASSERT_TRUE(lease.has_value());
  struct Case {
    const char* pragma;
    const char* expected;
  };
  const Case kCases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", "1"},  // NORMAL
      // The busy timeout is a handler of our own that counts its waits:
      // ALockHeldElsewhereIsWaitedForAndCounted.
      {"PRAGMA temp_store", "2"},  // MEMORY
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pragma);
    std::string value;
    ASSERT_TRUE((*lease)->Query(c.pragma, {}, [&](const Row& row) { value = row.Text(0); }));
    EXPECT_EQ(value, c.expected);
  }
}

// The value of one sample in the process's metrics; -1 when absent.
double MetricValue(const std::string& sample) {
  // The search text starts with a newline and ends with a space, so only a line holding exactly
  // this sample matches. A longer name that merely ends in it does not match, and neither does one
  // that continues past it. With "\nkelto_db_busy_retries_total 3\n", `at` points at the newline.
  // Skipping the name plus two characters leaves "3\n...", and stod stops at the newline, giving
  // 3.
  const std::string text = metrics::DefaultRegistry().Expose();
  const size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + sample.size() + 2));
}

TEST_F(DatabaseTest, ALockHeldElsewhereIsWaitedForAndCounted) {
  Result<std::shared_ptr<Database>> db = Database::Open(path_);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  {
    Result<Database::Lease> lease = (*db)->Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec("CREATE TABLE t (x INTEGER)").has_value());
  }
  // Another process (here another handle, which our write lock does not
  // know) holds SQLite's write lock for a moment.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The registry is shared by the whole test process, so counters are read before and after and
  // only the differences are checked.
  const double retries_before = MetricValue("kelto_db_busy_retries_total");
  const double committed_before = MetricValue(R"(kelto_db_transactions_total{result="committed"})");
  // The other handle commits after 300 ms, and only then can WithWriteTx take SQLite's write lock.
  // Until then the busy handler keeps waiting and counting.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  Status written = (*db)->WithWriteTx([](Connection& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t (x) VALUES (1)"));
    return Ok();
  });
  release.join();
  sqlite3_close(other);
  // Checked only after the join and close, so the raw handle is closed even when the write failed.
  EXPECT_TRUE(written.has_value()) << written.error().message();
  EXPECT_GE(MetricValue("kelto_db_busy_retries_total") - retries_before, 2);
  EXPECT_EQ(MetricValue(R"(kelto_db_transactions_total{result="committed"})") - committed_before, 1);
}

TEST_F(DatabaseTest, UnusablePathFailsAtOpen) {
  std::string not_a_database = dir_ + "/garbage.db";
  std::ofstream(not_a_database) << std::string(4096, 'x');
  std::string directory = dir_ + "/folder";
  std::filesystem::create_directory(directory);
  // The three paths fail differently: one has no parent folder, one is 4096 bytes that are not a
  // database, and one is a folder. Every path must produce the same kSqliteOpenErr with the fixed
  // short message. The detail goes only to the log, after the "sqlite open err: " prefix.
  const std::string kPaths[] = {dir_ + "/missing/kelto-admin.db", not_a_database, directory};
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    CaptureLog();
    Status opened = InitSqliteDBAt(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(kSqliteOpenErr));
    EXPECT_EQ(opened.error().message(), "sqlite open err");
    EXPECT_THAT(LogText(), HasSubstr("sqlite open err: "));
    // A failed open must not leave a database behind that reports ready.
    EXPECT_FALSE(IsSqliteReady());
  }
}

TEST_F(DatabaseTest, ReadinessFollowsOpenAndClose) {
  // A failed open leaves no database behind.
  ASSERT_FALSE(InitSqliteDBAt(dir_ + "/missing/x.db").has_value());
  EXPECT_FALSE(IsSqliteReady());
  // Closing when nothing is open still succeeds.
  EXPECT_TRUE(CloseSqliteDB().has_value());

  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  EXPECT_TRUE(IsSqliteReady());
  ASSERT_TRUE(CloseSqliteDB().has_value());
  EXPECT_FALSE(IsSqliteReady());
  EXPECT_TRUE(CloseSqliteDB().has_value());  // a second close is harmless
  // After a close, CurrentDatabase still returns an object, but its Acquire fails with
  // kDatabaseClosed rather than opening a connection.
  Result<Database::Lease> lease = CurrentDatabase()->Acquire();
  ASSERT_FALSE(lease.has_value());
  EXPECT_TRUE(lease.error().Is(kDatabaseClosed));

  // The same process can open a database again.
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  EXPECT_TRUE(IsSqliteReady());
}

// Another process holding every reader slot of the WAL index (bytes 123 to
// 127 of the -shm file). SQLite's readers do not use the busy handler for
// these: they retry on their own for about ten seconds.
class ReaderSlotsHeldElsewhere {
 public:
  // fcntl record locks belong to a process, so only a separate process can make this process's own
  // connections see the reader bytes as taken. The ready pipe carries the child's one-byte
  // verdict, '1' if it got the lock and '0' if not. The release pipe keeps the child waiting until
  // the parent closes its write end. If either pipe fails, pid_ stays -1 and held() is false, so
  // the test's assertion fails instead of hanging.
  explicit ReaderSlotsHeldElsewhere(const std::string& db_path) {
    const std::string shm = db_path + "-shm";
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    // fork returns 0 in the child, which takes the lock, reports, and then blocks until released.
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test process has other threads.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(shm.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // Bytes 123 to 127 of the -shm file, per the class comment, locked as one range of five
      // bytes.
      lock.l_start = 123;
      lock.l_len = 5;
      // F_SETLK does not wait: if any of the bytes are already locked elsewhere, the child reports
      // '0' at once.
      char held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
      (void)!::write(ready[1], &held, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char held = '0';
    // A failed fork (-1) skips the read. A child that could not lock, or a pipe that closed early,
    // also leaves held_ false.
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == '1';
    ::close(ready[0]);
  }
  // Closing the release end first makes the child's read return and the child exit. Only then can
  // waitpid reap it without blocking forever.
  ~ReaderSlotsHeldElsewhere() {
    if (release_fd_ >= 0) ::close(release_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

// The health probe's ping answers within its deadline whatever another
// party holds: a write transaction leaves WAL readers alone, so the ping
// succeeds; with every reader slot taken it fails at its deadline instead
// of waiting out SQLite's own retries. Once the locks go it succeeds again.
TEST_F(DatabaseTest, PingAnswersPromptlyWhateverIsHeldOnTheFile) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
  // Times one readiness check; each call must finish within three seconds whatever its result.
  auto ping = [] {
    auto started = std::chrono::steady_clock::now();
    bool ready = IsSqliteReady();
    // Generous: SQLite alone would take about ten seconds here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    return ready;
  };
  EXPECT_TRUE(ping());

  {
    SCOPED_TRACE("exclusive write transaction on another connection");
    sqlite3* raw = nullptr;
    // A separate handle opened without SQLITE_OPEN_CREATE. SqliteHandle closes it at the end of
    // the block.
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    SqliteHandle other(raw);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_TRUE(ping());
    // Rolled back before `other` closes the handle, so row 2 never lands in the table.
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  {
    SCOPED_TRACE("every reader slot held by another process");
    ReaderSlotsHeldElsewhere slots(path_);
    ASSERT_TRUE(slots.held());
    EXPECT_FALSE(ping());
    // Against the same held slots, the second ping must also return within the deadline rather
    // than wait for the first one to end.
    EXPECT_FALSE(ping()) << "a ping still running is not waited for again";
  }
  // The ping left running ends soon after the locks go.
  bool ready_again = false;
  // Up to 50 pings, each still bound by the three-second check, until one reports ready.
  for (int i = 0; i < 50 && !ready_again; ++i) ready_again = ping();
  EXPECT_TRUE(ready_again);
}

TEST_F(DatabaseTest, TableExistsOnlyForTables) {
  // Called before any InitSqliteDBAt in this test.
  EXPECT_FALSE(tableExists("anything"));  // no database at all
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE present (x INTEGER); CREATE VIEW looking AS SELECT x FROM present;");
  EXPECT_TRUE(tableExists("present"));
  EXPECT_FALSE(tableExists("absent"));
  // A view with the name is not counted; only tables are.
  EXPECT_FALSE(tableExists("looking"));
  // The whole string is taken as a name, quotes included, so it matches no table.
  EXPECT_FALSE(tableExists("present' OR '1'='1"));
}

TEST_F(DatabaseTest, UniqueViolationsAreTold) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE peer (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER NOT NULL)");
  Result<Database::Lease> lease = CurrentDatabase()->Acquire();
  ASSERT_TRUE(lease.has_value());
  Connection& conn = **lease;
  // The first row in the empty table gets id 1, which the same_id insert below collides with.
  ASSERT_TRUE(conn.Exec("INSERT INTO peer(name, n) VALUES(?, ?)", {"alice", 1}));

  Result<Connection::ExecResult> duplicate = conn.Exec("INSERT INTO peer(name, n) VALUES(?, ?)", {"alice", 2});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(IsUniqueViolation(duplicate.error()));
  // The message carries SQLite's own text with the extended result code in parentheses.
  EXPECT_THAT(duplicate.error().message(), HasSubstr("UNIQUE constraint failed: peer.name (2067)"));

  Result<Connection::ExecResult> same_id = conn.Exec("INSERT INTO peer(id, name, n) VALUES(1, 'bob', 1)");
  ASSERT_FALSE(same_id.has_value());
  EXPECT_TRUE(IsUniqueViolation(same_id.error()));

  // Column n is NOT NULL with no default, so leaving it out fails. That is a constraint error, but
  // not a unique one.
  Result<Connection::ExecResult> not_null = conn.Exec("INSERT INTO peer(name) VALUES('carol')");
  ASSERT_FALSE(not_null.has_value());
  EXPECT_FALSE(IsUniqueViolation(not_null.error()));
  EXPECT_THAT(not_null.error().message(), HasSubstr("NOT NULL constraint failed: peer.n (1299)"));

  CaptureLog();
  // StorageFailure reports the error as kSystemError. The SQLite detail is only logged.
  Error reported = StorageFailure(duplicate.error());
  EXPECT_TRUE(reported.Is(kSystemError));
  EXPECT_THAT(LogText(), HasSubstr("UNIQUE constraint failed: peer.name (2067)"));
}

TEST_F(DatabaseTest, ParametersAndRows) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, n TEXT)");
  Result<Database::Lease> lease = CurrentDatabase()->Acquire();
  ASSERT_TRUE(lease.has_value());
  Connection& conn = **lease;
  std::optional<std::string> absent;
  const std::string with_nul("a\0b", 3);
  Result<Connection::ExecResult> inserted = conn.Exec(
      "INSERT INTO t VALUES(?, ?, ?, ?)", {int64_t{1} << 40, 2.5, with_nul, absent});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  EXPECT_EQ(inserted->changes, 1);
  EXPECT_EQ(inserted->last_insert_id, 1);

  int rows = 0;
  ASSERT_TRUE(conn.Query("SELECT i, d, s, n FROM t", {}, [&](const Row& row) {
    ++rows;
    EXPECT_EQ(row.Int64(0), int64_t{1} << 40);
    EXPECT_EQ(row.Double(1), 2.5);
    EXPECT_EQ(row.Text(2), with_nul);
    // A NULL column reads back through OptText as nullopt, not as an empty string.
    EXPECT_EQ(row.OptText(3), std::nullopt);
  }));
  EXPECT_EQ(rows, 1);

  // The SQL has two placeholders and one argument. The count is checked against the statement, and
  // the message names both numbers.
  Result<Connection::ExecResult> miscounted = conn.Exec("SELECT ?, ?", {1});
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_EQ(miscounted.error().message(), "sql: expected 2 arguments, got 1");
  // Exec takes a single statement, so two separated by a semicolon are refused.
  Result<Connection::ExecResult> two = conn.Exec("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
}

TEST_F(DatabaseTest, SameStatementNestedInsideItsOwnQuery) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  Result<Database::Lease> lease = CurrentDatabase()->Acquire();
  ASSERT_TRUE(lease.has_value());
  Connection& conn = **lease;
  const std::string kSql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  std::vector<std::string> pairs;
  // The callback runs the same SQL again while the outer statement is still stepping, so the inner
  // run must not reset the outer one's statement. The outer rows are 1, 2 and 3. The inner runs
  // yield 1, 2, 3, then 2, 3, then 3. Joined per pair, that gives 11, 12, 13, 22, 23, 33.
  ASSERT_TRUE(conn.Query(kSql, {1}, [&](const Row& outer) {
    int64_t x = outer.Int64(0);
    Status inner = conn.Query(kSql, {x}, [&](const Row& row) {
      pairs.push_back(std::to_string(x) + std::to_string(row.Int64(0)));
    });
    EXPECT_TRUE(inner.has_value());
  }));
  EXPECT_THAT(pairs, ElementsAre("11", "12", "13", "22", "23", "33"));
}

TEST_F(DatabaseTest, WriteTransactionsCommitRollBackAndNest) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE t (x INTEGER)");
  std::shared_ptr<Database> db = CurrentDatabase();
  const auto insert = [](Connection& conn, int x) -> Status {
    TRY(conn.Exec("INSERT INTO t VALUES(?)", {x}));
    return Ok();
  };

  EXPECT_TRUE(db->WithWriteTx([&](Connection& conn) { return insert(conn, 1); }));

  // The first insert succeeds, but the returned failure rolls the whole transaction back, so 2
  // never appears below.
  Status failed = db->WithWriteTx([&](Connection& conn) -> Status {
    TRY(insert(conn, 2));
    return Fail("stop");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "stop");

  // A failing inner transaction undoes only its own work.
  EXPECT_TRUE(db->WithWriteTx([&](Connection& conn) -> Status {
    TRY(insert(conn, 3));
    Status inner = db->WithWriteTx([&](Connection& nested) -> Status {
      // A nested WithWriteTx on the same thread hands back the very same Connection.
      EXPECT_EQ(&nested, &conn);
      TRY(insert(nested, 4));
      return Fail("inner");
    });
    EXPECT_FALSE(inner.has_value());
    return db->WithWriteTx([&](Connection& nested) { return insert(nested, 5); });
  }));

  // An exception thrown inside propagates out of WithWriteTx, and the insert of 6 does not survive
  // it.
  EXPECT_THROW(db->WithWriteTx([&](Connection& conn) -> Status {
    (void)insert(conn, 6);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  // A value from the transaction comes back through Result<T>.
  Result<int64_t> counted = db->WithWriteTx([&](Connection& conn) -> Result<int64_t> {
    TRY(insert(conn, 7));
    std::optional<int64_t> n = TRY(conn.QueryInt64("SELECT COUNT(*) FROM t"));
    return n.value_or(-1);
  });
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, 4);

  EXPECT_THAT(Column("SELECT x FROM t ORDER BY x"), ElementsAre("1", "3", "5", "7"));
}

TEST_F(DatabaseTest, TransactionsOnlyThroughWithWriteTx) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE t (x INTEGER)");
  Result<Database::Lease> lease = CurrentDatabase()->Acquire();
  ASSERT_TRUE(lease.has_value());
  Connection& conn = **lease;
  // Explicit BEGIN is refused, whether sent alone through Exec or as part of a script through
  // ExecScript.
  EXPECT_FALSE(conn.Exec("BEGIN").has_value());
  // sqlite3_get_autocommit is nonzero only while no transaction is open, so the refused BEGIN left
  // none behind.
  EXPECT_TRUE(sqlite3_get_autocommit(conn.raw()));
  EXPECT_FALSE(conn.ExecScript("BEGIN; INSERT INTO t VALUES (1);").has_value());
  EXPECT_TRUE(sqlite3_get_autocommit(conn.raw()));
  // The script's INSERT did not run either: the table is still empty.
  EXPECT_THAT(Column("SELECT COUNT(*) FROM t"), ElementsAre("0"));
}

TEST_F(DatabaseTest, HelpersOnOneThreadShareItsConnection) {
  // With a pool of one, any nested call that asked the pool for a second connection would wait on
  // itself forever.
  Result<std::shared_ptr<Database>> opened = Database::Open(path_, {.max_connections = 1});
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Database> db = *opened;
  // With one connection a second lease on the same thread must not wait.
  Status done = db->WithConnection([&](Connection& outer) -> Status {
    TRY(outer.ExecScript("CREATE TABLE t (x INTEGER)"));
    return db->WithWriteTx([&](Connection& tx) -> Status {
      EXPECT_EQ(&tx, &outer);
      TRY(tx.Exec("INSERT INTO t VALUES (1)"));
      // Reads on the thread see the transaction's own write.
      return db->WithConnection([&](Connection& inner) -> Status {
        std::optional<int64_t> n = TRY(inner.QueryInt64("SELECT COUNT(*) FROM t"));
        EXPECT_EQ(n, 1);
        return Ok();
      });
    });
  });
  EXPECT_TRUE(done.has_value());
}

TEST_F(DatabaseTest, ConcurrentWritersLoseNoWrites) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  Exec("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"
       "CREATE TABLE item (thread INTEGER, i INTEGER);");
  std::shared_ptr<Database> db = CurrentDatabase();
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write what was read plus one: only serialised
        // transactions keep every increment.
        Status incremented = db->WithWriteTx([](Connection& conn) -> Status {
          std::optional<int64_t> n = TRY(conn.QueryInt64("SELECT n FROM counter"));
          TRY(conn.Exec("UPDATE counter SET n = ?", {n.value_or(0) + 1}));
          return Ok();
        });
        // The item insert runs outside any write transaction, so 8 × 100 = 800 rows checks that
        // plain writes from many threads also all land.
        Status inserted = db->WithConnection([&](Connection& conn) -> Status {
          TRY(conn.Exec("INSERT INTO item VALUES (?, ?)", {t, i}));
          return Ok();
        });
        if (!incremented.has_value() || !inserted.has_value()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Value("SELECT n FROM counter"), std::to_string(kThreads * kRounds));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM item"), std::to_string(kThreads * kRounds));
}

TEST_F(DatabaseTest, WriteCountAndDataVersionTellOfChanges) {
  ASSERT_TRUE(InitSqliteDBAt(path_).has_value());
  std::shared_ptr<Database> db = CurrentDatabase();
  Exec("CREATE TABLE t (x INTEGER)");
  // The lease is held in an optional so it can be dropped before the database is closed below.
  std::optional<Result<Database::Lease>> lease(db->Acquire());
  ASSERT_TRUE(lease->has_value());
  // Three dereferences unwrap the optional, then the Result, then the Lease, down to its
  // Connection.
  Connection& conn = ***lease;

  // Every write this process finishes counts once; reads and failed
  // transactions do not.
  struct Case {
    const char* name;
    std::function<void()> run;
    uint64_t counted;
  };
  const Case kCases[] = {
      {"a read", [&] { ASSERT_TRUE(conn.QueryInt64("SELECT COUNT(*) FROM t").has_value()); }, 0},
      {"a write statement", [&] { ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (1)").has_value()); }, 1},
      {"a script", [&] { ASSERT_TRUE(conn.ExecScript("INSERT INTO t VALUES (2)").has_value()); }, 1},
      {"a committed transaction with two writes and a savepoint",
       [&] {
         ASSERT_TRUE(db->WithWriteTx([](Connection& tx) -> Status {
                       TRY(tx.Exec("INSERT INTO t VALUES (3)"));
                       // Connection::WithWriteTx nests inside the open transaction. The two
                       // inserts and the inner level together count as one finished write.
                       return tx.WithWriteTx([](Connection& inner) -> Status {
                         TRY(inner.Exec("INSERT INTO t VALUES (4)"));
                         return Ok();
                       });
                     }).has_value());
       },
       1},
      {"a rolled-back transaction",
       [&] {
         ASSERT_FALSE(db->WithWriteTx([](Connection& tx) -> Status {
                        TRY(tx.Exec("INSERT INTO t VALUES (5)"));
                        return Fail("undo");
                      }).has_value());
       },
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = db->WriteCount();
    c.run();
    EXPECT_EQ(db->WriteCount(), before + c.counted);
  }

  // data_version moves with commits of other connections, the pool's and
  // another process's alike, and stays put otherwise.
  Result<int64_t> first = db->DataVersion();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(db->DataVersion().value(), *first);
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (6)").has_value());
  Result<int64_t> after_pool = db->DataVersion();
  EXPECT_NE(after_pool.value(), *first);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (7)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_NE(db->DataVersion().value(), *after_pool);

  // Closing closes its connection too: the last one out removes the WAL.
  lease.reset();
  ASSERT_TRUE(CloseSqliteDB().has_value());
  // The Database object still exists through `db`, but once closed it answers with
  // kDatabaseClosed.
  Result<int64_t> closed = db->DataVersion();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(kDatabaseClosed));
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
}

TEST(StoreErrorsTest, NotFoundErrors) {
  struct Case {
    const FixedError* error;
    bool not_found;
  };
  const Case kCases[] = {
      {&kPeerNotFound, true},     {&kAdminNotFound, true},  {&kConfigNotExist, true},
      {&kSystemError, false},     {&kSqliteNotInitialized, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error->message());
    // Only the three not-found errors count as not found.
    EXPECT_EQ(IsNotFound(*c.error), c.not_found);
  }
  // An Error built from a string is never taken as a not-found error, whatever its text.
  EXPECT_FALSE(IsNotFound(Error("wrong password")));  // same text, not the value
  EXPECT_FALSE(Error(kPeerNotFound).Is(kAdminNotFound));
  // The two errors share a message but stay distinct, so identity comes from the error value and
  // not from its text.
  EXPECT_EQ(kPeerNotFound.message(), kAdminNotFound.message());
}

}  // namespace
}  // namespace kelto
