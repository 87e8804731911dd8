/*
 * Tests how task runs are stored, listed, moved from status to status, failed in bulk, pruned and
 * deleted. Each fixture test gets its own TaskRunStore over a database opened without a path,
 * fills it through add or insert, and reads the outcome back through the store. Raw SQL on the
 * same database serves where the store's interface is not enough: to see the stored status text,
 * to plant values and to count writes. The last test needs no fixture, since it checks the opener
 * itself on a file in a temporary folder.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/tasks/TaskRunMigrations.hpp>
#include <ChatKit/tasks/TaskRunStore.hpp>

#include "../ChatFixtures.hpp"
#include "../RecordFixtures.hpp"

using ChatKit::TaskRun;
using ChatKit::TaskRunStore;
using ChatKit::UUID;
using Status = ChatKit::TaskRun::Status;

namespace ChatKitTests {
namespace {

constexpr double day = 86'400;

class TaskRuns : public ::testing::Test {
 protected:
  sql::Database db = ChatKit::TaskRunMigrations::openDatabase();
  // Built from db, so db has to stay declared above it.
  TaskRunStore store{db};
  UUID automation = UUID::random();

  // Inserts a run directly in the given status, without going through the mark or finish calls. It
  // returns the object built here, not one read back, so comparing it with store.run also checks
  // what was stored.
  TaskRun add(Status status, double created, std::optional<UUID> session = std::nullopt) {
    TaskRun r(UUID::random(), automation, "Daily digest", "schedule", "chat", "Summarise my day", status, at(created));
    r.sessionID = session;
    store.insert(r);
    return r;
  }
  std::vector<UUID> ids(const std::vector<TaskRun>& runs) {
    std::vector<UUID> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  }
};

TEST_F(TaskRuns, RoundTripsEveryFieldAndStoresStatusesAsTheirRawText) {
  TaskRun r(UUID::random(), automation, "Digest", "schedule", "chat", "p", Status::needsInput, at(1000));
  r.sessionID = UUID::random();
  r.startedAt = at(1001);
  r.endedAt = at(1002);
  r.summary = "s";
  r.error = "e";
  r.waitingFor = "approval";
  store.insert(r);
  EXPECT_EQ(store.run(r.id), r);
  EXPECT_EQ(db.read([&](sql::Connection& c) {
    return c.fetchValue<std::string>("SELECT status FROM task_run WHERE id = ?", r.id);
  }),
            "needsInput");
  // A second insert with the same id is an error and does not overwrite the first.
  EXPECT_THROW(store.insert(r), sql::Error);
  EXPECT_EQ(store.run(UUID::random()), std::nullopt);

  // The stored spelling is needsInput, so this text matches no status. Reading such a row throws
  // instead of falling back to some default.
  db.write([&](sql::Connection& c) { c.execute("UPDATE task_run SET status = 'needs_input' WHERE id = ?", r.id); });
  EXPECT_THROW(store.run(r.id), sql::Error);
}

TEST_F(TaskRuns, ListingsAreNewestFirstWithLaterInsertsFirstOnTies) {
  // b and c share the time 200, and c comes first in the listings because it was inserted later.
  TaskRun a = add(Status::done, 100);
  TaskRun b = add(Status::queued, 200);
  TaskRun c = add(Status::running, 200);
  TaskRun other(UUID::random(), UUID::random(), "Other", "manual", "agent", "p", Status::queued, at(300));
  store.insert(other);
  EXPECT_EQ(ids(store.recentRuns(10)), (std::vector<UUID>{other.id, c.id, b.id, a.id}));
  EXPECT_EQ(ids(store.recentRuns(2)), (std::vector<UUID>{other.id, c.id}));
  // SQLite takes a negative LIMIT as no limit at all, so passing -1 straight through would list
  // every run.
  EXPECT_TRUE(store.recentRuns(-1).empty());
  // The run called other is the newest but has an automation id of its own, so it is left out
  // here. The queued count below still includes it, along with b.
  EXPECT_EQ(ids(store.runs(automation, 10)), (std::vector<UUID>{c.id, b.id, a.id}));
  EXPECT_EQ(store.count(Status::queued), 2);
  EXPECT_EQ(store.count(Status::failed), 0);
}

TEST_F(TaskRuns, ActiveRunIsTheNewestUnfinishedRunOfTheThread) {
  UUID session = UUID::random();
  EXPECT_EQ(store.activeRun(session), std::nullopt);
  // The queued run is unfinished but older than the waiting one, the done run is newer but
  // finished, and the run at 400 belongs to another session. That leaves the one at 200.
  add(Status::queued, 100, session);
  TaskRun waiting = add(Status::needsInput, 200, session);
  add(Status::done, 300, session);
  add(Status::running, 400, UUID::random());
  EXPECT_EQ(store.activeRun(session), waiting);
}

TEST_F(TaskRuns, StatusChangesFollowTheRunsLife) {
  TaskRun r = add(Status::queued, 100);
  UUID session = UUID::random();
  auto running = store.markRunning(r.id, session, at(110)).value();
  EXPECT_EQ(running.status, Status::running);
  EXPECT_EQ(running.sessionID, session);
  EXPECT_EQ(running.startedAt, at(110));

  auto waiting = store.markNeedsInput(r.id, "approval").value();
  EXPECT_EQ(waiting.status, Status::needsInput);
  EXPECT_EQ(waiting.waitingFor, "approval");

  // Resuming after a wait passes no session and a later time. Neither replaces what the first
  // start recorded; only the waiting reason is cleared.
  auto again = store.markRunning(r.id, std::nullopt, at(120)).value();
  EXPECT_EQ(again.startedAt, at(110));  // kept from the first start
  EXPECT_EQ(again.sessionID, session);
  EXPECT_EQ(again.waitingFor, std::nullopt);

  auto failed = store.finish(r.id, "disk full", at(130)).value();
  EXPECT_EQ(failed.status, Status::failed);
  EXPECT_EQ(failed.error, "disk full");
  // Finishing again is allowed and the last call wins: without an error text the run turns from
  // failed to done, the old error is removed and the end time moves to 140.
  auto done = store.finish(r.id, std::nullopt, at(140)).value();
  EXPECT_EQ(done.status, Status::done);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.endedAt, at(140));
  EXPECT_EQ(store.run(r.id), done);
}

TEST_F(TaskRuns, AFinishedRunStaysFinishedButTakesTheRestOfTheChange) {
  TaskRun r = add(Status::done, 100);
  // Set by SQL because add leaves it empty; markRunning must clear it even though the status stays
  // done.
  db.write([&](sql::Connection& c) { c.execute("UPDATE task_run SET waiting_for = 'x' WHERE id = ?", r.id); });
  UUID session = UUID::random();
  auto after = store.markRunning(r.id, session, at(150)).value();
  EXPECT_EQ(after.status, Status::done);
  EXPECT_EQ(after.sessionID, session);
  EXPECT_EQ(after.startedAt, at(150));
  EXPECT_EQ(after.waitingFor, std::nullopt);
  EXPECT_EQ(store.markNeedsInput(r.id, "y")->status, Status::done);
  // Only finish may change a finished status, here from done to failed; markRunning and
  // markNeedsInput leave it alone.
  EXPECT_EQ(store.finish(r.id, "late failure", at(160))->status, Status::failed);
  EXPECT_EQ(store.run(r.id)->status, Status::failed);
}

TEST_F(TaskRuns, UpdateOfAnUnknownIdOrWithoutChangeWritesNothing) {
  EXPECT_EQ(store.update(UUID::random(), [](TaskRun& r) { r.summary = "x"; }), std::nullopt);
  TaskRun r = add(Status::queued, 100);
  // total_changes() counts the rows written on its connection since it was opened. An UPDATE that
  // stores identical values still raises it, so equal counts show more than equal contents would.
  std::int64_t before =
      db.read([](sql::Connection& c) { return c.fetchValue<std::int64_t>("SELECT total_changes()"); });
  EXPECT_EQ(store.update(r.id, [](TaskRun&) {}), r);
  std::int64_t after = db.read([](sql::Connection& c) { return c.fetchValue<std::int64_t>("SELECT total_changes()"); });
  EXPECT_EQ(before, after);
}

TEST_F(TaskRuns, SummariesFailuresAndDeletions) {
  TaskRun queued = add(Status::queued, 100);
  TaskRun waiting = add(Status::needsInput, 110);
  TaskRun done = add(Status::done, 120);
  store.setSummary(done.id, "ok");
  EXPECT_EQ(store.run(done.id)->summary, "ok");
  store.setSummary(done.id, std::nullopt);
  EXPECT_EQ(store.run(done.id)->summary, std::nullopt);
  // An unknown id is ignored without an exception, as with deleteRun below.
  store.setSummary(UUID::random(), "nobody");

  // Takes in the queued and the waiting run, leaves the done one alone, and returns the changed
  // runs as they now stand in the database.
  auto failed = store.failUnfinished("app quit", at(200));
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& r : failed) {
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_EQ(r.error, "app quit");
    EXPECT_EQ(r.endedAt, at(200));
    EXPECT_EQ(r.waitingFor, std::nullopt);
    EXPECT_EQ(store.run(r.id), r);
  }
  EXPECT_EQ(store.run(done.id)->status, Status::done);

  store.deleteRun(queued.id);
  store.deleteRun(UUID::random());
  EXPECT_EQ(store.run(queued.id), std::nullopt);
  // The two are the waiting run, which failUnfinished turned into a failed one, and the done run;
  // the queued one was deleted just above.
  EXPECT_EQ(store.deleteFinished(), 2);
  EXPECT_EQ(store.deleteFinished(), 0);
  (void)waiting;
}

TEST_F(TaskRuns, PruningKeepsUnfinishedRunsAndTheNewestFinishedOnes) {
  double now = 100 * day;
  // Older than both finished runs below, yet it stays because it has not ended.
  TaskRun oldRunning = add(Status::running, now - 40 * day);
  TaskRun oldDone = add(Status::done, now - 31 * day);
  TaskRun oldFailed = add(Status::failed, now - 31 * day);
  std::vector<TaskRun> recent;
  // The runs are one second apart, from now - 600 to now - 1, and alternate between failed and
  // done. They are added oldest first, so a lower index means an older run.
  for (int i = 0; i < 600; ++i) recent.push_back(add(i % 2 ? Status::done : Status::failed, now - 600 + i));
  store.prune(at(now));
  EXPECT_TRUE(store.run(oldRunning.id).has_value());
  EXPECT_FALSE(store.run(oldDone.id).has_value());
  EXPECT_FALSE(store.run(oldFailed.id).has_value());
  EXPECT_EQ(store.count(Status::done) + store.count(Status::failed), 500);
  // Keeping 500 of the 600 drops the 100 oldest, indexes 0 to 99, so index 100 is the first to
  // survive.
  EXPECT_FALSE(store.run(recent[99].id).has_value());
  EXPECT_TRUE(store.run(recent[100].id).has_value());
}

TEST(TaskRunMigrations, OpenerMakesTheFolderAndAppliesChatStepsThenTheRunTable) {
  TempDir dir;
  // Neither a nor b exists yet, so the opener has to create both levels before SQLite can create
  // the file.
  auto file = dir.path / "a" / "b" / "runs.sqlite";
  sql::Database db = ChatKit::TaskRunMigrations::openDatabase(file);
  EXPECT_TRUE(std::filesystem::exists(file));
  sql::Migrator m;
  auto applied = m.appliedIdentifiers(db);
  // Any migration added to the list changes this number. It is an ASSERT because front and back
  // below must not be called on an empty list.
  ASSERT_EQ(applied.size(), 14u);
  EXPECT_EQ(applied.front(), "chat.v1");
  EXPECT_EQ(applied.back(), "automation.v1");
  auto indexes = db.read([](sql::Connection& c) {
    std::vector<std::string> out;
    // The name filter drops the indexes SQLite creates by itself for keys and unique columns, and
    // sorting gives the comparison a fixed order.
    for (const auto& row : c.fetchAll("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'task_run' "
                                      "AND name NOT LIKE 'sqlite_%' ORDER BY name"))
      out.push_back(row.get<std::string>(0));
    return out;
  });
  EXPECT_EQ(indexes, (std::vector<std::string>{"task_run_automation", "task_run_created", "task_run_session"}));
}

}  // namespace
}  // namespace ChatKitTests
