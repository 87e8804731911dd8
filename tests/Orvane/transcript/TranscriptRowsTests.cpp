// The transcript's rows as data: folding of turns, summary rows, tool
// messages, dividers and the sections after the last row.
#include <gtest/gtest.h>

#include <Orvane/transcript/RunGroups.hpp>
#include <Orvane/transcript/TranscriptRows.hpp>

namespace {

using namespace std::chrono_literals;
using ChatKit::StoredMessage;
using EngineKit::ChatRole;
using Orvane::TimeDivider;
using Orvane::TranscriptRow;
using OrvaneCore::UUID;

// A fixed time zone two hours east of UTC: days are counted from local midnight.
std::int64_t dayInZone(OrvaneCore::Date at) {
  return std::chrono::floor<std::chrono::days>(at.time_since_epoch() + 2h).count();
}

// A thread built message by message, one minute apart from a local noon.
struct Thread {
  std::vector<StoredMessage> messages;
  OrvaneCore::Date clock = OrvaneCore::Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)) + 10h;

  UUID add(ChatRole role, bool summary = false, std::string content = "text") {
    StoredMessage m(UUID::random(), UUID(), 0, role, std::move(content), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, clock);
    if (summary) m.runSummary = ChatKit::RunSummary{clock, 5000, 1, 2};
    messages.push_back(m);
    clock += 1min;
    return m.id;
  }
  std::vector<TranscriptRow> rows(bool group, std::unordered_set<UUID> expanded = {}) const {
    return Orvane::transcriptRows(messages, group, expanded, dayInZone);
  }
};

// The rows without dividers, as (id, summary owner, folded).
struct Shown {
  UUID id;
  std::optional<UUID> summary;
  bool folded = false;
  bool operator==(const Shown&) const = default;
};
std::vector<Shown> shown(const std::vector<TranscriptRow>& rows) {
  std::vector<Shown> out;
  for (const auto& row : rows) out.push_back({row.messageID, row.summaryOwner, row.folded});
  return out;
}

TEST(TranscriptRows, WorkedExampleCollapsedAndExpanded) {
  Thread t;
  const auto u = t.add(ChatRole::user);
  const auto a1 = t.add(ChatRole::assistant);
  t.add(ChatRole::tool);
  const auto a2 = t.add(ChatRole::assistant);
  t.add(ChatRole::tool);
  const auto a3 = t.add(ChatRole::assistant, true);

  const auto groups = Orvane::runGroups(t.messages);
  EXPECT_EQ(groups.owners, (std::unordered_map<UUID, UUID>{{a1, a3}, {a2, a3}}));
  EXPECT_EQ(groups.starts, (std::unordered_map<UUID, UUID>{{a1, a3}}));

  EXPECT_EQ(shown(t.rows(true)), (std::vector<Shown>{{u, {}, false}, {a3, a3, true}}));
  EXPECT_EQ(shown(t.rows(true, {a3})),
            (std::vector<Shown>{{u, {}, false}, {a1, a3, false}, {a2, {}, false}, {a3, {}, false}}));
  // Without grouping: every message but the tool results, nothing folded.
  EXPECT_EQ(shown(t.rows(false, {a3})),
            (std::vector<Shown>{{u, {}, false}, {a1, {}, false}, {a2, {}, false}, {a3, {}, false}}));
}

TEST(TranscriptRows, FinalReplyWithoutStepsKeepsItsSummaryAbove) {
  Thread t;
  const auto u = t.add(ChatRole::user);
  const auto a = t.add(ChatRole::assistant, true);
  const auto b = t.add(ChatRole::assistant, true);  // a second run right after: no steps either
  EXPECT_EQ(shown(t.rows(true)), (std::vector<Shown>{{u, {}, false}, {a, a, true}, {b, b, true}}));
  EXPECT_EQ(shown(t.rows(true, {a})), (std::vector<Shown>{{u, {}, false}, {a, a, false}, {b, b, true}}));
  EXPECT_TRUE(Orvane::runGroups(t.messages).owners.empty());
}

TEST(TranscriptRows, RemovedFinalReplyDissolvesItsTurn) {
  Thread t;
  t.add(ChatRole::user);
  const auto step = t.add(ChatRole::assistant);
  const auto owner = t.add(ChatRole::assistant, true);
  t.messages.pop_back();
  EXPECT_EQ(t.rows(true).size(), 2u);
  EXPECT_FALSE(t.rows(true).back().folded);
  // A later final reply claims the step when no user message lies between.
  const auto later = t.add(ChatRole::assistant, true);
  EXPECT_EQ(Orvane::runGroups(t.messages).owners, (std::unordered_map<UUID, UUID>{{step, later}}));
  // With a user message in between it does not.
  t.messages.pop_back();
  t.add(ChatRole::user);
  t.add(ChatRole::assistant, true);
  EXPECT_TRUE(Orvane::runGroups(t.messages).owners.empty());
  (void)owner;
}

TEST(TranscriptRows, Dividers) {
  struct Case {
    const char* name;
    std::chrono::minutes first;  // after midnight UTC, two hours before local midnight
    std::chrono::minutes gap;
    std::optional<TimeDivider::Kind> expected;
  };
  for (const auto& c :
       {Case{"29 minutes", 10h, 29min, std::nullopt}, Case{"30 minutes", 10h, 30min, TimeDivider::Kind::timeOnly},
        Case{"across local midnight", 21h + 55min, 10min, TimeDivider::Kind::dateAndTime},
        Case{"earlier the same day", 10h, -5min, std::nullopt}}) {
    Thread t;
    const auto midnight = OrvaneCore::Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14));
    t.clock = midnight + c.first;
    t.add(ChatRole::user);
    t.clock = midnight + c.first + c.gap;
    t.add(ChatRole::assistant);
    const auto rows = t.rows(true);
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0].divider, (TimeDivider{TimeDivider::Kind::dateAndTime, t.messages[0].createdAt})) << c.name;
    EXPECT_EQ(rows[1].divider ? std::optional(rows[1].divider->kind) : std::nullopt, c.expected) << c.name;
  }
}

TEST(TranscriptRows, FoldingCanMakeADividerAppear) {
  // The steps lie within 30 minutes of each other; the folded final reply is
  // 40 minutes after the user message.
  Thread t;
  t.add(ChatRole::user);
  t.clock += 19min;
  t.add(ChatRole::assistant);
  t.clock += 19min;
  const auto owner = t.add(ChatRole::assistant, true);
  const auto collapsed = t.rows(true);
  ASSERT_EQ(collapsed.size(), 2u);
  EXPECT_EQ(collapsed[1].divider, (TimeDivider{TimeDivider::Kind::timeOnly, t.messages[2].createdAt}));
  const auto expanded = t.rows(true, {owner});
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_FALSE(expanded[1].divider);
  EXPECT_FALSE(expanded[2].divider);
}

TEST(TranscriptRows, AnchorsOfTheThreadExamples) {
  // User, step, tool, step, owner: both steps map to the owner, the tool
  // message gets no entry, the first step starts the run.
  Thread t;
  t.add(ChatRole::user);
  const auto s1 = t.add(ChatRole::assistant);
  const auto tool = t.add(ChatRole::tool);
  const auto s2 = t.add(ChatRole::assistant);
  const auto owner = t.add(ChatRole::assistant, true);
  const auto groups = Orvane::runGroups(t.messages);
  EXPECT_EQ(groups.owners, (std::unordered_map<UUID, UUID>{{s1, owner}, {s2, owner}}));
  EXPECT_FALSE(groups.owners.contains(tool));
  EXPECT_EQ(groups.starts, (std::unordered_map<UUID, UUID>{{s1, owner}}));
  EXPECT_EQ(Orvane::runSummaryAnchor(owner, {}, groups), owner);
  EXPECT_EQ(Orvane::runSummaryAnchor(s1, {}, groups), std::nullopt);
  EXPECT_EQ(Orvane::runSummaryAnchor(s1, {owner}, groups), owner);
  EXPECT_EQ(Orvane::runSummaryAnchor(owner, {owner}, groups), std::nullopt);
  EXPECT_EQ(Orvane::runSummaryAnchor(s2, {owner}, groups), std::nullopt);
}

TEST(TranscriptRows, SectionsAfterTheLastRow) {
  using Orvane::TranscriptTail;
  using Orvane::WorkMode;
  EXPECT_EQ(Orvane::transcriptTail(true, 2, WorkMode::chat), (TranscriptTail{true, true}));
  EXPECT_EQ(Orvane::transcriptTail(true, 2, WorkMode::code), (TranscriptTail{true, false}));
  EXPECT_EQ(Orvane::transcriptTail(false, 0, WorkMode::chat), (TranscriptTail{false, false}));
}

}  // namespace
