/*
 * Checks how sql::Database runs callers' functions as read and write transactions, on a file in
 * WAL mode and in memory, and that sql::FairMutex is fair. A write commits when its function
 * returns and rolls back when it throws, while a read sees a fixed snapshot and may not change
 * data. Where the order of threads matters, promises or the mutex's waiting count hold one thread
 * back until another has got far enough.
 */
#include <sql/Database.hpp>
#include <sql/FairMutex.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "TempDir.hpp"

using namespace std::chrono_literals;
using sql::Connection;
using sql::Database;

namespace {

// dir comes before db because db is opened inside it; members are destroyed in reverse, so db goes
// before dir.
struct SqlDatabase : ::testing::Test {
  TempDir dir;
  Database db = Database::open(dir.file("orvane.sqlite"));
  void SetUp() override {
    db.write([](Connection& c) { c.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)"); });
  }
  int count(const Database& d) const {
    return d.read([](Connection& c) { return c.fetchValue<int>("SELECT count(*) FROM item"); });
  }
};

TEST_F(SqlDatabase, ConnectionsUseWALForeignKeysAndAFiveSecondBusyTimeout) {
  // One function runs on the writing and on a reading connection, since foreign_keys and
  // busy_timeout are set per connection. The timeout is in milliseconds.
  auto settings = [](Connection& c) {
    return std::tuple(c.fetchValue<std::string>("PRAGMA journal_mode"), c.fetchValue<int>("PRAGMA foreign_keys"),
                      c.fetchValue<int>("PRAGMA busy_timeout"));
  };
  EXPECT_EQ(db.writeWithoutTransaction(settings), std::tuple("wal", 1, 5000));
  EXPECT_EQ(db.read(settings), std::tuple("wal", 1, 5000));
}

TEST_F(SqlDatabase, AnExceptionRollsBackEveryStatementOfTheWrite) {
  EXPECT_THROW(db.write([](Connection& c) {
    c.execute("INSERT INTO item (id, n) VALUES (1, 1)");
    c.execute("INSERT INTO item (id, n) VALUES (1, 2)");  // primary key conflict
  }),
               sql::ConstraintError);
  // An exception of the caller's own also undoes the insert and comes out with its type kept.
  EXPECT_THROW(db.write([](Connection& c) {
    c.execute("INSERT INTO item (n) VALUES (3)");
    throw std::runtime_error("caller gave up");
  }),
               std::runtime_error);
  EXPECT_EQ(count(db), 0);
  db.write([](Connection& c) { c.execute("INSERT INTO item (n) VALUES (4)"); });
  EXPECT_EQ(count(db), 1);
}

TEST_F(SqlDatabase, AReadSeesOneSnapshotWhileAWriteIsInProgressAndCommits) {
  db.write([](Connection& c) { c.execute("INSERT INTO item (n) VALUES (0)"); });
  // inserted says the write has run its statements; checked keeps it uncommitted until the reader
  // has taken its first sum.
  std::promise<void> inserted, checked;
  std::thread writer([&] {
    db.write([&](Connection& c) {
      c.execute("INSERT INTO item (n) VALUES (1)");
      c.execute("UPDATE item SET n = n + 10");
      inserted.set_value();
      checked.get_future().wait();
    });
  });
  inserted.get_future().wait();
  auto seen = db.read([&](Connection& c) {
    std::vector<int> sums;
    // SQLite fixes a read snapshot no later than the first SELECT, so this one has to come before
    // checked lets the writer commit.
    sums.push_back(c.fetchValue<int>("SELECT sum(n) FROM item"));  // write not committed yet
    checked.set_value();
    // Joining inside the read works because in WAL mode a commit does not wait for open readers.
    writer.join();                                                 // now it has committed
    sums.push_back(c.fetchValue<int>("SELECT sum(n) FROM item"));  // same snapshot
    return sums;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 0}));
  // The rows 0 and 1 each gained 10, so 10 + 11 gives 21.
  EXPECT_EQ(db.read([](Connection& c) { return c.fetchValue<int>("SELECT sum(n) FROM item"); }), 21);
}

TEST_F(SqlDatabase, AReadTransactionCannotWrite) {
  EXPECT_THROW(db.read([](Connection& c) { c.execute("INSERT INTO item (n) VALUES (1)"); }), sql::Error);
  EXPECT_EQ(count(db), 0);
}

TEST_F(SqlDatabase, ConcurrentWritersLoseNoWrites) {
  db.write([](Connection& c) { c.execute("INSERT INTO item (id, n) VALUES (0, 0)"); });
  constexpr int threads = 8, perThread = 40;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        // Read, then write back: only serialised transactions keep every increment.
        db.write([](Connection& c) {
          // If two writers both read 5, both would store 6 and one step would be lost. 8 threads
          // with 40 rounds must end at 320, and the extra inserts bring the table to 321 rows.
          int n = c.fetchValue<int>("SELECT n FROM item WHERE id = 0");
          c.execute("UPDATE item SET n = ? WHERE id = 0", n + 1);
          c.execute("INSERT INTO item (n) VALUES (-1)");
        });
        count(db);  // readers run meanwhile
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(db.read([](Connection& c) { return c.fetchValue<int>("SELECT n FROM item WHERE id = 0"); }),
            threads * perThread);
  EXPECT_EQ(count(db), threads * perThread + 1);
}

TEST_F(SqlDatabase, MoreConcurrentReadsThanReadersAllComplete) {
  // Eight threads share two readers, so some reads must wait for one; the sleep below holds a
  // reader long enough for them to overlap.
  Database small = Database::open(dir.file("orvane.sqlite"), {.readerCount = 2});
  db.write([](Connection& c) { c.execute("INSERT INTO item (n) VALUES (7)"); });
  std::vector<std::future<int>> reads;
  for (int i = 0; i < 8; ++i)
    reads.push_back(std::async(std::launch::async, [&] {
      return small.read([](Connection& c) {
        std::this_thread::sleep_for(5ms);
        return c.fetchValue<int>("SELECT n FROM item");
      });
    }));
  for (auto& r : reads) EXPECT_EQ(r.get(), 7);
}

TEST_F(SqlDatabase, ANestedWriteOnTheSameThreadFailsInsteadOfDeadlocking) {
  // The inner write would wait for a lock its own thread holds, so it has to be detected and
  // refused.
  EXPECT_THROW(db.write([&](Connection&) { db.write([](Connection&) {}); }), sql::Error);
  // A read from inside a write sees the snapshot before the write.
  int seen = db.write([&](Connection& c) {
    c.execute("INSERT INTO item (n) VALUES (1)");
    return count(db);
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(count(db), 1);
}

TEST_F(SqlDatabase, AWriterWaitsForAnotherConnectionUpToTheBusyTimeout) {
  // A second handle on the same file stands for another process.
  Database impatient = Database::open(dir.file("orvane.sqlite"), {.busyTimeout = 200ms});
  Database patient = Database::open(dir.file("orvane.sqlite"));
  std::promise<void> holding, release;
  std::thread holder([&] {
    db.write([&](Connection& c) {
      c.execute("INSERT INTO item (n) VALUES (1)");
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();

  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(impatient.write([](Connection& c) { c.execute("INSERT INTO item (n) VALUES (2)"); }), sql::BusyError);
  // Failing at once would also give BusyError; the elapsed time shows that it waited first, with
  // 50 ms of slack below the 200 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  auto waited = std::async(std::launch::async,
                           [&] { patient.write([](Connection& c) { c.execute("INSERT INTO item (n) VALUES (3)"); }); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  holder.join();
  EXPECT_NO_THROW(waited.get());
  EXPECT_EQ(count(db), 2);
}

TEST(SqlDatabaseOpen, AFileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  EXPECT_THROW(Database::open(dir.file("missing-folder") / "orvane.sqlite"), sql::Error);
  EXPECT_THROW(Database::open(dir.path), sql::Error);  // a folder, not a database file
}

TEST(SqlInMemoryDatabase, OneConnectionServesWritesAndReadOnlyReads) {
  Database db = Database::openInMemory();
  EXPECT_TRUE(db.isInMemory());
  db.write([](Connection& c) {
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id))");
    c.execute("INSERT INTO t (id) VALUES (1)");
  });
  EXPECT_EQ(db.read([](Connection& c) { return c.fetchValue<int>("SELECT count(*) FROM t"); }), 1);
  // With one connection for both, a read must forbid writes while it runs and lift that
  // afterwards, even when its function threw.
  EXPECT_THROW(db.read([](Connection& c) { c.execute("INSERT INTO t (id) VALUES (2)"); }), sql::Error);
  EXPECT_THROW(db.write([](Connection& c) { c.execute("INSERT INTO t (id, parent) VALUES (2, 9)"); }),
               sql::ConstraintError);
  db.write([](Connection& c) { c.execute("INSERT INTO t (id, parent) VALUES (2, 1)"); });  // writable again
  EXPECT_EQ(Database::openInMemory().read(
                [](Connection& c) { return c.fetchValue<int>("SELECT count(*) FROM sqlite_master"); }),
            0);  // every in-memory database is its own
}

TEST(SqlFairMutex, WaitersAreServedInArrivalOrder) {
  sql::FairMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  mutex.lock();
  // The main thread holds the lock and starts the next waiter once waiting() has counted the last
  // one, so the arrival order is known to be 0 to 4.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard guard(mutex);
      order.push_back(i);
    });
    while (mutex.waiting() != static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
