#include <AgentKit/session/AgentEvent.hpp>
#include <AgentKit/session/PendingAction.hpp>
#include <AgentKit/session/SpeedMeter.hpp>
#include <AgentKit/session/TurnEnd.hpp>
#include <AgentKit/tools/AgentTodoItem.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using AgentKit::AgentTodoItem;
using AgentKit::TurnEnd;

TEST(TurnEnd, MessagesForTheUser) {
  EXPECT_EQ(TurnEnd::finished().message(), std::nullopt);
  EXPECT_EQ(TurnEnd::callLimit(0).message(), "Paused after 0 tool calls.");
  EXPECT_EQ(TurnEnd::callLimit(25).message(), "Paused after 25 tool calls.");
  EXPECT_EQ(TurnEnd::timeLimit().message(), "Paused after 10 minutes of work.");
  EXPECT_EQ(TurnEnd::repeatedCall("read_file").message(), "Paused: the model repeated the same read_file call.");
  EXPECT_EQ(TurnEnd::cancelled().message(), "Stopped.");
  EXPECT_EQ(TurnEnd::engineError("").message(), "The engine failed: ");
  EXPECT_EQ(TurnEnd::engineError("boom").message(), "The engine failed: boom");
  EXPECT_EQ(TurnEnd::runawayReply().message(),
            "Stopped: the model got stuck writing the same thing over and over. Continue to try again, or rephrase "
            "the request.");
  EXPECT_EQ(TurnEnd::replyLimit(4096).message(),
            "Stopped: one reply reached 4096 tokens, the most one step may write. Continue to let it carry on.");
  EXPECT_EQ(TurnEnd::noReply().message(),
            "Stopped: the model ended without an answer. Continue to let it try again, or rephrase the request.");
}

TEST(AgentTodoItem, StoredListForm) {
  EXPECT_EQ(AgentTodoItem::encodeList({}), std::nullopt);
  EXPECT_EQ(AgentTodoItem::encodeList({{"1", "a/b", AgentTodoItem::Status::inProgress}}),
            R"([{"content":"a/b","id":"1","status":"in_progress"}])");

  std::vector<AgentTodoItem> two{{"1", "first", AgentTodoItem::Status::pending},
                                 {"x", "second \"quoted\"", AgentTodoItem::Status::completed}};
  EXPECT_EQ(AgentTodoItem::decodeList(AgentTodoItem::encodeList(two)), two);

  struct DecodeCase {
    std::optional<std::string> text;
    std::size_t count;
  };
  for (const DecodeCase& c : std::vector<DecodeCase>{
           {std::nullopt, 0},
           {"", 0},
           {"[]", 0},
           {"not json", 0},
           {R"({"id":"1"})", 0},
           {R"([{"id":"1","content":"c","status":"done"}])", 0},
           {R"([{"id":"1","status":"pending"}])", 0},
           {R"([{"id":"1","content":"c","status":"pending"},{"id":2,"content":"c","status":"pending"}])", 0},
           {R"([{"status":"completed","extra":true,"content":"c","id":"1"}])", 1},
       }) {
    EXPECT_EQ(AgentTodoItem::decodeList(c.text).size(), c.count) << c.text.value_or("(absent)");
  }
}

TEST(SpeedMeter, ReportsAfterAQuarterSecondAndAtMostEveryQuarter) {
  AgentKit::SpeedMeter meter;
  conc::Instant start{std::chrono::seconds(100)};
  auto at = [&](double seconds) {
    return meter.tick(start + std::chrono::duration_cast<conc::Duration>(std::chrono::duration<double>(seconds)));
  };
  EXPECT_EQ(at(0), std::nullopt);
  EXPECT_EQ(at(0.1), std::nullopt);
  auto third = at(0.3);
  ASSERT_TRUE(third);
  EXPECT_NEAR(*third, 2 / 0.3, 1e-9);
  EXPECT_EQ(at(0.4), std::nullopt);
  auto fifth = at(0.56);
  ASSERT_TRUE(fifth);
  EXPECT_NEAR(*fifth, 4 / 0.56, 1e-9);
}

TEST(AgentEvent, CasesInDeclarationOrder) {
  static_assert(std::variant_size_v<AgentKit::AgentEvent> == 23);
  EXPECT_EQ(AgentKit::AgentEvent(AgentKit::AgentEvents::ToolResult{}).index(), 10u);
  EXPECT_EQ(AgentKit::AgentEvent(AgentKit::AgentEvents::Dequeued{}).index(), 19u);
  EXPECT_EQ(AgentKit::AgentEvent(AgentKit::AgentEvents::TurnEnded{}).index(), 22u);
  EXPECT_NE(AgentKit::AgentEvent(AgentKit::AgentEvents::SubSession{"c", 0, "t", std::nullopt}),
            AgentKit::AgentEvent(AgentKit::AgentEvents::SubSession{"c", 0, "t", ""}));
}

TEST(PendingAction, EqualityComparesOrigin) {
  AgentKit::PendingAction a{"call_0", AgentKit::PendingAction::Command{"ls", "."}, {}, std::nullopt, "run_command"};
  auto b = a;
  EXPECT_EQ(a, b);
  b.origin = "helper";
  EXPECT_NE(a, b);
}

}  // namespace
