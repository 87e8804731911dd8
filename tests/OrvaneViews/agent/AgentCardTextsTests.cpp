// The agent cards' rules as data: diff rows and their cap, the folder move
// list, the approval card's texts and buttons for every kind of action and
// mode, the question card's choices and answer rule, the failed-turn card's
// texts, the live section's blocks and the plan edit sheet's edited test.
#include <Orvane/Views/agent/AgentCardTexts.hpp>
#include <Orvane/Views/agent/ApprovalCardTexts.hpp>
#include <Orvane/Views/agent/DiffRows.hpp>
#include <Orvane/Views/agent/SubSessionReports.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <AgentKit/session/PendingAction.hpp>

#include <support/TempDirectory.hpp>

namespace {

using namespace OrvaneViews;
using AgentKit::PendingAction;
using AgentKit::TurnEnd;
using Line = AgentKit::UnifiedDiff::Line;

// The counts are taken as given and not checked against `lines`. The header test below passes 3
// and 4 with one context, one removed and one added line, where counting would give 2 and 2, so
// its expected header proves the numbers come from the hunk itself.
AgentKit::UnifiedDiff::Hunk hunk(int oldStart, int oldCount, int newStart, int newCount, std::vector<Line> lines) {
  return {oldStart, oldCount, newStart, newCount, std::move(lines)};
}

// Sets the hunks alone; whatever else a diff holds keeps its default, so a test built on this can
// depend on nothing but hunks.
AgentKit::UnifiedDiff diffOf(std::vector<AgentKit::UnifiedDiff::Hunk> hunks) {
  AgentKit::UnifiedDiff diff;
  diff.hunks = std::move(hunks);
  return diff;
}

// Numbered from 0, context lines only. An `n` of zero or less gives an empty list.
std::vector<Line> lines(int n) {
  std::vector<Line> out;
  for (int i = 0; i < n; ++i) out.push_back({Line::Kind::context, "line " + std::to_string(i)});
  return out;
}

TEST(DiffRows, HeadersMarkersAndTheCap) {
  // An empty diff under a roomy cap: neither rows nor a "more" count, so a card can tell "nothing
  // to show" from "cut short".
  EXPECT_TRUE(shownDiff(diffOf({}), 400).rows.empty());
  EXPECT_FALSE(shownDiff(diffOf({}), 400).more) << "no hunks: no count line";

  // The removed and added lines have empty text on purpose: their rows must still carry the marker
  // and its space, "- " and "+ ", or a changed blank line would look like no row at all.
  const auto rows = diffRows(
      diffOf({hunk(12, 3, 14, 4, {{Line::Kind::context, "a"}, {Line::Kind::removed, ""}, {Line::Kind::added, ""}})}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (DiffRow{DiffRow::Kind::header, "@@ -12,3 +14,4 @@"}));
  EXPECT_EQ(rows[1], (DiffRow{DiffRow::Kind::context, "  a"}));
  EXPECT_EQ(rows[2], (DiffRow{DiffRow::Kind::removed, "- "}));
  EXPECT_EQ(rows[3], (DiffRow{DiffRow::Kind::added, "+ "}));

  // A hunk gives one header row plus its lines, so each of these makes 151 rows and the two
  // together 302. A cap of 200 leaves 302 - 200 = 102 for the count line, which shows that headers
  // count towards the cap.
  const auto two = diffOf({hunk(1, 150, 1, 150, lines(150)), hunk(400, 150, 400, 150, lines(150))});
  const auto capped = shownDiff(two, 200);
  EXPECT_EQ(capped.rows.size(), 200u);
  EXPECT_EQ(capped.more, 102);
  EXPECT_EQ(moreLinesText(*capped.more), "\u2026 102 more lines");

  // The boundary: 302 rows under a cap of 302 all fit. A comparison off by one would drop a row or
  // announce 0 more lines here.
  const auto exact = shownDiff(two, 302);
  EXPECT_EQ(exact.rows.size(), 302u);
  EXPECT_FALSE(exact.more) << "exactly the cap: no count line";

  // A cap of zero is legal and hides everything, yet the count still covers all 302 rows, headers
  // included.
  const auto none = shownDiff(two, 0);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.more, 302);
}

TEST(FolderMoveList, TwelveRowsThenACount) {
  // Numbered from 1, so the last path of `files(n)` is "src/fn.c" with n filled in, and the label
  // checks below can name the last file listed.
  auto files = [](int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("src/f" + std::to_string(i) + ".c");
    return out;
  };
  const auto twelve = folderMoveList(files(12));
  EXPECT_EQ(twelve.rows.size(), 12u);
  EXPECT_FALSE(twelve.more);
  EXPECT_TRUE(twelve.accessibilityLabel.ends_with("src/f11.c, src/f12.c"));

  // One file over the limit. The rows stop at twelve and `more` counts the one left out. The
  // accessibility label opens with the full total, 13, but ends at f12, so it names just the files
  // that have a row.
  const auto thirteen = folderMoveList(files(13));
  EXPECT_EQ(thirteen.rows.size(), 12u);
  EXPECT_EQ(thirteen.more, "and 1 more");
  EXPECT_TRUE(thirteen.accessibilityLabel.starts_with("13 files will be at: src/f1.c, "));
  EXPECT_TRUE(thirteen.accessibilityLabel.ends_with("src/f12.c"));

  // An empty list still gets a well-formed label with a zero count, and no rows.
  const auto empty = folderMoveList({});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.accessibilityLabel, "0 files will be at: ");
}

// The two optional texts choose the kind of write: no `old` is a creation, no `now` a deletion,
// both together a change. With `hunks` false the diff stays empty, which is how the table below
// gets cards without a diff body. The fields of the returned action are filled by position, so a
// change in their order in `PendingAction` must be followed here.
PendingAction write(std::string relative, std::optional<std::string> old, std::optional<std::string> now,
                    bool hunks = true) {
  AgentKit::PlannedWrite w;
  w.path.relative = std::move(relative);
  w.old = std::move(old);
  w.new_ = std::move(now);
  w.summary = "summary";
  if (hunks) w.diff = diffOf({hunk(1, 1, 1, 1, {{Line::Kind::added, "x"}})});
  return {"call_0", w, {}, std::nullopt, "write_file"};
}

// `cwd` feeds the subtitle and `tool` the standing permissions. An empty `tool` is a case of its
// own: the card then has no item for every command.
PendingAction command(std::string cwd, std::string tool = "run_command") {
  return {"call_1", PendingAction::Command{"make test", std::move(cwd)}, {}, std::nullopt, std::move(tool)};
}

// The title "Make a PDF" is fixed while `name` and `tool` vary, so a card title that shows it was
// taken from the tool's title and not from its name. An empty `tool` leaves the card without an
// always-allow button, even in power mode.
PendingAction externalTool(std::string name, std::string tool) {
  return {
      "call_2", PendingAction::ExternalTool{name, "Make a PDF", R"({"title":"x"})"}, {}, std::nullopt, std::move(tool)};
}

TEST(ApprovalCard, TitlesSubtitlesAndBodiesByKind) {
  struct Case {
    PendingAction action;
    std::string icon, title, subtitle;
    ApprovalCard::Body body;
  };
  // Old and new text are equal and there are no hunks, so the move is the only thing this action
  // changes and the card has no body.
  auto moved = write("b.txt", "x", "x", false);
  std::get<AgentKit::PlannedWrite>(moved.kind).movedFrom = "a.txt";
  auto folder = write("new/f.txt", "x", "x", false);
  std::get<AgentKit::PlannedWrite>(folder.kind).movedFrom = "old/f.txt";
  // Both `movedFrom` and `folderMove` are set. The expected title names the folders, "Move folder
  // old to new?", so the folder move must win over the single-file title.
  std::get<AgentKit::PlannedWrite>(folder.kind).folderMove = AgentKit::FolderMove{"old", "new", {"new/f.txt"}};
  // Edge rows worth keeping: an empty relative path is shown as "."; a deletion has a diff body
  // only if it has hunks; "." and "" both mean the project folder and show the name passed to
  // `approvalCard`, while ".hidden" merely starts with a dot and must be shown as itself.
  const std::vector<Case> cases{
      {write("", std::nullopt, "x"), "pencil", "Create .?", "summary", ApprovalCard::Body::diff},
      {write("a.txt", "x", "y"), "pencil", "Change a.txt?", "summary", ApprovalCard::Body::diff},
      {write("a.txt", "x", std::nullopt, false), "trash", "Delete a.txt?", "summary", ApprovalCard::Body::none},
      {write("a.txt", "x", std::nullopt, true), "trash", "Delete a.txt?", "summary", ApprovalCard::Body::diff},
      {moved, "pencil", "Move a.txt to b.txt?", "summary", ApprovalCard::Body::none},
      {folder, "pencil", "Move folder old to new?", "summary", ApprovalCard::Body::folderMoves},
      {command("."), "terminal", "Run a command?", "In project", ApprovalCard::Body::command},
      {command(""), "terminal", "Run a command?", "In project", ApprovalCard::Body::command},
      {command(".hidden"), "terminal", "Run a command?", "In .hidden", ApprovalCard::Body::command},
      {command("src/lib"), "terminal", "Run a command?", "In src/lib", ApprovalCard::Body::command},
      {externalTool("create_pdf", "create_pdf"), "doc.badge.plus", "Use Make a PDF?",
       "Creates a new file in this project", ApprovalCard::Body::arguments},
      {externalTool("search", "search"), "puzzlepiece.extension", "Use Make a PDF?", "A tool from a connected server",
       ApprovalCard::Body::arguments},
  };
  // Beginner mode and no agent name for every row, so the differences between the cards come from
  // the action alone. Where the title is added to a failure, it tells which row broke.
  for (const auto& c : cases) {
    const auto card = approvalCard(c.action, false, std::nullopt, "project");
    EXPECT_EQ(card.icon, c.icon) << c.title;
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.subtitle, c.subtitle) << c.title;
    EXPECT_EQ(card.body, c.body) << c.title;
  }
}

TEST(ApprovalCard, ButtonsFollowModeWarningsAndKind) {
  // `name` serves the failure messages only: several rows would produce the same card title.
  // `toolButton` and `menu` are the two forms of "always allow", and no row expects both.
  struct Case {
    std::string name;
    PendingAction action;
    bool power;
    std::string primary;
    bool toolButton, menu;
    std::optional<std::string> approveAll;
  };
  // The warned actions differ from the plain ones in their warnings alone, so the buttons they
  // lose below are lost because of the warnings.
  auto warned = write("a.txt", "x", "y");
  warned.warnings = {"Writes outside the usual files"};
  auto warnedCommand = command(".");
  warnedCommand.warnings = {"Deletes files"};
  // Three rules meet here. Warnings take away every standing permission, in both modes, leaving
  // the primary button. Beginner mode offers approve-all for edits only, power mode for any kind
  // without warnings. "Always allow" exists in power mode alone: a button for changes and named
  // tools, a menu for commands, and neither for a deletion.
  const std::vector<Case> cases{
      {"beginner change", write("a.txt", "x", "y"), false, "Apply", false, false, "Approve All Edits\u2026"},
      {"beginner command", command("."), false, "Run", false, false, std::nullopt},
      {"beginner tool", externalTool("search", "search"), false, "Allow", false, false, std::nullopt},
      {"power change", write("a.txt", "x", "y"), true, "Apply", true, false, "Approve All\u2026"},
      {"power deletion", write("a.txt", "x", std::nullopt), true, "Delete", false, false, "Approve All\u2026"},
      {"power command", command("."), true, "Run", false, true, "Approve All\u2026"},
      {"power tool without a name", externalTool("search", ""), true, "Allow", false, false, "Approve All\u2026"},
      {"power change with warnings", warned, true, "Apply", false, false, std::nullopt},
      {"power command with warnings", warnedCommand, true, "Run", false, false, std::nullopt},
      {"beginner change with warnings", warned, false, "Apply", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto card = approvalCard(c.action, c.power, std::nullopt, "project");
    EXPECT_EQ(card.primaryTitle, c.primary) << c.name;
    EXPECT_EQ(card.alwaysAllowButton, c.toolButton) << c.name;
    EXPECT_EQ(card.alwaysAllowMenu, c.menu) << c.name;
    EXPECT_EQ(card.approveAllTitle, c.approveAll) << c.name;
  }
  // A deletion is marked destructive in beginner mode too, and its help text names the act and the
  // shortcut, as the one for a change does.
  const auto deletion = approvalCard(write("a.txt", "x", std::nullopt), false, std::nullopt, "p");
  EXPECT_EQ(deletion.primaryKind, ApprovalCard::PrimaryKind::destructive);
  EXPECT_EQ(deletion.primaryHelp, "Delete this file (Ctrl+Return)");
  EXPECT_EQ(approvalCard(write("a", "x", "y"), false, std::nullopt, "p").primaryHelp,
            "Apply this change (Ctrl+Return)");
  EXPECT_FALSE(approvalCard(command(".", ""), true, std::nullopt, "p").everyCommandItem)
      << "a command without a tool name offers only this command in this project";
}

TEST(ApprovalCard, ScopePhraseAndOrigins) {
  // Without an agent name the phrase widens to "every agent"; with one, the name is put in curly
  // quotes. The same phrase must turn up in the menu item, the help and the accessibility text.
  const auto plain = approvalCard(command("."), true, std::nullopt, "p");
  EXPECT_EQ(plain.everyCommandItem, "Every Command for every agent");
  const auto persona = approvalCard(command("."), true, "Reviewer", "p");
  EXPECT_EQ(persona.everyCommandItem, "Every Command for \u201CReviewer\u201D");
  // The full stop and space in the search text pin the phrase to the end of a sentence, with more
  // help text after it.
  EXPECT_NE(persona.menuHelp.find("for every command for \u201CReviewer\u201D. "), std::string::npos);
  const auto tool = approvalCard(externalTool("search", "search"), true, "Reviewer", "p");
  EXPECT_EQ(tool.alwaysAllowAccessibility, "Always Allow search for \u201CReviewer\u201D");
  EXPECT_TRUE(tool.alwaysAllowHelp.starts_with("Run search without asking from now on, for \u201CReviewer\u201D. "));

  // The match is exact, capitals included: "Sub-agent" gets the general wording, while "sub-agent"
  // is treated as an agent's own name and quoted. An action without an origin has no such line.
  auto sub = command(".");
  sub.origin = "Sub-agent";
  EXPECT_EQ(approvalCard(sub, false, std::nullopt, "p").originLine,
            "A sub-agent asks, working on a task the agent handed to it");
  sub.origin = "sub-agent";
  EXPECT_EQ(approvalCard(sub, false, std::nullopt, "p").originLine,
            "The agent \u201Csub-agent\u201D asks, working on a task handed to it");
  EXPECT_FALSE(approvalCard(command("."), false, std::nullopt, "p").originLine);
}

TEST(QuestionCard, ChoicesPlaceholdersFocusAndTrimming) {
  // Twelve choices go past the nine digit keys. Index 8 is the ninth choice and the last with a
  // digit; from index 9 on there is no digit, and the help drops its "(Alt+…)" part with it.
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("choice " + std::to_string(i));
  const auto choices = questionChoices(twelve);
  ASSERT_EQ(choices.size(), 12u);
  EXPECT_EQ(choices[0].digit, 1);
  EXPECT_EQ(choices[8].digit, 9);
  EXPECT_EQ(choices[8].help, "Answer \u201Cchoice 9\u201D (Alt+9)");
  EXPECT_FALSE(choices[9].digit);
  EXPECT_EQ(choices[11].help, "Answer \u201Cchoice 12\u201D");
  // Equal choices are neither merged nor trimmed, so each position in the result still matches the
  // position in the agent's list.
  EXPECT_EQ(questionChoices({" same ", " same "}).size(), 2u);
  EXPECT_EQ(questionChoices({" same "})[0].title, " same ") << "a choice is kept as the agent wrote it";

  EXPECT_EQ(answerPlaceholder(false), "Your answer");
  EXPECT_EQ(answerPlaceholder(true), "Or type your own answer");
  // The field takes the focus for the pair false, true; changing either argument alone takes it
  // away.
  EXPECT_TRUE(answerFieldFocused(false, true));
  EXPECT_FALSE(answerFieldFocused(true, true));
  EXPECT_FALSE(answerFieldFocused(false, false));

  // Text that is blank after trimming gives no value, not an empty string, so a caller can tell
  // "nothing typed" by testing the result. Inner text is kept and only the outer white space goes.
  EXPECT_FALSE(typedAnswer(" \n\t "));
  EXPECT_EQ(typedAnswer("  yes \n"), "yes");
}

TEST(FailedTurnCard, TextsOfTheSixEnds) {
  struct Case {
    TurnEnd end;
    std::string title, explanation;
    bool failed;
  };
  // Seven rows for six ends, as `engineError` comes twice: its empty text must stay empty, with no
  // filler. The call and time limits have wording of the card's own, spelled out here with the
  // limit filled in. The next three expect the end's own `message()`, so a new wording there needs
  // no change in this table.
  const std::vector<Case> cases{
      {TurnEnd::callLimit(1000), "The turn paused",
       "The agent made 1000 tool calls, the most one turn may make. Continue to let it carry on with fresh limits.",
       false},
      {TurnEnd::timeLimit(), "The turn paused",
       "The agent worked for 10 minutes, the longest one turn may run. Continue to let it carry on with fresh limits.",
       false},
      {TurnEnd::replyLimit(4096), "The reply got too long", *TurnEnd::replyLimit(4096).message(), false},
      {TurnEnd::runawayReply(), "The model got stuck", *TurnEnd::runawayReply().message(), false},
      {TurnEnd::noReply(), "The model gave no answer", *TurnEnd::noReply().message(), false},
      {TurnEnd::engineError("socket closed"), "The turn failed", "socket closed", true},
      {TurnEnd::engineError(""), "The turn failed", "", true},
  };
  // The icon isn't a column because it follows from `failed`: the triangle for an engine failure,
  // the pause sign for the other five ends.
  for (const auto& c : cases) {
    const auto card = failedTurn(c.end);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.explanation, c.explanation);
    EXPECT_EQ(card.failed, c.failed) << c.title;
    EXPECT_EQ(card.icon, c.failed ? "exclamationmark.triangle.fill" : "pause.circle.fill");
  }
}

TEST(LiveSection, BlocksFollowTheControllersState) {
  // Each state below is a copy of an earlier one with a few flags raised, so a check shows what
  // those flags change. Altering `running` therefore alters all the states derived from it.
  LiveInputs running;
  running.isRunning = true;
  auto blocks = liveBlocks(running);
  EXPECT_TRUE(blocks.statusLine);
  EXPECT_FALSE(blocks.liveReply) << "nothing streamed yet";

  // `planReady` is raised during a running turn to show that the turn holds the banner back, not a
  // plan that is missing.
  auto planning = running;
  planning.planMode = true;
  planning.hasRunningCommand = true;
  planning.planReady = true;
  blocks = liveBlocks(planning);
  EXPECT_TRUE(blocks.planningLabel);
  EXPECT_FALSE(blocks.planBanner) << "no banner while a turn runs";
  EXPECT_TRUE(blocks.runningCommand);

  // Built on `planning`, so the running command and plan mode are still set. The pending approval
  // has to push their blocks and the status line aside, which a fresh input could not prove.
  auto approving = planning;
  approving.hasPending = true;
  blocks = liveBlocks(approving);
  EXPECT_TRUE(blocks.approval);
  EXPECT_FALSE(blocks.statusLine);
  EXPECT_FALSE(blocks.runningCommand);
  EXPECT_FALSE(blocks.planningLabel);

  auto asking = running;
  asking.hasQuestion = true;
  blocks = liveBlocks(asking);
  EXPECT_TRUE(blocks.question);
  EXPECT_TRUE(blocks.statusLine) << "a question keeps the status line";

  struct EndCase {
    TurnEnd end;
    bool failed;
    std::optional<std::string> notice;
    bool continues;
  };
  // The failed-turn card and the one-line notice exclude each other: an end has one of them or,
  // when the turn simply finished, neither. "Continue" beside the notice appears exactly where
  // there is a notice.
  const std::vector<EndCase> ends{
      {TurnEnd::finished(), false, std::nullopt, false},
      {TurnEnd::cancelled(), false, "Stopped.", true},
      {TurnEnd::repeatedCall("read_file"), false, "Paused: the model repeated the same read_file call.", true},
      {TurnEnd::engineError("boom"), true, std::nullopt, false},
      {TurnEnd::callLimit(50), true, std::nullopt, false},
      {TurnEnd::noReply(), true, std::nullopt, false},
  };
  // `hasError` is raised for each end, so the error line is expected in every case but the engine
  // error, whose card already carries the text.
  for (const auto& c : ends) {
    LiveInputs idle;
    idle.lastEnd = c.end;
    idle.hasError = true;
    blocks = liveBlocks(idle);
    EXPECT_EQ(blocks.failedTurn, c.failed) << static_cast<int>(c.end.kind);
    EXPECT_EQ(blocks.turnEndNotice, c.notice);
    EXPECT_EQ(blocks.turnEndContinue, c.continues);
    EXPECT_EQ(blocks.errorLine, c.end.kind != TurnEnd::Kind::engineError) << "an engine failure is shown once";
  }

  // The gap grows with the size, 2 at 12 and 3 at 17, so subtracting a fixed amount would fail one
  // of the two.
  EXPECT_EQ(reasoningTextSize(12), 10);
  EXPECT_EQ(reasoningTextSize(17), 14);
  // A single version has no history to open, so there is no title.
  EXPECT_FALSE(planHistoryTitle({1}));
  EXPECT_EQ(planHistoryTitle({1, 2, 3}), "Version 3 of the Plan\u2026");
  EXPECT_EQ(planReadyExplanation(2),
            "Version 2 of the plan is waiting again. Approve it to have the agent carry out that version in place of "
            "its last plan, edit it first, or reply to ask for a different plan.");
}

TEST(PlanEditSheet, EditedOnlyByMoreThanOuterWhiteSpace) {
  // Both texts differ at the start and the end only, including the space after "Write", so this is
  // not an edit. The line break between the steps belongs to the plan and is compared.
  EXPECT_FALSE(planIsEdited("\n  1. Read\n2. Write \n\n", "1. Read\n2. Write"));
  EXPECT_EQ(planApproveTitle(false), "Approve Plan");
  EXPECT_TRUE(planIsEdited("1. Read\n2. Wrote", "1. Read\n2. Write"));
  EXPECT_EQ(planApproveTitle(true), "Approve Edited Plan");
  // Approval needs text that isn't blank and a true second argument. The four checks take away one
  // condition at a time around the single pair that passes.
  EXPECT_FALSE(planIsApprovable("", true));
  EXPECT_FALSE(planIsApprovable(" \n", true));
  EXPECT_TRUE(planIsApprovable("x", true));
  EXPECT_FALSE(planIsApprovable("x", false));
  EXPECT_TRUE(planIsEdited("x", "")) << "the first character of an empty plan is an edit";
}

}  // namespace

namespace {

TEST(SubSessionReports, NamesLabelsAndText) {
  // The index counts from 0 and the label from 1. The label keeps the task as written; only the
  // file name below is altered.
  EXPECT_EQ(OrvaneViews::subSessionLabel(0, "Find all uses of parseConfig()"),
            "Sub-agent 1: Find all uses of parseConfig()");
  // Each character that can't stay becomes one dash and runs aren't merged: "()" turns into "--"
  // just before ".md".
  EXPECT_EQ(OrvaneViews::subSessionReportName(0, "Find all uses of parseConfig()"),
            "Sub-agent 1 \u2014 Find-all-uses-of-parseConfig--.md");
  EXPECT_TRUE(OrvaneViews::subSessionReport(0, "t", "s").starts_with("# Sub-agent 1\n\n**Task:** t\n\ns\n"));
  // The limit of 40 applies to the task part alone, so the prefix and ".md" come on top of it: 50
  // letters are cut to 40.
  const auto long40 = OrvaneViews::subSessionReportName(2, std::string(50, 'a'));
  EXPECT_EQ(long40, "Sub-agent 3 \u2014 " + std::string(40, 'a') + ".md");
  EXPECT_EQ(OrvaneViews::subSessionReportName(0, "\u0394\u03B9\u03AC\u03B2\u03B1\u03C3\u03B5 \u8AAD\u3080"),
            "Sub-agent 1 \u2014 \u0394\u03B9\u03AC\u03B2\u03B1\u03C3\u03B5-\u8AAD\u3080.md")
      << "Greek and Japanese letters stay";
  // The slash, two dots and slash become four dashes, so a task text can't bring a path separator
  // or a ".." into the name and lead the report out of its folder.
  EXPECT_EQ(OrvaneViews::subSessionReportName(0, "src/../etc"), "Sub-agent 1 \u2014 src----etc.md");
  // The first letter is "e" plus a combining accent, the last a single code point. Both come out
  // as they went in, so the name isn't normalized to one form.
  EXPECT_EQ(OrvaneViews::subSessionReportName(0, "e\u0301t\u00E9"), "Sub-agent 1 \u2014 e\u0301t\u00E9.md")
      << "a letter with its combining accent is one character";
}

TEST(SubSessionReports, WrittenPrivatelyAndNeverThroughALink) {
  namespace fs = std::filesystem;
  TestSupport::TempDirectory dir;
  // Neither "cache" nor "sub-sessions" exists yet, so the writer has to create both levels itself.
  const auto folder = dir.path() / "cache" / "sub-sessions";
  const auto written = OrvaneViews::writeSubSessionReport(folder, 0, "Find x", "Found it.");
  ASSERT_TRUE(written);
  // The mask keeps the permission bits alone. The folder must be open to its owner only, and the
  // file readable and writable by the owner and nobody else.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(*written);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "# Sub-agent 1");

  // A link planted at the report's name is replaced, its target untouched.
  const auto target = dir.path() / "target.txt";
  // The temporary stream closes at the end of this statement, so "keep" is on disk before the link
  // is made and the report is written.
  std::ofstream(target) << "keep";
  // Built with the same index and task as the write below, so the link stands exactly where the
  // report will go.
  const auto name = folder / OrvaneViews::subSessionReportName(1, "Other");
  fs::create_symlink(target, name);
  ASSERT_TRUE(OrvaneViews::writeSubSessionReport(folder, 1, "Other", "x"));
  // `symlink_status` looks at the entry itself, where `status` would follow a link and report on
  // its target.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(name)));
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  // A link or a file standing where the folder must be: nothing is written.
  const auto linked = dir.path() / "linked";
  // The link leads to a real, writable directory, so following it would succeed. The refusal and
  // the directory still being empty show together that the link was not followed.
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", linked);
  EXPECT_FALSE(OrvaneViews::writeSubSessionReport(linked, 0, "t", "s"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  const auto blocked = dir.path() / "blocked";
  // An ordinary file can't serve as the folder, and the writer must report that by an empty
  // result.
  std::ofstream(blocked) << "file";
  EXPECT_FALSE(OrvaneViews::writeSubSessionReport(blocked, 0, "t", "s"));
}

}  // namespace
