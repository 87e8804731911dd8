// Thread records: the row of table `thread` and its JSON form, the sampling
// overrides with their clamping and overlay, and the thread scopes.
#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/threads/ThreadSampling.hpp>
#include <ChatKit/threads/ThreadScope.hpp>

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using ::testing::HasSubstr;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Gives the optional fields values that differ from the defaults, so a column forgotten in writing
// or reading breaks the round trip.
ChatThread fullThread() {
  ChatThread t(threadA, "Plans for/the week", at(1'700'000'000.5), at(1'700'000'100.5), "qwen3-4b", "Be brief.", true,
               true, projectP, "high", true, uuid("99999999-8888-4777-8666-555555555555"),
               uuid("12345678-9ABC-4DEF-8123-456789ABCDEF"), "side");
  t.temperature = 0.7;
  t.topP = 0.9;
  t.maxTokens = 4096;
  t.folder = "Work";
  return t;
}

TEST(ChatThreadRecord, EveryFieldRoundTripsThroughItsTable) {
  RecordDatabase db;
  // The full thread names projectP, so the project's row goes in before the thread.
  db.addProject(projectP, "/u/code/app");
  ChatThread full = fullThread();
  ChatThread minimal(threadB, "New chat", at(1'700'000'000));
  EXPECT_EQ(db.roundTrip(full), full);
  EXPECT_EQ(db.roundTrip(minimal), minimal);

  // The stored forms: upper-case UUID text, REAL seconds, 0/1, NULL for unset.
  sql::Row row =
      db.row("SELECT id, created_at, is_private, pinned, project_id, folder, kind FROM thread WHERE id = ?", threadB);
  EXPECT_EQ(row.get<std::string>("id"), "11111111-2222-4333-8444-555555555555");
  // std::get on the raw value throws unless the column holds exactly this type, so the stored form
  // is checked, not a converted reading.
  EXPECT_EQ(std::get<double>(row.value("created_at")), 1'700'000'000.0);
  EXPECT_EQ(std::get<std::int64_t>(row.value("is_private")), 0);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row.value("project_id")));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row.value("folder")));
  EXPECT_EQ(row.get<std::string>("kind"), "main");

  // A whole-record update writes every column, unset ones as NULL.
  ChatThread changed = full;
  changed.title = "Renamed";
  // These fields were stored with values before. An update that skipped unset ones would leave the
  // old project, sampling and folder in the row and fail the comparison.
  changed.projectID.reset();
  changed.setSampling({});
  changed.folder.reset();
  db.update(changed);
  EXPECT_EQ(db.fetch<ChatThread>(threadA), changed);

  // Updating a thread that has no row changes nothing and says so.
  EXPECT_THROW(db.update(ChatThread(projectP, "missing", at(1))), sql::RecordNotFound);
  EXPECT_EQ(db.fetch<ChatThread>(projectP), std::nullopt);
}

TEST(ChatThreadRecord, DecodingNeedsItsRequiredColumnsOnly) {
  RecordDatabase db;
  db.insert(ChatThread(threadA, "T", at(10)));
  // Runs fromRow on the result of a hand-written query, so a check can leave out a column, turn it
  // into NULL or give it bad text without changing the table.
  auto decode = [&](std::string_view query) {
    return db.db.read([&](sql::Connection& c) { return ChatThread::fromRow(c.fetchOne(query).value()); });
  };
  // Columns that the row does not hold at all read as unset.
  ChatThread partial =
      decode("SELECT id, title, created_at, updated_at, is_private, archived, pinned, kind FROM thread");
  EXPECT_FALSE(partial.folder);
  EXPECT_FALSE(partial.topP);
  EXPECT_EQ(partial, ChatThread(threadA, "T", at(10)));

  // kind is required although the constructor defaults it to main: a missing column raises an
  // error and isn't filled in.
  EXPECT_THROW(decode("SELECT id, title, created_at, updated_at, is_private, archived, pinned FROM thread"),
               sql::DecodeError);
  EXPECT_THROW(
      decode("SELECT id, NULL AS title, created_at, updated_at, is_private, archived, pinned, kind FROM thread"),
      sql::DecodeError);
  // Text that doesn't parse as a UUID is an error, like the NULL title before it.
  EXPECT_THROW(decode("SELECT 'not-a-uuid' AS id, title, created_at, updated_at, is_private, archived, pinned, kind "
                      "FROM thread"),
               sql::DecodeError);
}

TEST(ChatThreadRecord, InitialiserDefaultsEqualityAndSamplingView) {
  ChatThread t(threadA, std::string(ChatThread::defaultTitle), at(5));
  EXPECT_EQ(t.updatedAt, t.createdAt);
  EXPECT_EQ(t.kind, "main");
  EXPECT_FALSE(t.hasProject());
  EXPECT_TRUE(t.sampling().isEmpty());
  EXPECT_EQ(ChatThread::defaultSessionTitle, "New session");

  // The view copies values unchanged; only clamped() limits them.
  t.setSampling({5.0, std::nullopt, 200000});
  // 5.0 lies above the temperature maximum of 2.0, and 200000 above the token maximum of 131072;
  // both are stored as given.
  EXPECT_EQ(t.temperature, 5.0);
  EXPECT_EQ(t.sampling(), (ThreadSampling{5.0, std::nullopt, 200000}));

  // Same id but another title: not equal, so the set keeps both while the repeated t is dropped.
  ChatThread renamed = t;
  renamed.title = "Other";
  EXPECT_NE(renamed, t);
  std::unordered_set<ChatThread> set{t, renamed, t};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ChatThreadJSON, UsesTheColumnKeysAndLeavesUnsetFieldsOut) {
  ChatThread t(threadA, "T", at(1'700'000'000));
  t.maxTokens = 100;
  auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  // Folder, project and the other unset fields are absent, not null, and the keys come in sorted
  // order, so the text can be compared as a whole.
  EXPECT_EQ(encoder.encode(t),
            R"({"archived":false,"created_at":"2023-11-14T22:13:20Z","id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9",)"
            R"("is_private":false,"kind":"main","max_tokens":100,"pinned":false,"title":"T",)"
            R"("updated_at":"2023-11-14T22:13:20Z"})");

  JSONDecoder d = OrvaneCore::makeSnakeCaseJSONDecoder();
  ChatThread full = fullThread();
  full.createdAt = at(1'700'000'000);  // ISO-8601 dates hold whole seconds
  full.updatedAt = at(1'700'000'100);
  EXPECT_EQ(decodeChatThread(JSONDecoder::parse(encoder.encode(full)), d), full);

  // Decoding is strict about kind but lenient about folder, where null reads as unset.
  JSON noKind = JSONDecoder::parse(encoder.encode(t));
  noKind.erase("kind");
  EXPECT_THROW(decodeChatThread(noKind, d), OrvaneCore::DecodingError);
  JSON nullFolder = JSONDecoder::parse(encoder.encode(t));
  nullFolder["folder"] = nullptr;
  EXPECT_FALSE(decodeChatThread(nullFolder, d).folder);
}

TEST(ThreadSamplingClamped, BringsEachSetValueIntoRange) {
  struct Case {
    ThreadSampling in;
    ThreadSampling out;
  };
  // Ranges are 0 to 2 for temperature, 0.05 to 1 for top-p and 0 to 131072 for the token maximum.
  // A value outside moves to the nearer end, such as 2.5 to 2.0 or -5 to 0. NaN and infinity
  // become unset instead: an infinite temperature doesn't turn into 2.0.
  const Case cases[] = {
      {{-1.0, {}, {}}, {0.0, {}, {}}},
      {{2.5, {}, {}}, {2.0, {}, {}}},
      {{1.3, {}, {}}, {1.3, {}, {}}},
      {{nan, {}, {}}, {}},
      {{inf, {}, {}}, {}},
      {{{}, 0.0, {}}, {{}, 0.05, {}}},
      {{{}, 0.5, {}}, {{}, 0.5, {}}},
      {{{}, 1.5, {}}, {{}, 1.0, {}}},
      {{{}, inf, {}}, {}},
      {{{}, {}, -5}, {{}, {}, 0}},
      {{{}, {}, 0}, {{}, {}, 0}},
      {{{}, {}, 4096}, {{}, {}, 4096}},
      {{{}, {}, 200000}, {{}, {}, 131072}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.clamped(), c.out);
}

TEST(ThreadSamplingApplied, LaysTheThreadValuesOverTheSettings) {
  GenerationSettings base;
  base.temperature = 0.8;
  base.topP = 0.95;
  base.maxTokens = 2048;
  // The sampling overrides have no such field; this value and the reasoning level must come
  // through applied() unchanged.
  base.topK = 40;
  base.reasoningLevel = ReasoningLevel::low;

  struct Case {
    ThreadSampling sampling;
    double temperature;
    std::optional<double> topP;
    std::optional<std::int64_t> maxTokens;
  };
  // Values are brought into range and then laid over the base: 7.0 becomes a top-p of 1.0 and so
  // no limit, and -3 becomes a maximum of 0, likewise no limit. An unset or NaN value keeps the
  // base, so a NaN temperature gives 0.8.
  const Case cases[] = {
      {{}, 0.8, 0.95, 2048},
      {{0.2, {}, {}}, 0.2, 0.95, 2048},
      {{3.0, {}, {}}, 2.0, 0.95, 2048},
      {{nan, {}, {}}, 0.8, 0.95, 2048},
      {{{}, 1.0, {}}, 0.8, std::nullopt, 2048},  // top-p 1: no limit
      {{{}, 7.0, {}}, 0.8, std::nullopt, 2048},
      {{{}, 0.9, {}}, 0.8, 0.9, 2048},
      {{{}, 0.01, {}}, 0.8, 0.05, 2048},
      {{{}, nan, {}}, 0.8, 0.95, 2048},
      {{{}, {}, 0}, 0.8, 0.95, std::nullopt},  // maximum 0: no limit
      {{{}, {}, -3}, 0.8, 0.95, std::nullopt},
      {{{}, {}, 300000}, 0.8, 0.95, 131072},
      {{{}, {}, 1}, 0.8, 0.95, 1},
  };
  for (const auto& c : cases) {
    // Starting from a copy of base lets the comparison catch a change to a field outside the
    // three.
    GenerationSettings expected = base;
    expected.temperature = c.temperature;
    expected.topP = c.topP;
    expected.maxTokens = c.maxTokens;
    EXPECT_EQ(c.sampling.applied(base), expected);
    // applied() limits the values itself, so values already in range must pass through it
    // unaltered.
    EXPECT_EQ(c.sampling.clamped().applied(base), expected) << "clamping first changes nothing";
  }
}

TEST(ThreadSamplingJSON, WritesOnlySetValuesUnderTheirKeys) {
  JSONEncoder e;
  e.sortedKeys = true;
  EXPECT_EQ(e.encode(ThreadSampling{0.5, {}, 4096}), R"({"maxTokens":4096,"temperature":0.5})");
  EXPECT_EQ(e.encode(ThreadSampling{}), "{}");
  // The keys stay the same under the snake-case coder.
  EXPECT_EQ(OrvaneCore::makeSnakeCaseJSONEncoder().encode(ThreadSampling{{}, 0.9, {}}), R"({"topP":0.9})");

  JSONDecoder d;
  // null counts as unset and an unknown key is ignored, but text where a number belongs is an
  // error.
  EXPECT_EQ(d.decode<ThreadSampling>(R"({"temperature":null,"topP":0.9,"other":1})"), (ThreadSampling{{}, 0.9, {}}));
  EXPECT_THROW(d.decode<ThreadSampling>(R"({"maxTokens":"many"})"), OrvaneCore::DecodingError);
}

TEST(ThreadScopeIncludes, JudgesByTheProjectAlone) {
  ChatThread chat(threadA, "chat", at(1));
  ChatThread session(threadB, "session", at(1));
  session.projectID = projectP;
  // Copied before its project changes, so the two sessions differ in the project alone.
  ChatThread otherSession = session;
  otherSession.projectID = uuid("00000000-0000-4000-8000-000000000001");
  ChatThread archivedPrivate = chat;
  archivedPrivate.archived = true;
  archivedPrivate.isPrivate = true;

  struct Case {
    ThreadScope scope;
    bool chat, session, otherSession, archivedPrivate;
  };
  // Chats are threads without a project, sessions those with one, whichever it is, and project()
  // wants that exact id. Being archived or private plays no part: the last column equals the first
  // in each row.
  const Case cases[] = {
      {ThreadScope::all(), true, true, true, true},
      {ThreadScope::chats(), true, false, false, true},
      {ThreadScope::sessions(), false, true, true, false},
      {ThreadScope::project(projectP), false, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scope.includes(chat), c.chat);
    EXPECT_EQ(c.scope.includes(session), c.session);
    EXPECT_EQ(c.scope.includes(otherSession), c.otherSession);
    EXPECT_EQ(c.scope.includes(archivedPrivate), c.archivedPrivate);
  }
  EXPECT_EQ(ThreadScope::project(projectP), ThreadScope::project(projectP));
  // Two project scopes are equal when their ids are, not merely because both name a project.
  EXPECT_NE(ThreadScope::project(projectP), ThreadScope::project(threadA));
  EXPECT_NE(ThreadScope::all(), ThreadScope::chats());
}

}  // namespace
