/*
 * Checks the Markdown and JSON exports of a chat, largely by exact comparison, so that even a
 * changed blank line fails a test. The Markdown tests build small threads and pass them through
 * markdownOf, or call the fence helper directly. The JSON tests share sampleDocument: one compares
 * its export with a golden file on disk, one decodes the export again and compares the records,
 * and one edits the parsed tree to see what the decoder refuses. One environment variable locates
 * the golden file, and another makes the test rewrite it.
 */
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/export/ChatExporter.hpp>

#include "ExportFixtures.hpp"
#include "../ImageFixtures.hpp"

using ChatKit::ChatThread;
using ChatKit::MessagePart;
using ChatKit::StoredAttachment;
using ChatKit::StoredMessage;
using ChatKit::UUID;
using EngineKit::ChatRole;
namespace ChatExporter = ChatKit::ChatExporter;

namespace ChatKitTests {
namespace {

const UUID photoID = uuid("C0C0C0C0-0000-4000-8000-000000000001");
const UUID missingID = uuid("C0C0C0C0-0000-4000-8000-000000000002");

std::string markdownOf(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                       const std::vector<StoredAttachment>& attachments = {},
                       const std::map<UUID, std::string>& paths = {}) {
  return ChatExporter::markdown(thread, messages, attachments, paths);
}

// An empty title still gives the heading line, and an empty system prompt counts as none. In a
// longer prompt the blank line gets its own quote mark, which keeps `a` and `b` in one quotation.
TEST(ChatExporterMarkdown, TitleAndSystemPrompt) {
  ChatThread thread = makeThread(threadA, "");
  EXPECT_EQ(markdownOf(thread, {}), "# \n");
  thread.systemPrompt = "";
  EXPECT_EQ(markdownOf(thread, {}), "# \n");
  thread.title = "Plans";
  thread.systemPrompt = "a\n\nb";
  EXPECT_EQ(markdownOf(thread, {}), "# Plans\n\n> System prompt: a\n> \n> b\n");
}

// The assistant message with neither text nor parts leaves no section, while the one with only a
// tool call does. A tool result without a name is labelled `tool`, and an empty result still gets
// a line between its fences.
TEST(ChatExporterMarkdown, MessagesUnderTheirLabelsWithToolsFenced) {
  const ChatThread thread = makeThread(threadA, "T");
  EngineKit::ChatToolCall call("call-7", {"search", "{\"q\":\"x\"}"});
  StoredMessage tool = partsMessage(ChatRole::tool, "");
  StoredMessage namedTool = partsMessage(ChatRole::tool, "ends\n");
  namedTool.toolName = "search";
  namedTool.toolCallID = "call-7";
  const std::string text =
      markdownOf(thread, {partsMessage(ChatRole::system, "sys"), partsMessage(ChatRole::user, "hi"),
                          partsMessage(ChatRole::assistant, ""),
                          partsMessage(ChatRole::assistant, "", {MessagePart::toolCall(call)}), tool, namedTool,
                          partsMessage(ChatRole::assistant, "done")});
  EXPECT_EQ(text,
            "# T\n"
            "\n## System\n\nsys\n"
            "\n## You\n\nhi\n"
            "\n## Assistant\n\n"
            "\n- Tool call `search` (call-7):\n\n```json\n{\"q\":\"x\"}\n```\n"
            "\n## Tool\n\nResult of `tool`:\n\n```\n\n```\n"
            "\n## Tool\n\nResult of `search` (call-7):\n\n```\nends\n```\n"
            "\n## Assistant\n\ndone\n");
}

// A fence is one backtick longer than the longest run in the text, with a minimum of three: a run
// of three gives four, a run of five gives six. Text that already ends in a newline gets no second
// one.
TEST(ChatExporterMarkdown, FencesOutgrowTheLongestRunOfBackticks) {
  struct Case {
    std::string text, language, fenced;
  };
  for (const Case& c : std::vector<Case>{{"plain", "", "```\nplain\n```\n"},
                                         {"a ``` b", "", "````\na ``` b\n````\n"},
                                         {"`````", "json", "``````json\n`````\n``````\n"},
                                         {"line\n", "", "```\nline\n```\n"},
                                         {"", "", "```\n\n```\n"}})
    EXPECT_EQ(ChatExporter::codeFence(c.text, c.language), c.fenced) << c.text;
}

// The stored record's name wins over the name in the message part, which is the fallback when no
// record has that ID, as for missingID.
TEST(ChatExporterMarkdown, AttachmentsArePicturesWhenMappedElseNamed) {
  const ChatThread thread = makeThread(threadA, "T");
  StoredAttachment photo = makeAttachment(threadA, "stored name.png");
  photo.id = photoID;
  photo.kind = StoredAttachment::Kind::image;
  const StoredMessage m = partsMessage(
      ChatRole::user, "look",
      {MessagePart::image({photoID, "ref name.png"}), MessagePart::document({missingID, "notes (1).txt"})});
  // The spaces in the link target are percent-encoded while its parentheses stay; the label keeps
  // its space.
  EXPECT_EQ(markdownOf(thread, {m}, {photo}, {{photoID, "Chat files/x (2).png"}}),
            "# T\n\n## You\n\n![stored name.png](Chat%20files/x%20(2).png)\n- Attachment: notes (1).txt\n\nlook\n");
  // Without a path there is nothing to link to, so the picture becomes a named line like the
  // document.
  EXPECT_EQ(markdownOf(thread, {m}, {photo}),
            "# T\n\n## You\n\n- Attachment: stored name.png\n- Attachment: notes (1).txt\n\nlook\n");
}

// Without the variable the path is relative to the working directory, so the tests must then run
// from the source root.
std::filesystem::path goldenFile() {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests/ChatKit/export/data/chat-export.json";
}

// A chat with every kind of record: a bare message, one with every optional
// field, a picture record, fractional dates.
ChatExporter::Document sampleDocument() {
  // The .75 would round up to the next second, so reading back 1'740'821'400 shows that fractions
  // are cut off and not rounded.
  ChatThread thread(threadA, "Trip / plans", at(1'740'821'400.75), at(1'740'825'000));
  thread.systemPrompt = "Be brief.";
  thread.folder = "Travel";
  thread.temperature = 0.5;
  thread.maxTokens = 512;
  StoredMessage bare(uuid("00000000-0000-4000-8000-00000000000A"), threadA, 1, ChatRole::user, "Where to?",
                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     at(1'740'821'401.5));
  StoredMessage full(uuid("00000000-0000-4000-8000-00000000000B"), threadA, 2, ChatRole::assistant, "Lisbon.",
                     MessagePart::encodeList({MessagePart::image({photoID, "map.png"})}), 12, 3, 41.5, "tiny-model",
                     "mlx", "1.0", at(1'740'821'402), "call-1", "tool", "Thinking.", 250);
  full.firstTokenMs = 90;
  full.compactedInto = "SUMMARY";
  full.runSummary = ChatKit::RunSummary{at(1'740'821'402), 900, 1, 0};
  StoredAttachment photo{photoID,
                         threadA,
                         StoredAttachment::Kind::image,
                         "map.png",
                         "image/png",
                         2048,
                         "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9/map.png",
                         std::nullopt};
  // The leading 1 is the schema version that decoding has to give back.
  return {1, thread, {bare, full}, {photo}};
}

TEST(ChatExporterJSON, MatchesTheGoldenFileByteForByte) {
  const auto d = sampleDocument();
  const auto bytes = ChatExporter::json(d.thread, d.messages, d.attachments);
  const std::string text(bytes.begin(), bytes.end());
  // With the variable set, even to an empty string, the file is rewritten first and the comparison
  // then reads back this run's own output, so look through the changed file before keeping it.
  if (std::getenv("ORVANE_WRITE_GOLDENS")) writeFile(goldenFile(), text);
  EXPECT_EQ(text, readFile(goldenFile()));
}

TEST(ChatExporterJSON, ReadsBackWithWholeSecondsAndOnlyTheFieldsThatAreSet) {
  const auto d = sampleDocument();
  const auto bytes = ChatExporter::json(d.thread, d.messages, d.attachments);
  const std::string text(bytes.begin(), bytes.end());
  const auto tree = ChatKit::JSON::parse(text);
  // Optional fields that are unset are left out, not written as null, so the bare message has just
  // these six keys.
  EXPECT_EQ(tree["messages"][0].size(), 6u);  // id, thread_id, seq, role, content, created_at
  EXPECT_EQ(tree["messages"][0]["created_at"], "2025-03-01T09:30:01Z");
  EXPECT_FALSE(tree["thread"].contains("model_id"));

  const auto back = ChatExporter::decodeDocument(text);
  EXPECT_EQ(back.schemaVersion, 1);
  EXPECT_EQ(back.thread.createdAt, at(1'740'821'400));
  EXPECT_EQ(back.messages[0].createdAt, at(1'740'821'401));
  // Only these two dates carry fractions in the sample, so once they are cut to whole seconds the
  // entire document must compare equal.
  auto expected = d;
  expected.thread.createdAt = at(1'740'821'400);
  expected.messages[0].createdAt = at(1'740'821'401);
  EXPECT_EQ(back, expected);
}

TEST(ChatExporterJSON, DecodingIsStrict) {
  const auto d = sampleDocument();
  const auto bytes = ChatExporter::json(d.thread, {}, {});
  const auto tree = ChatKit::JSON::parse(std::string(bytes.begin(), bytes.end()));
  // Works on a copy, so that each document lacks exactly one top-level key.
  const auto without = [&](const std::string& key) {
    auto copy = tree;
    copy.erase(key);
    return copy.dump();
  };
  for (const std::string key : {"attachments", "messages", "thread", "schema_version"})
    EXPECT_THROW(ChatExporter::decodeDocument(without(key)), OrvaneCore::DecodingError) << key;
  auto wrongType = tree;
  wrongType["thread"]["pinned"] = "no";
  EXPECT_THROW(ChatExporter::decodeDocument(wrongType.dump()), OrvaneCore::DecodingError);
  // The null `model_id` must not make decoding fail either, although the exporter leaves unset
  // fields out.
  auto archived = tree;  // archived_at is accepted when read
  archived["messages"] = ChatKit::JSON::parse(R"([{"id":"00000000-0000-4000-8000-00000000000A",
      "thread_id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","seq":1,"role":"user","content":"x",
      "created_at":"2025-03-01T09:30:01Z","archived_at":"2025-03-02T00:00:00Z","model_id":null}])");
  EXPECT_EQ(ChatExporter::decodeDocument(archived.dump()).messages.at(0).archivedAt, at(1'740'873'600));
}

}  // namespace
}  // namespace ChatKitTests
