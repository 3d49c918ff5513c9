// A thin layer over one SQLite connection. Every statement takes its values
// through bound parameters; SQL text is always a constant of this program.
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::devcloud {

// A value bound to a statement parameter. std::monostate binds NULL.
using SqlValue =
    std::variant<std::monostate, int64_t, double, std::string_view>;

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds parameters 1..n in order.
  Status Bind(std::initializer_list<SqlValue> values);
  // Advances to the next row: true with a row, false when done.
  Result<bool> Step();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::optional<double> OptDouble(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  // Opens (creating when missing) the database file; ":memory:" works too.
  static Result<std::unique_ptr<Db>> Open(const std::filesystem::path& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs constant SQL (one or more statements, no parameters).
  Status ExecScript(const char* sql);
  Result<Stmt> Prepare(const char* sql);
  // Prepares, binds and runs a statement that returns no rows.
  Status Exec(const char* sql, std::initializer_list<SqlValue> values = {});
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Statements of Exec, by the address of their constant SQL text.
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// Runs BEGIN now and ROLLBACK at scope end unless Commit succeeded.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) {}
  ~Transaction();
  Status Begin();
  Status Commit();

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace korvane::devcloud
