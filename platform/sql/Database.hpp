// The application's database: one write connection, on which write
// transactions run one at a time in the order they were asked for, and a small
// pool of read connections whose transactions see consistent snapshots (WAL).
// An in-memory database has a single connection that serves both. A Database
// is a handle: copies share the same connections.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <sql/Connection.hpp>

namespace sql {

struct DatabaseOptions {
  // Read connections opened at most (on demand) for a database file.
  int readerCount = 4;
  // How long a connection waits for a lock held by another connection or process.
  std::chrono::milliseconds busyTimeout{5000};
};

class Database {
 public:
  // Opens (creating when missing) a database file in WAL mode with foreign keys on.
  static Database open(const std::filesystem::path& file, DatabaseOptions options = {});
  // A private database in memory, gone when the last handle goes.
  static Database openInMemory(DatabaseOptions options = {});

  // Runs `body` in one write transaction (BEGIN IMMEDIATE ... COMMIT) and
  // returns its result. An exception from `body` or from the commit rolls the
  // transaction back and propagates. Calling write from inside a write on the
  // same thread throws Error instead of deadlocking.
  template <class F>
  auto write(F&& body) const -> std::invoke_result_t<F&, Connection&> {
    return run(std::forward<F>(body), Access::writeTransaction);
  }
  // Runs `body` on the write connection outside any transaction (VACUUM,
  // migrations), still one at a time with the write transactions.
  template <class F>
  auto writeWithoutTransaction(F&& body) const -> std::invoke_result_t<F&, Connection&> {
    return run(std::forward<F>(body), Access::writeConnection);
  }
  // Runs `body` in one read transaction on a snapshot taken when it starts:
  // writes committed meanwhile are not seen, and a write attempted inside fails.
  template <class F>
  auto read(F&& body) const -> std::invoke_result_t<F&, Connection&> {
    return run(std::forward<F>(body), Access::readTransaction);
  }

  bool isInMemory() const;
  const DatabaseOptions& options() const;

 private:
  enum class Access { writeTransaction, writeConnection, readTransaction };
  struct Impl;
  explicit Database(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void runAccess(const std::function<void(Connection&)>& body, Access access) const;

  template <class F>
  auto run(F&& body, Access access) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(!std::is_reference_v<R>, "a database access returns a value, not a reference");
    if constexpr (std::is_void_v<R>) {
      runAccess([&](Connection& c) { body(c); }, access);
    } else {
      std::optional<R> result;
      runAccess([&](Connection& c) { result.emplace(body(c)); }, access);
      return std::move(*result);
    }
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace sql
