// Message records: the row of table `message` with its run summary column,
// the decoding failures of a row, the views of a message's parts and its
// engine form, and the JSON form of an export.
#include <ChatKit/records/StoredMessage.hpp>

#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const UUID messageM = uuid("C0FFEE00-1234-4567-89AB-CDEF01234567");

// The optional fields are left unset and seq is 0. The minimal JSON in the export test must decode
// to exactly this record, so a change here has to be made there too.
StoredMessage plain(ChatRole role, std::string content, std::optional<std::string> partsJSON = std::nullopt) {
  return StoredMessage(messageM, threadA, 0, role, std::move(content), std::move(partsJSON), std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, at(1'700'000'000));
}

// The times use fractions such as .5 and .25, which a double holds exactly, so they can be
// compared for equality after a trip through the database.
StoredMessage fullMessage() {
  StoredMessage m(messageM, threadA, 7, ChatRole::assistant, "The answer.",
                  StoredMessage::encodeParts({MessagePart::citation({"Web", "https://a.example/x", "text"})}), 1200,
                  340, 48.5, "qwen3-4b", "mlx", "0.9.1", at(1'700'000'000.5), "call_9", "read_file", "Because.", 850,
                  "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  // These three fields are not constructor arguments and start out unset, so they are assigned one
  // by one.
  m.archivedAt = at(1'700'000'500.5);
  m.firstTokenMs = 210;
  m.runSummary = RunSummary{at(1'699'999'990.25), 13'000, 2, 1};
  return m;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own database. The
// thread that the messages belong to is added first.
struct MessageTable : ::testing::Test {
  RecordDatabase db;
  MessageTable() { db.addThread(threadA); }
};

TEST_F(MessageTable, EveryFieldRoundTripsThroughItsTable) {
  StoredMessage full = fullMessage();
  EXPECT_EQ(db.roundTrip(full), full);

  StoredMessage minimal = plain(ChatRole::user, "hi");
  // A different id and seq keep this row apart from the full message, which is already in the
  // table with seq 7.
  minimal.id = threadB;
  minimal.seq = 8;
  StoredMessage read = db.roundTrip(minimal);
  EXPECT_EQ(read, minimal);
  EXPECT_FALSE(read.runSummary);

  sql::Row row = db.row("SELECT role, created_at, run_summary FROM message WHERE id = ?", messageM);
  EXPECT_EQ(row.get<std::string>("role"), "assistant");
  // The two columns use different units: `created_at` is seconds since 1970 with a fraction, while
  // `startedAt` inside `run_summary` is milliseconds, so 1699999990.25 s appears there as
  // 1699999990250.0.
  EXPECT_EQ(std::get<double>(row.value("created_at")), 1'700'000'000.5);
  EXPECT_EQ(row.get<std::string>("run_summary"),
            R"({"durationMs":13000,"reasoningSteps":2,"startedAt":1699999990250.0,"toolCalls":1})");
}

TEST_F(MessageTable, ABadRoleOrRunSummaryFailsTheRead) {
  // A valid row, which the select below reads with one column replaced and the updates further
  // down then change.
  db.insert(plain(ChatRole::user, "hi"));
  // The schema refuses other roles, so the bad role comes from a select.
  auto decode = [&](std::string_view query) {
    return db.db.read([&](sql::Connection& c) { return StoredMessage::fromRow(c.fetchOne(query).value()); });
  };
  try {
    // The literal 'robot' takes the place of the stored role, while the other selected columns
    // come from the valid row.
    decode("SELECT id, thread_id, seq, 'robot' AS role, content, created_at FROM message");
    FAIL() << "a row with an unknown role was read";
  } catch (const sql::DecodeError& e) {
    // The error must name the column, so that a failed read can be traced to it.
    EXPECT_THAT(e.what(), HasSubstr("role"));
  }

  // The column holds JSON text, and each fault in it must fail the whole message instead of
  // leaving the summary unset: broken JSON, a missing key, a number in quotes, a fraction for a
  // whole number, and an array.
  const char* badSummaries[] = {
      "not json",
      R"({"durationMs":1,"reasoningSteps":2,"toolCalls":3})",
      R"({"durationMs":"1","reasoningSteps":2,"startedAt":0,"toolCalls":3})",
      R"({"durationMs":1.5,"reasoningSteps":2,"startedAt":0,"toolCalls":3})",
      R"([1,2,3,4])",
  };
  for (const char* text : badSummaries) {
    // Writes the text straight into the column, since saving a record could only produce a valid
    // summary.
    db.exec("UPDATE message SET run_summary = ? WHERE id = ?", text, messageM);
    EXPECT_THROW(db.fetch<StoredMessage>(messageM), sql::DecodeError) << text;
  }
  // With valid text the same row reads again. The key order does not matter, a whole number is
  // accepted for `startedAt`, and 1000 ms becomes second 1.
  db.exec("UPDATE message SET run_summary = ? WHERE id = ?",
          R"({"toolCalls":3,"startedAt":1000,"reasoningSteps":2,"durationMs":1})", messageM);
  EXPECT_EQ(db.fetch<StoredMessage>(messageM)->runSummary, (RunSummary{at(1), 1, 2, 3}));
}

TEST(StoredMessageViews, PartsThatCannotBeReadGiveEmptyViews) {
  // No text and unreadable text give the same result, so callers of these views cannot tell them
  // apart.
  for (auto partsJSON : {std::optional<std::string>(), std::optional<std::string>("plain text, not JSON")}) {
    StoredMessage m = plain(ChatRole::assistant, "x", partsJSON);
    EXPECT_THAT(m.parts(), IsEmpty());
    EXPECT_THAT(m.attachmentRefs(), IsEmpty());
    EXPECT_THAT(m.toolCalls(), IsEmpty());
    EXPECT_THAT(m.citations(), IsEmpty());
  }
}

TEST(StoredMessageViews, ViewsKeepPartOrder) {
  MessagePart::Citation citation{"notes.pdf", std::nullopt, "passage"};
  // The citation stands between the two attachments, so the attachment view has to skip it and
  // still keep the order. The second reference has another id, which shows that each one brings
  // its own.
  StoredMessage m =
      plain(ChatRole::user, "look",
            StoredMessage::encodeParts({MessagePart::image({threadA, "a.jpg"}), MessagePart::citation(citation),
                                        MessagePart::document({threadB, "b.pdf"})}));
  ASSERT_EQ(m.attachmentRefs().size(), 2u);
  EXPECT_EQ(m.attachmentRefs()[0].filename, "a.jpg");
  EXPECT_EQ(m.attachmentRefs()[1].id, threadB);
  EXPECT_THAT(m.citations(), ElementsAre(citation));
  EXPECT_THAT(m.toolCalls(), IsEmpty());
}

TEST(StoredMessageViews, EngineFormCarriesToolCallsOnlyWhenThereAreSome) {
  EngineKit::ChatMessage reply = plain(ChatRole::assistant, "done").chatMessage();
  EXPECT_EQ(reply.role, ChatRole::assistant);
  EXPECT_EQ(reply.content, "done");
  EXPECT_FALSE(reply.toolCalls.has_value()) << "no calls: unset, not an empty list";
  EXPECT_FALSE(reply.parts.has_value());

  ChatToolCall first("c1", {"read_file", "{}"}), second("c2", {"list", R"({"dir":"/"})"});
  // An image between the calls checks that both calls are collected, in order, and that the image
  // is left out.
  StoredMessage calling =
      plain(ChatRole::assistant, "",
            StoredMessage::encodeParts(
                {MessagePart::toolCall(first), MessagePart::image({threadA, "a.jpg"}), MessagePart::toolCall(second)}));
  EXPECT_EQ(calling.chatMessage().toolCalls, (std::vector<ChatToolCall>{first, second}));
  EXPECT_FALSE(calling.chatMessage().parts.has_value()) << "images do not travel in the engine form";

  // A tool result carries two extra fields: the id of the call it answers keeps its name, while
  // `toolName` becomes `name`.
  StoredMessage tool = plain(ChatRole::tool, "file text");
  tool.toolCallID = "c1";
  tool.toolName = "read_file";
  EngineKit::ChatMessage result = tool.chatMessage();
  EXPECT_EQ(result.role, ChatRole::tool);
  EXPECT_EQ(result.toolCallID, "c1");
  EXPECT_EQ(result.name, "read_file");
}

TEST(StoredMessageValue, EveryFieldCountsForEqualityAndHashing) {
  StoredMessage m = fullMessage();
  StoredMessage unarchived = m;
  unarchived.archivedAt.reset();
  EXPECT_NE(m, unarchived);
  StoredMessage noSummary = m;
  noSummary.runSummary.reset();
  EXPECT_NE(m, noSummary);
  // Four values go in and `m` is there twice, so three remain. Each copy differs from `m` in one
  // optional field only.
  std::unordered_set<StoredMessage> set{m, unarchived, noSummary, m};
  EXPECT_EQ(set.size(), 3u);

  StoredMessage made = plain(ChatRole::user, "x");
  // The constructor must leave these unset, since `fullMessage` assigns them by hand.
  EXPECT_FALSE(made.archivedAt || made.firstTokenMs || made.runSummary);
}

TEST(StoredMessageJSON, ExportFormNestsTheRunSummary) {
  StoredMessage m = fullMessage();
  m.createdAt = at(1'700'000'000);  // ISO-8601 dates hold whole seconds
  m.archivedAt = at(1'700'000'500);
  // The start inside the summary is exported as an ISO-8601 date too, so its quarter second has to
  // go before the message can compare equal again.
  m.runSummary->startedAt = at(1'699'999'990);
  auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  JSON tree = JSONDecoder::parse(encoder.encode(m));
  // In the export the summary is a nested object with a readable date, not a string of JSON as in
  // the table column. Its keys stay camelCase inside the snake_case message.
  EXPECT_EQ(tree["run_summary"].dump(),
            R"({"durationMs":13000,"reasoningSteps":2,"startedAt":"2023-11-14T22:13:10Z","toolCalls":1})");
  EXPECT_EQ(tree["role"], "assistant");
  EXPECT_EQ(tree["tok_per_s"], 48.5);
  JSONDecoder d = OrvaneCore::makeSnakeCaseJSONDecoder();
  EXPECT_EQ(decodeStoredMessage(tree, d), m);

  // Holds the six required keys and a null `run_summary`, which reads as unset. The date is second
  // 1700000000, the creation time used by `plain`.
  JSON minimal = JSONDecoder::parse(R"({"id":"C0FFEE00-1234-4567-89AB-CDEF01234567",)"
                                    R"("thread_id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","seq":0,"role":"user",)"
                                    R"("content":"x","created_at":"2023-11-14T22:13:20Z","run_summary":null})");
  EXPECT_EQ(decodeStoredMessage(minimal, d), plain(ChatRole::user, "x"));
  // Removes one required key at a time from a fresh copy, so each exception belongs to the key
  // named in the output.
  for (const char* key : {"id", "thread_id", "seq", "role", "content", "created_at"}) {
    JSON missing = minimal;
    missing.erase(key);
    EXPECT_THROW(decodeStoredMessage(missing, d), OrvaneCore::DecodingError) << key;
  }
}

}  // namespace
