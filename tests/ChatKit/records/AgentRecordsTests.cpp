// Agent session and checkpoint records: their rows in `agent_session` and
// `checkpoint`, the uniqueness of a checkpoint number, and their JSON forms.
#include <ChatKit/records/StoredAgentSession.hpp>
#include <ChatKit/records/StoredCheckpoint.hpp>

#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using ::testing::EndsWith;

namespace {

const UUID sessionS = uuid("5E55105E-0000-4000-8000-000000000001");

// The four empty braces leave the end time, to-do text, shell mode and plan state unset. The half
// second checks that the table keeps fractions.
StoredAgentSession openSession() {
  return StoredAgentSession{sessionS, threadA, "/u/code/app", "ask", at(1'700'000'000.5), {}, {}, {}, {}};
}

StoredAgentSession endedSession() {
  return StoredAgentSession{uuid("5E55105E-0000-4000-8000-000000000002"),
                            threadA,
                            "/u/code/lib",
                            "modelDecides",
                            at(1'700'000'000),
                            at(1'700'003'600.5),
                            R"([{"content":"Fix src/a.c","id":"1","status":"in_progress"}])",
                            "auto_review",
                            "ready"};
}

// Each call draws a new id, so two checkpoints with the same number don't share an id and can
// clash on session and number alone.
StoredCheckpoint checkpoint(std::int64_t seq, std::optional<std::string> label = "Before edit") {
  return StoredCheckpoint{UUID::random(),
                          sessionS,
                          seq,
                          12,
                          std::move(label),
                          4096,
                          at(1'700'000'010.5),
                          "/data/checkpoints/5E55105E-0000-4000-8000-000000000001/" + std::to_string(seq)};
}

struct AgentTables : ::testing::Test {
  RecordDatabase db;
  // Sessions name threadA, so its row goes in before a session is inserted.
  AgentTables() { db.addThread(threadA); }
};

TEST_F(AgentTables, SessionsRoundTripThroughTheirTable) {
  EXPECT_EQ(db.roundTrip(openSession()), openSession());
  EXPECT_EQ(db.roundTrip(endedSession()), endedSession());

  StoredAgentSession changed = openSession();
  changed.endedAt = at(1'700'000'100);
  changed.permissionMode = "auto";
  changed.shellMode = "allow_all";
  db.update(changed);
  EXPECT_EQ(db.fetch<StoredAgentSession>(sessionS), changed);

  // The table refuses a permission mode that is not one of the three.
  StoredAgentSession bad = openSession();
  // A fresh id, because the one from openSession() is already stored: a repeated id would break a
  // constraint too and hide the check on the mode.
  bad.id = UUID::random();
  bad.permissionMode = "yolo";
  EXPECT_THROW(db.insert(bad), sql::ConstraintError);
}

TEST_F(AgentTables, CheckpointsRoundTripAndTheirNumberIsUniquePerSession) {
  // The checkpoints refer to this session, so it goes in first.
  db.insert(openSession());
  StoredCheckpoint first = checkpoint(3);
  StoredCheckpoint unlabelled = checkpoint(4, std::nullopt);
  EXPECT_EQ(db.roundTrip(first), first);
  EXPECT_EQ(db.roundTrip(unlabelled), unlabelled);
  EXPECT_THAT(first.snapshotPath, EndsWith("5E55105E-0000-4000-8000-000000000001/3"));

  try {
    db.insert(checkpoint(3));
    FAIL() << "a second checkpoint 3 of the session was stored";
  } catch (const sql::ConstraintError& e) {
    // The exception type also covers other constraints, such as the permission mode above, so the
    // kind is what proves the uniqueness rule.
    EXPECT_EQ(e.kind(), sql::ConstraintError::Kind::unique);
  }
}

TEST(StoredCheckpointPath, IsTheSessionFolderFollowedByTheNumber) {
  EXPECT_EQ(StoredCheckpoint::snapshotPathFor("/data/checkpoints/" + sessionS.uuidString(), 3),
            "/data/checkpoints/5E55105E-0000-4000-8000-000000000001/3");
  // A space in the folder is kept as it is, and the number follows a slash without padding.
  EXPECT_EQ(StoredCheckpoint::snapshotPathFor("/data/private checkpoints/S", 12), "/data/private checkpoints/S/12");
}

TEST(AgentRecordsJSON, UseTheColumnKeysAndRoundTrip) {
  auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  JSONDecoder d = OrvaneCore::makeSnakeCaseJSONDecoder();
  StoredAgentSession session = endedSession();
  // JSON dates hold whole seconds, so the half second of endedSession() is dropped first; the
  // round trip below would lose it and break the equality.
  session.endedAt = at(1'700'003'600);
  // An unset field is left out entirely, not written as null.
  EXPECT_EQ(encoder.encode(openSession()).find("ended_at"), std::string::npos);
  EXPECT_EQ(
      encoder.encode(session),
      R"({"created_at":"2023-11-14T22:13:20Z","ended_at":"2023-11-14T23:13:20Z",)"
      R"("id":"5E55105E-0000-4000-8000-000000000002","permission_mode":"modelDecides","plan_state":"ready",)"
      R"("project_root":"/u/code/lib","shell_mode":"auto_review","thread_id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9",)"
      R"("todo":"[{\"content\":\"Fix src/a.c\",\"id\":\"1\",\"status\":\"in_progress\"}]"})");
  EXPECT_EQ(d.decode<StoredAgentSession>(encoder.encode(session)), session);

  StoredCheckpoint c = checkpoint(2);
  c.createdAt = at(1'700'000'010);
  EXPECT_EQ(d.decode<StoredCheckpoint>(encoder.encode(c)), c);
  JSON noPath = JSONDecoder::parse(encoder.encode(c));
  // The path is required: decoding fails without it instead of filling in an empty one.
  noPath.erase("snapshot_path");
  EXPECT_THROW(d.value<StoredCheckpoint>(noPath), OrvaneCore::DecodingError);

  std::unordered_set<StoredCheckpoint> set{c, c};
  // Equality looks beyond the id: the two equal copies collapse into one, and the changed byte
  // count makes a second member.
  c.bytes += 1;
  set.insert(c);
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
