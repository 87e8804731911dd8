// Plan mode's rules and texts, and the plan history file: recording,
// approving, restoring, pruning, differences, Markdown, and a damaged file
// kept aside when a new plan is recorded.
#include <AgentKit/plans/PlanHistory.hpp>
#include <AgentKit/plans/PlanMode.hpp>

#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <sys/Log.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::PlanHistory;
using AgentKit::PlanState;
using AgentKit::PlanVersion;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using PlanAuthor = PlanVersion::Author;
namespace PlanMode = AgentKit::PlanMode;
namespace PlanStates = AgentKit::PlanStates;

// Pads to two digits, so 5 gives 10:05. The parsed value is dereferenced unchecked, so minute must
// lie within 0 to 59.
PlanVersion::Date planDate(int minute) {
  return *OrvaneCore::parseISO8601("2026-03-01T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) +
                                   ":00Z");
}

// Reads the raw bytes, so two calls can show that a file was not touched between them. A missing
// file gives an empty string.
std::string planFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlanModeTest, ToolsAndRefusals) {
  using T = AgentKit::AgentToolName;
  for (auto tool : {T::listFiles, T::readFile, T::search, T::todoWrite, T::gitStatus, T::gitDiff, T::gitLog,
                    T::listSkills, T::readSkill, T::readSession, T::glob, T::explore})
    EXPECT_TRUE(PlanMode::allows(tool)) << AgentKit::AgentToolNames::rawValue(tool);
  for (auto tool : {T::writeFile, T::editFile, T::deleteFile, T::runCommand, T::multiEdit, T::gitCommit, T::applyPatch,
                    T::delegate})
    EXPECT_FALSE(PlanMode::allows(tool)) << AgentKit::AgentToolNames::rawValue(tool);
  // The three tools differ only in their fourth and fifth fields. The first is allowed with no
  // tool class and the flag set; giving it a class, even read, or clearing the flag is enough to
  // refuse it.
  EXPECT_TRUE(PlanMode::allowsExternal({"look", {}, false, std::nullopt, true, false}));
  EXPECT_FALSE(PlanMode::allowsExternal({"look", {}, false, AgentKit::ToolClass::read, true, false}));
  EXPECT_FALSE(PlanMode::allowsExternal({"look", {}, false, std::nullopt, false, false}));
  EXPECT_EQ(PlanMode::refusal("write_file"),
            "Plan mode is on: write_file was not run and nothing was changed. Finish investigating with read-only "
            "tools, then reply with your plan for the user to approve.");
  // Fixes only the length, so this number must change with an edit that makes the text longer or
  // shorter; a rewrite of equal length passes unnoticed.
  EXPECT_EQ(PlanMode::instructions.size(), 548u);
}

TEST(PlanModeTest, LatestPlanAndMessages) {
  const ChatMessage user(ChatRole::user, "make it faster");
  const ChatMessage plan(ChatRole::assistant, "  1. Cache the index.\n");
  // Holds one default tool call and no text.
  const ChatMessage withCalls(ChatRole::assistant, "", std::vector<EngineKit::ChatToolCall>(1));
  const ChatMessage system(ChatRole::system, "note");
  struct Case {
    std::vector<ChatMessage> history;
    std::optional<std::string> plan;
  };
  // Only the newest message that is not a system note counts. It must be the assistant's, with
  // text and without tool calls; otherwise there is no plan, and an earlier one is not looked for,
  // as the cases with withCalls and with the user last show.
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{system}, std::nullopt},
      {{user, plan}, "1. Cache the index."},
      {{user, plan, system}, "1. Cache the index."},
      {{user, plan, withCalls}, std::nullopt},
      {{plan, user}, std::nullopt},
      {{user, ChatMessage(ChatRole::assistant, " \n\t ")}, std::nullopt},
  };
  // The cases have no names, so the index is printed to find the one that failed.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(PlanMode::latestPlan(cases[i].history), cases[i].plan) << i;

  EXPECT_EQ(PlanMode::approvalMessage("1. A", std::nullopt), PlanMode::approvedMessage);
  // A blank edit counts as no edit, and the next check shows that both texts are trimmed before
  // they are compared. In each of these cases the short fixed message is sent instead of the whole
  // plan.
  EXPECT_EQ(PlanMode::approvalMessage("1. A", "  \n"), PlanMode::approvedMessage);
  EXPECT_EQ(PlanMode::approvalMessage("1. A\n", "\n 1. A "), PlanMode::approvedMessage);
  const std::string changed =
      "I changed the plan. Carry out this version now, step by step, and ignore your earlier "
      "plan where it differs:\n\n";
  // Without an earlier plan to compare with, the text is sent as a changed one.
  EXPECT_EQ(PlanMode::approvalMessage(std::nullopt, " 1. B "), changed + "1. B");
  // 25,000 characters are cut to 20,000 and the note is added after them. The next check has
  // exactly 20,000 and gets no note, so the limit is inclusive.
  EXPECT_EQ(PlanMode::approvalMessage("1. A", std::string(25'000, 'p')),
            changed + std::string(20'000, 'p') + "\n[The rest of the plan was cut: it was too long.]");
  EXPECT_EQ(PlanMode::approvalMessage("1. A", std::string(20'000, 'p')), changed + std::string(20'000, 'p'));
  EXPECT_EQ(PlanMode::restoreMessage("\n1. Old plan\n", 3),
            "I went back to an earlier plan (version 3). Carry it out now, step by step. The files may have changed "
            "since it was written, so read them again first and do the work with tools; do not answer from "
            "memory:\n\n1. Old plan");
}

TEST(PlanModeTest, StoredStates) {
  // The first argument decides alone whether the state is off; the second only chooses between
  // planning and ready.
  EXPECT_EQ(PlanStates::make(false, true), PlanState::off);
  EXPECT_EQ(PlanStates::make(true, false), PlanState::planning);
  EXPECT_EQ(PlanStates::make(true, true), PlanState::ready);
  // Off is stored as no value at all.
  EXPECT_EQ(PlanStates::storedValue(PlanState::off), std::nullopt);
  EXPECT_EQ(PlanStates::storedValue(PlanState::ready), "ready");
  // Reading is exact and falls back to off: other letter case, empty or unknown text does not
  // switch plan mode on.
  for (auto stored : std::vector<std::optional<std::string>>{std::nullopt, "off", "Planning", "READY", ""})
    EXPECT_EQ(PlanStates::fromStored(stored), PlanState::off) << stored.value_or("none");
  EXPECT_EQ(PlanStates::fromStored("planning"), PlanState::planning);
  EXPECT_EQ(PlanStates::fromStored("ready"), PlanState::ready);
}

TEST(PlanHistoryTest, RecordApproveAndRestore) {
  TestSupport::TempDirectory dir;
  // The folder does not exist yet; the first version that is really recorded creates it.
  const PlanHistory history(dir.path() / "session");
  // Blank text is no plan: no version comes back and no file is made.
  EXPECT_EQ(history.record(" \n \n", PlanAuthor::agent, planDate(1)), std::nullopt);
  EXPECT_FALSE(fs::exists(history.file()));

  auto first = history.record("\n1. Read the code\n", PlanAuthor::agent, planDate(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->text, "1. Read the code");
  EXPECT_EQ(first->label(), "Version 1 · from the agent");
  const auto written = planFileText(history.file());
  // After trimming this equals the latest version, so that version comes back with its first
  // author and date, and the file stays the same byte for byte.
  EXPECT_EQ(history.record("  1. Read the code  ", PlanAuthor::user, planDate(2)), first);
  EXPECT_EQ(planFileText(history.file()), written);

  history.record("2. Change it", PlanAuthor::agent, planDate(3));
  // Only the latest version is checked for equal text. This one repeats version 1, but version 2
  // lies between, so it becomes version 3.
  auto again = history.record("1. Read the code", PlanAuthor::agent, planDate(4));
  EXPECT_EQ(again->number, 3);

  // Restoring the latest unapproved version writes nothing.
  EXPECT_EQ(history.restore(3, planDate(5)), again);
  EXPECT_EQ(history.restore(9, planDate(5)), std::nullopt);
  // Restoring does not rewind: the text of version 2 is appended as version 4, and versions 3 and
  // 2 stay where they are.
  auto restored = history.restore(2, planDate(5));
  EXPECT_EQ(restored->number, 4);
  EXPECT_EQ(restored->restoredFrom, 2);
  EXPECT_EQ(restored->label(), "Version 4 · version 2 again");
  // A restore is pending while the latest version is a restored one that has not been approved;
  // the approval below ends it.
  EXPECT_EQ(PlanHistory::pendingRestore(history.load()), restored);
  // A restore of a restored version points at the version that first carried the text.
  history.record("3. Other", PlanAuthor::agent, planDate(6));
  // Version 5 is '3. Other', so this is version 6. It copies version 4, which came from 2, and so
  // it names 2 rather than 4.
  EXPECT_EQ(history.restore(4, planDate(7))->restoredFrom, 2);

  // Approval without an edit marks the latest version in place: the number stays 6 and only the
  // approval date is added.
  auto approved = history.approveLatest(std::nullopt, planDate(8));
  EXPECT_EQ(approved->number, 6);
  EXPECT_EQ(approved->approvedAt, planDate(8));
  EXPECT_EQ(approved->label(), "Version 6 · version 2 again · approved");
  EXPECT_EQ(PlanHistory::pendingRestore(history.load()), std::nullopt);
  // Restoring the latest, approved version makes a new one.
  EXPECT_EQ(history.restore(6, planDate(9))->restoredFrom, 2);

  const auto text = planFileText(history.file());
  EXPECT_NE(text.find("\"approvedAt\": \"2026-03-01T10:08:00Z\""), std::string::npos) << text;
  // Three plans, the restore as 4, '3. Other' as 5, and two more restores as 6 and 7. The blank
  // text, the repeated text and the unknown number 9 added nothing.
  EXPECT_EQ(history.load().size(), 7u);

  // Approving an edit on an empty history records it as the user's version 1.
  const PlanHistory fresh(dir.path() / "other");
  auto edited = fresh.approveLatest("  my plan ", planDate(1));
  EXPECT_EQ(edited->number, 1);
  EXPECT_EQ(edited->author, PlanAuthor::user);
  EXPECT_EQ(edited->label(), "Version 1 · your edit · approved");
  // The same text again is not a new edit, so the history still holds one version.
  EXPECT_EQ(fresh.approveLatest("my plan", planDate(2))->number, 1);
  EXPECT_EQ(fresh.load().size(), 1u);
  // With neither an edit nor a recorded plan there is nothing to approve.
  EXPECT_EQ(PlanHistory(dir.path() / "none").approveLatest(std::nullopt, planDate(1)), std::nullopt);

  // One character over the limit, so the stored text is cut to 60,000.
  const std::string longText(60'001, 'x');
  EXPECT_EQ(fresh.record(longText, PlanAuthor::agent, planDate(3))->text.size(), 60'000u);
}

TEST(PlanHistoryTest, PruningDiffAndMarkdown) {
  std::vector<PlanVersion> versions;
  // One version more than the 40 that are kept, so exactly one must go.
  for (int i = 1; i <= 41; ++i) versions.push_back({i, "plan " + std::to_string(i), PlanAuthor::agent, planDate(i)});
  versions[0].approvedAt = planDate(50);
  auto pruned = PlanHistory::pruned(versions);
  ASSERT_EQ(pruned.size(), 40u);
  EXPECT_EQ(pruned[0].number, 1);  // approved, kept
  EXPECT_EQ(pruned[1].number, 3);  // the oldest unapproved went
  // Now versions 1 to 40 are approved and only the newest is not. The newest is kept all the same,
  // and the oldest approved one goes instead, so the list runs from 2 to 41.
  for (int i = 0; i < 40; ++i) versions[static_cast<std::size_t>(i)].approvedAt = planDate(50);
  pruned = PlanHistory::pruned(versions);
  EXPECT_EQ(pruned.front().number, 2);
  EXPECT_EQ(pruned.back().number, 41);

  std::vector<PlanVersion> two{{1, "a\nb\nc", PlanAuthor::agent, planDate(1)},
                               {2, "a\nB\nc", PlanAuthor::user, planDate(2), planDate(3)},
                               {3, "a\nB\nc", PlanAuthor::agent, planDate(4)}};
  // No diff comes back for the first version, for one whose text equals the version before it, or
  // for an unknown number.
  EXPECT_EQ(PlanHistory::diff(1, two), std::nullopt);
  EXPECT_EQ(PlanHistory::diff(3, two), std::nullopt);
  EXPECT_EQ(PlanHistory::diff(7, two), std::nullopt);
  // Compared with the version before it: 'b' became 'B', which counts as one line removed and one
  // added.
  auto diff = PlanHistory::diff(2, two);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->path, "plan");
  EXPECT_EQ(diff->addedCount(), 1u);
  EXPECT_EQ(diff->removedCount(), 1u);

  EXPECT_EQ(PlanHistory::markdown({}, "Speed", "UTC"), "# Plan: Speed\n\nNo plan has been written in this session.\n");
  // Versions go in oldest first and come out newest first. Times are shown in the given zone:
  // 10:02 UTC is 11:02 in Berlin, which is one hour ahead on 1 March.
  EXPECT_EQ(PlanHistory::markdown({two[0], two[1]}, "Speed", "Europe/Berlin"),
            "# Plan: Speed\n\n## Version 2 · your edit · approved\n\nWritten 2026-03-01 11:02, approved 2026-03-01 "
            "11:03\n\na\nB\nc\n\n## Version 1 · from the agent\n\nWritten 2026-03-01 11:01\n\na\nb\nc\n");
}

TEST(PlanHistoryTest, DamagedFilesReadEmptyAndAreKeptAside) {
  TestSupport::TempDirectory dir, logs;
  sys::Log::Options logOptions;
  // Logs get a folder of their own, so they do not mix with the files that are searched for below.
  logOptions.folder = logs.path();
  logOptions.toStandardError = false;
  sys::Log log(logOptions);
  // Declared before both histories, which get its address, so it outlives them.
  const auto logger = log.logger("plans");
  const PlanHistory history(dir.path(), &logger);
  // In order: an unknown author, fractional seconds, no creation date, an object where a list is
  // expected, and text that is not JSON.
  const std::vector<std::string> damaged{
      "[{\"number\":1,\"text\":\"t\",\"author\":\"robot\",\"createdAt\":\"2026-03-01T10:00:00Z\"}]",
      "[{\"number\":1,\"text\":\"t\",\"author\":\"agent\",\"createdAt\":\"2026-03-01T10:00:00.5Z\"}]",
      "[{\"number\":1,\"text\":\"t\",\"author\":\"agent\"}]",
      "{\"versions\":[]}",
      "not json",
  };
  for (const auto& text : damaged) {
    std::ofstream(history.file(), std::ios::trunc) << text;
    EXPECT_TRUE(history.load().empty()) << text;
  }
  // Unknown keys are ignored.
  std::ofstream(history.file(), std::ios::trunc)
      << "[{\"number\":4,\"text\":\"t\",\"author\":\"agent\",\"createdAt\":\"2026-03-01T10:00:00Z\",\"x\":1}]";
  EXPECT_EQ(history.load().size(), 1u);

  std::ofstream(history.file(), std::ios::trunc) << damaged[0];
  auto recorded = history.record("new plan", PlanAuthor::agent, planDate(1));
  // The damaged history counts as empty, so numbering starts again at 1.
  EXPECT_EQ(recorded->number, 1);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("plan-history.json.damaged-")) aside.push_back(entry.path());
  // Only recording sets a damaged file aside. The loads in the loop above read five damaged files
  // and left no copies, so one is found here.
  ASSERT_EQ(aside.size(), 1u);
  // The old bytes are kept unchanged, so the lost plans can still be looked at by hand.
  EXPECT_EQ(planFileText(aside[0]), damaged[0]);
  EXPECT_EQ(history.load().size(), 1u);
  EXPECT_EQ(aside[0].filename(), "plan-history.json.damaged-1");
  EXPECT_NE(log.readBack().find("plan-history.json is damaged (not a plan history): kept aside as "
                                "plan-history.json.damaged-1"),
            std::string::npos);

  // A save that cannot write is not reported to the caller, but logged.
  std::ofstream(dir.path() / "blocker") << "a file where a folder should be";
  // The history's folder is a regular file here, so nothing can be created below it and the save
  // must fail.
  const PlanHistory blocked(dir.path() / "blocker", &logger);
  // The caller still gets its version, so a failed save does not stop the session; the empty load
  // and the log line show that nothing was stored.
  EXPECT_TRUE(blocked.record("plan", PlanAuthor::agent, planDate(2)));
  EXPECT_TRUE(blocked.load().empty());
  EXPECT_NE(log.readBack().find("Plan history not saved to " + blocked.file().string()), std::string::npos);
}

}  // namespace
