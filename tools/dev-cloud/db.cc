/*
 * Runs SQL on one SQLite connection and turns SQLite's return codes into Status and Result values
 * with the connection's error text. Queries go through Prepare, then Bind, then Step until it
 * gives false, with the column readers used between steps. Statements without rows go through
 * Exec, which keeps them prepared for the next call. A Stmt borrows the connection, so it must be
 * gone before the Db is destroyed. Transaction wraps a group of such calls and undoes them unless
 * Commit succeeded.
 */
#include "db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::devcloud {
namespace {

Error SqlError(sqlite3* db, std::string_view what) {
  return Errorf("sqlite {}: {}", what, sqlite3_errmsg(db));
}

// SQLite counts parameters from 1, while the column readers below count from 0. The first value
// that fails to bind ends the loop.
Status BindAll(sqlite3* db, sqlite3_stmt* stmt,
               std::initializer_list<SqlValue> values) {
  int index = 1;
  for (const SqlValue& v : values) {
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the text, since a string_view may not outlive this
      // call. The explicit size means no terminating NUL is needed.
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    if (rc != SQLITE_OK) return SqlError(db, "bind");
    ++index;
  }
  return {};
}

}  // namespace

// The source is left with a null statement, so the two destructors finalize it once.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Does not reset the statement, and SQLite refuses to bind to one that is part-way through its
// rows, so bind before the first Step.
Status Stmt::Bind(std::initializer_list<SqlValue> values) {
  return BindAll(db_, stmt_, values);
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db_, "step");
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<double> Stmt::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

std::string Stmt::Text(int col) const {
  // The text is fetched before its length, because this call may convert the value to UTF-8 and
  // change the byte count. NULL reads as an empty string; IsNull tells the two apart.
  const auto* p =
      reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

Result<std::unique_ptr<Db>> Db::Open(const std::filesystem::path& path) {
  // The file holds password and secret digests: a new one is the owner's
  // alone, and SQLite gives its journal files the same mode.
  if (path != ":memory:") {
    // O_CREAT applies mode 0600 only when it makes the file; an existing one keeps its mode. The
    // in-memory name is skipped, as a real file of that name would appear.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Errorf("open database {}: {}", path.string(),
                    std::strerror(errno));
    }
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it holds the message, so the
    // text is copied before the handle is closed.
    Error err = Errorf("open database {}: {}", path.string(),
                       raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_close(raw);
    return err;
  }
  // Waits up to 5000 ms for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return std::unique_ptr<Db>(new Db(raw));
}

Db::~Db() {
  // Statements go first: sqlite3_close refuses to close a connection that still has some, and it
  // would leak.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Status Db::ExecScript(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Errorf("sqlite exec: {}", msg != nullptr ? msg : "unknown");
    sqlite3_free(msg);
    return err;
  }
  return {};
}

Result<Stmt> Db::Prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  return Stmt(db_, stmt);
}

Status Db::Exec(const char* sql, std::initializer_list<SqlValue> values) {
  // Batches run the same few statements thousands of times; SQL texts are
  // constants, so their address names them.
  sqlite3_stmt*& stmt = cache_[sql];
  // A failed prepare leaves null in the cache, so the next call with this SQL tries again.
  if (stmt == nullptr &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return SqlError(db_, "prepare");
  }
  Status bound = BindAll(db_, stmt, values);
  int rc = bound ? sqlite3_step(stmt) : SQLITE_OK;
  // Reset at once so that no cached statement holds a read open.
  sqlite3_reset(stmt);
  // A reset keeps the bound values; without this they would carry over into a later call that
  // passes fewer.
  sqlite3_clear_bindings(stmt);
  if (!bound) return bound;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqlError(db_, "step");
  return {};
}

int64_t Db::Changes() const { return sqlite3_changes64(db_); }

Transaction::~Transaction() {
  if (open_) (void)db_.ExecScript("ROLLBACK");
}

Status Transaction::Begin() {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // half-way through the changes.
  if (Status s = db_.ExecScript("BEGIN IMMEDIATE"); !s) return s;
  open_ = true;
  return {};
}

Status Transaction::Commit() {
  // When COMMIT fails, open_ stays true and the destructor rolls back.
  if (Status s = db_.ExecScript("COMMIT"); !s) return s;
  open_ = false;
  return {};
}

}  // namespace korvane::devcloud
