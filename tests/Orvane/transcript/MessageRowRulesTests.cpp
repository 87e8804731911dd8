// What one transcript row picks to show: kinds, compaction markers, labels,
// bubbles, reply bodies, footers and the enabled actions.
#include <gtest/gtest.h>

#include <ChatKit/records/TurnStats.hpp>

#include <Orvane/transcript/MessageRowRules.hpp>

namespace {

using ChatKit::StoredMessage;
using EngineKit::ChatRole;
using namespace Orvane;
using OrvaneCore::UUID;

StoredMessage message(ChatRole role, std::string content) {
  return StoredMessage(UUID::random(), UUID(), 0, role, std::move(content), std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
}

TEST(MessageRowRules, KindsAndCompactionMarkers) {
  EXPECT_EQ(messageRowKind(message(ChatRole::user, "")), MessageRowKind::user);
  EXPECT_EQ(messageRowKind(message(ChatRole::assistant, "")), MessageRowKind::assistant);
  EXPECT_EQ(messageRowKind(message(ChatRole::system, "[Compacted 12 earlier messages]")), MessageRowKind::compaction);
  EXPECT_EQ(messageRowKind(message(ChatRole::system, "[compacted 12 earlier messages]")), MessageRowKind::plain);
  EXPECT_EQ(messageRowKind(message(ChatRole::system, "[Compacted]")), MessageRowKind::plain);
  EXPECT_EQ(messageRowKind(message(ChatRole::tool, "[Compacted 1 earlier messages]")), MessageRowKind::plain);

  EXPECT_EQ(compactionMarker("[Compacted 12 earlier messages]"),
            (CompactionMarker{"Compacted 12 earlier messages", ""}));
  EXPECT_EQ(compactionMarker("[Compacted 3 earlier messages]\n\n  The user asked about tides.\n"),
            (CompactionMarker{"Compacted 3 earlier messages", "The user asked about tides."}));
}

TEST(MessageRowRules, ReasoningLabels) {
  struct Case {
    bool streamed;
    std::optional<std::int64_t> ms;
    const char* label;
  };
  for (const auto& c :
       {Case{true, 62'400, "Thinking\u2026"}, Case{false, std::nullopt, "Reasoning"}, Case{false, 499, "Reasoning"},
        Case{false, 500, "Thought for 1 s"}, Case{false, 1'499, "Thought for 1 s"},
        Case{false, 1'500, "Thought for 2 s"}, Case{false, 62'400, "Thought for 62 s"}}) {
    EXPECT_EQ(reasoningLabel(c.streamed, c.ms), c.label) << (c.ms ? *c.ms : -1);
  }
}

TEST(MessageRowRules, BubblesAndBodies) {
  // A streamed reply without text still has its bubble, with the status line.
  EXPECT_TRUE(showsBubble(true, "", true));
  EXPECT_EQ(replyBody(true, ""), ReplyBody::statusLine);
  EXPECT_EQ(replyBody(true, "Hel"), ReplyBody::markdown);
  // A whitespace reply with tool calls has none; without tool calls it has one.
  EXPECT_FALSE(showsBubble(false, " \n\t", true));
  EXPECT_TRUE(showsBubble(false, " \n\t", false));
  EXPECT_TRUE(showsBubble(false, "Done.", true));
  // A finished reply without text: the runaway notice when it thought, else "No reply.".
  EXPECT_EQ(replyBody(false, ""), ReplyBody::placeholder);
  EXPECT_EQ(replyPlaceholder("I should think more"), ChatKit::TurnStats::thinkingStoppedNote);
  EXPECT_EQ(replyPlaceholder(""), "No reply.");
}

TEST(MessageRowRules, FooterFigures) {
  auto reply = message(ChatRole::assistant, "Hi");
  EXPECT_EQ(footerLine("14:05", reply), "14:05");
  reply.tokensOut = 512;
  reply.tokPerS = 38.24;
  reply.firstTokenMs = 840;
  EXPECT_EQ(footerLine("14:05", reply), "14:05 \u00B7 512 tokens \u00B7 38.2 tok/s \u00B7 0.84 s to first token");
}

TEST(MessageRowRules, RegenerateContinueAndEditAreEnabledOnlyWhenATurnCanStart) {
  const auto user = message(ChatRole::user, "Q");
  const auto reply = message(ChatRole::assistant, "A");
  const auto last = lastReplyID({user, reply});
  EXPECT_EQ(last, reply.id);
  EXPECT_TRUE(canRedoReply(reply.id, last, true, false));
  EXPECT_FALSE(canRedoReply(reply.id, last, true, true));    // an agent runs
  EXPECT_FALSE(canRedoReply(reply.id, last, false, false));  // a reply streams
  EXPECT_FALSE(canRedoReply(user.id, last, true, false));    // not the last reply
  // A user message at the end: no reply can be regenerated.
  EXPECT_EQ(lastReplyID({reply, user}), std::nullopt);
  EXPECT_FALSE(canRedoReply(reply.id, lastReplyID({reply, user}), true, false));
  EXPECT_TRUE(canEditMessage(ChatRole::user, true, false));
  EXPECT_FALSE(canEditMessage(ChatRole::user, true, true));
  EXPECT_FALSE(canEditMessage(ChatRole::user, false, false));
  EXPECT_FALSE(canEditMessage(ChatRole::assistant, true, false));
}

}  // namespace
