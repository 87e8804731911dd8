// The tool call rows of a stored reply over a real agent controller made the
// active session of a root state: the title, icon and status from the call,
// the live entry and the stored result; the opened row's diffs, patch files,
// sub-agents and box; and, in an offscreen window, a row that starts closed
// each time the transcript makes it.
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <ChatKit/records/MessagePart.hpp>

#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/chat/TranscriptModel.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "AgentLiveFixture.hpp"

namespace {

using namespace agentlivetest;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using Orvane::AgentCallState;

// Puts stored messages into the chat state and live entries into the controller, then reads the
// rows that the tool calls model joins from the two. store() and live() each replace what was
// there before, and a call's ID is what ties its stored part, its result and its live entry
// together. row() reads one call of the latest stored reply as plain data. The later tests put the
// same kind of reply into real QML, where a window, an engine and a transcript model are built by
// hand and events have to be processed before items are looked up.
class ToolCallRowTest : public AgentLiveFixture {
 protected:
  // The model is built on the state that the base fixture has already set up by the time this body
  // runs.
  ToolCallRowTest() { tools = std::make_unique<OrvaneViews::ToolCallsModel>(*state, state->flows().agent); }
  // The model was built on the fixture's state, so it has to go before the base class takes that
  // state down.
  ~ToolCallRowTest() override { tools.reset(); }

  // A reply carrying the calls, then the given tool results.
  void store(const std::vector<ChatToolCall>& calls, const std::vector<std::pair<std::string, std::string>>& results) {
    // The calls travel as encoded parts of one assistant message whose own text is empty; each
    // result becomes a tool message of its own after it.
    std::vector<ChatKit::MessagePart> parts;
    for (const auto& call : calls) parts.push_back(ChatKit::MessagePart::toolCall(call));
    auto reply = ViewsTest::storedMessage(h.threadID, ChatRole::assistant, "");
    reply.partsJSON = ChatKit::StoredMessage::encodeParts(parts);
    // The face groups rows by reply ID, so row() and the QML hosts need the ID of the reply stored
    // last.
    replyID = QString::fromStdString(reply.id.uuidString());
    std::vector<ChatKit::StoredMessage> messages{reply};
    for (const auto& [id, content] : results) {
      auto result = ViewsTest::storedMessage(h.threadID, ChatRole::tool, content);
      // This ID links a result to its call; the order of the results plays no part in the link.
      result.toolCallID = id;
      messages.push_back(result);
    }
    // Replaces the whole message list, so a second store() in a test leaves nothing of the first
    // reply.
    state->chats.messages.set(messages);
  }
  // Sets the complete map: a call left out loses its live entry, and an empty map clears them all.
  void live(std::map<std::string, AgentCallState> calls) { h.controller->calls.set(std::move(calls)); }
  // An unknown reply or an index past the end gives an empty map instead of a crash, so the
  // failure shows up in the expectations on its fields.
  QVariantMap row(int i) const { return tools->face()["rows"].toMap()[replyID].toList().value(i).toMap(); }
  // Reduces diff rows to their text, so a test can compare a whole diff as one list.
  static QStringList texts(const QVariant& rows) {
    QStringList out;
    for (const auto& r : rows.toList()) out.append(r.toMap()["text"].toString());
    return out;
  }

  std::unique_ptr<OrvaneViews::ToolCallsModel> tools;
  QString replyID;
};

TEST_F(ToolCallRowTest, AnUnknownToolIsAnUnreadableCallUntilItRunsAsALentTool) {
  // No live entry exists yet, so nothing tells the model that this name belongs to a lent tool.
  const ChatToolCall call{"c1", {"github__create_issue", R"({"title":"Crash"})"}};
  store({call}, {});
  auto r = row(0);
  EXPECT_EQ(r["icon"], "wrench.and.screwdriver");
  EXPECT_EQ(r["title"], "github__create_issue (unreadable call)");
  EXPECT_EQ(r["status"], "none");
  EXPECT_EQ(r["chip"], "");
  EXPECT_EQ(r["hasBox"], true);
  EXPECT_EQ(r["box"], R"({"title":"Crash"})") << "the raw arguments when opened";

  AgentCallState running;
  // The live entry's external name makes the call readable: the double underscore becomes the
  // separator and the single one a space.
  running.externalName = "github__create_issue";
  live({{"c1", running}});
  r = row(0);
  EXPECT_EQ(r["title"], "github \u203A create issue");
  // An entry without an outcome counts as running.
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["hasLiveOutput"], false) << "no output yet: no box for it";
  running.output = "Opening issue…";
  live({{"c1", running}});
  r = row(0);
  EXPECT_EQ(r["liveOutput"], "Opening issue…");
  EXPECT_EQ(r["box"], R"({"title":"Crash"})") << "live output first, then the arguments";

  // Invalid JSON for a built-in tool counts as unparsed too.
  live({});
  // The tool name is known here, but the arguments don't parse, so the row falls back to the same
  // icon and title as an unknown tool and keeps the raw text.
  store({{"c2", {"read_file", "{not json"}}}, {});
  r = row(0);
  EXPECT_EQ(r["icon"], "wrench.and.screwdriver");
  EXPECT_EQ(r["title"], "read_file (unreadable call)");
  EXPECT_EQ(r["box"], "{not json");
}

TEST_F(ToolCallRowTest, DiffPreviewsComeFromTheArgumentsAlone) {
  std::filesystem::create_directories(h.project);
  // The file on disk has other content, so a preview that read it would show a removed line and a
  // different hunk header.
  std::ofstream(h.project / "notes.txt") << "already here\n";
  store({{"w", {"write_file", R"({"path":"notes.txt","content":"first\nsecond\n"})"}},
         {"m", {"multi_edit", R"({"path":"a.txt","edits":[{"old":"X","new":"Y"},{"old":"P","new":"Q"}]})"}},
         {"p", {"apply_patch", R"({"patch":"this is no patch"})"}},
         {"r", {"read_file", R"({"path":"a.txt"})"}}},
        {});
  auto write = row(0);
  EXPECT_EQ(write["icon"], "pencil");
  EXPECT_EQ(write["title"], "Write notes.txt");
  // The final newline ends the second line and doesn't start a third, hence +1,2 in the header.
  EXPECT_EQ(texts(write["diffRows"]), (QStringList{"@@ -0,0 +1,2 @@", "+ first", "+ second"}))
      << "a new file's diff although the file exists";
  EXPECT_EQ(row(1)["title"], "Edit a.txt (2 changes)");
  // The two edits share one hunk with an ellipsis between them. It counts as a context line on
  // both sides, so X, the ellipsis and P make three old lines, and Y, the ellipsis and Q three new
  // ones.
  EXPECT_EQ(texts(row(1)["diffRows"]), (QStringList{"@@ -1,3 +1,3 @@", "- X", "+ Y", "  \u22EF", "- P", "+ Q"}));
  const auto patch = row(2);
  // The arguments are valid JSON, so the call is parsed, but the text inside is no patch and
  // yields neither a diff nor files.
  EXPECT_EQ(patch["hasDiff"], false);
  EXPECT_TRUE(patch["patchFiles"].toList().isEmpty());
  EXPECT_EQ(patch["hasBox"], false) << "a parsed call without a result shows no box";
  EXPECT_EQ(row(3)["hasDiff"], false);
  EXPECT_EQ(row(3)["icon"], "doc.text");
}

TEST_F(ToolCallRowTest, APatchShowsOneCappedDiffPerFile) {
  std::string added;
  // The doubled backslash leaves an escaped newline in the JSON text; a raw newline inside a JSON
  // string would make the arguments unreadable.
  for (int i = 0; i < 150; ++i) added += "+line " + std::to_string(i) + "\\n";
  store({{"p",
          {"apply_patch", "{\"patch\":\"*** Begin Patch\\n*** Add File: big.txt\\n" + added +
                              "*** Delete File: old.txt\\n*** End Patch\"}"}}},
        {});
  const auto files = row(0)["patchFiles"].toList();
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files[0].toMap()["title"], "Add big.txt");
  // The 150 added lines and one hunk header make 151 rows; 120 are kept, and the remaining 31
  // appear in the "more" text.
  EXPECT_EQ(files[0].toMap()["diffRows"].toList().size(), 120);
  EXPECT_EQ(files[0].toMap()["diffMore"], "\u2026 31 more lines");
  EXPECT_EQ(files[1].toMap()["title"], "Delete old.txt");
}

TEST_F(ToolCallRowTest, TheStatusFollowsTheLiveOutcomeThenTheStoredResult) {
  struct Case {
    std::optional<AgentKit::ToolOutcome> outcome;
    bool hasLive;
    std::optional<std::string> result;
    const char* status;
    const char* chip;
  };
  // The first case sets a live success against a stored error, and the live outcome wins. Without
  // a live entry only the stored text counts: it must begin with "Refused:" or with the error
  // object, so the same object after a leading space gives "none". The last case has an entry but
  // neither an outcome nor a result, which means running.
  const std::vector<Case> cases{
      {AgentKit::ToolOutcome::done("ok"), true, R"({"error":"late"})", "done", ""},
      {AgentKit::ToolOutcome::failed("boom"), true, std::nullopt, "failed", "Failed"},
      {AgentKit::ToolOutcome::refused("no"), true, std::nullopt, "refused", "Refused"},
      {AgentKit::ToolOutcome::skipped(), true, std::nullopt, "skipped", "Skipped"},
      {std::nullopt, false, "Refused: outside the project", "error", "Error"},
      {std::nullopt, false, R"({"error":"no such file"})", "error", "Error"},
      {std::nullopt, false, R"( {"error":"no such file"})", "none", ""},
      {std::nullopt, false, "3 files", "none", ""},
      {std::nullopt, true, std::nullopt, "running", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> results;
    // A case without a result stores no tool message at all, which differs from storing an empty
    // one.
    if (c.result) results.emplace_back("c", *c.result);
    store({{"c", {"read_file", R"({"path":"a.txt"})"}}}, results);
    AgentCallState entry;
    entry.outcome = c.outcome;
    // An absent entry and an entry without an outcome are different inputs, so hasLive decides
    // whether the map holds the call.
    live(c.hasLive ? std::map<std::string, AgentCallState>{{"c", entry}} : std::map<std::string, AgentCallState>{});
    const auto r = row(0);
    EXPECT_EQ(r["status"], c.status) << c.result.value_or("-");
    EXPECT_EQ(r["chip"], c.chip) << c.result.value_or("-");
  }
}

TEST_F(ToolCallRowTest, AStoredResultHidesTheLiveOutputAndSubAgentsComeInIndexOrder) {
  AgentCallState entry;
  entry.output = "partial output";
  // The indexes are given as 2, 0, 1 on purpose: rows in index order must come out as first,
  // second, third.
  entry.subSessions = {{2, {"third", std::nullopt}}, {0, {"first", "All done."}}, {1, {"second", std::nullopt}}};
  live({{"c", entry}});
  // The live entry still holds its partial output, yet the stored result takes over the box and
  // hides it.
  store({{"c", {"explore", R"({"tasks":["first","second","third"]})"}}}, {{"c", "final result"}});
  const auto r = row(0);
  EXPECT_EQ(r["hasLiveOutput"], false);
  EXPECT_EQ(r["box"], "final result");
  QStringList order;
  for (const auto& sub : r["subSessions"].toList()) order.append(sub.toMap()["task"].toString());
  EXPECT_EQ(order, (QStringList{"first", "second", "third"}));
  // Only the sub-agent at index 0 has a summary; the others hold an empty optional.
  EXPECT_EQ(r["subSessions"].toList()[0].toMap()["hasSummary"], true);
}

// A lent tool's row carries the title its provider gives it, not its wire
// name: a real turn asks through the question tool while the transcript's
// QML shows the reply's row.
TEST_F(ToolCallRowTest, ALentToolRowShowsTheToolsOwnTitle) {
  // The types and the import path must be in place before the component is parsed, or the import
  // of Orvane.Views.Agent fails.
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  OrvaneViews::TranscriptModel transcript(*state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()),
                                          [] { return true; });
  // The QML below binds to this name, so it has to be set before the component is created.
  engine.rootContext()->setContextProperty("transcriptModel", &transcript);
  const std::string arguments = R"({"question":"Which file?","choices":["a.txt","b.txt"]})";
  // The live entry reaches this row through the call's ID, so the ID stored here has to match the
  // one the scripted turn runs its call under.
  store({{"call_0", {"ask_user", arguments}}}, {});
  QQmlComponent component(&engine);
  // The reply's ID is written into the QML source, so store() has to come first.
  component.setData(
      "import QtQuick\nimport Orvane.Views.Agent\nWindow { width: 700; height: 300; visible: true\n"
      "  ToolCallList { width: 660; messageID: \"" +
          replyID.toUtf8() + "\"; toolCalls: transcriptModel.toolCalls; live: transcriptModel.agentLive } }",
      QUrl("qrc:/test/LentToolHost.qml"));
  // Declared after the engine and the transcript model, the window is destroyed before them, while
  // its bindings still have something to refer to. If creation fails the pointer is null, and the
  // next line prints the QML error.
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  // Searches depth first and returns an empty string while no title item exists, so it can be
  // polled before the row is there.
  const auto title = [&]() -> QString {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == QLatin1String("toolCallTitle")) return item;
      for (auto* child : item->childItems())
        if (auto* found = walk(child)) return found;
      return nullptr;
    };
    auto* found = walk(window->contentItem());
    return found ? found->property("text").toString() : QString();
  };

  h.lendQuestions();
  // Two scripted replies: the first calls the question tool and the turn stops there for an
  // answer, the second ends the turn after it.
  startTurn({scriptedCalls({{"ask_user", arguments}}), scriptedText("Thanks.")});
  ASSERT_TRUE(h.pumpUntil([&] {
    // Qt's own events are handled inside the condition, so the QML row can take up the live entry
    // while the turn is being pumped.
    QCoreApplication::processEvents();
    return h.controller->pendingQuestion().has_value() && title() == "Ask you";
  })) << "the row reads \""
      << title().toStdString() << "\"";
  // The turn can't close before this answer, so the wait for closedTurns has to come after it.
  h.controller->answerQuestion("a.txt");
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
  // The condition is never true, so this runs to its time limit and gives a late update the chance
  // to spoil the title before the last check.
  processEventsUntil([] { return false; }, 50);
  EXPECT_EQ(title(), "Ask you") << "the finished call keeps its title";
}

// The rows in the transcript's own QML, in an offscreen window.
TEST_F(ToolCallRowTest, ARowOpensOnClickAndARecreatedRowStartsClosed) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  OrvaneViews::TranscriptModel transcript(*state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()),
                                          [] { return true; });
  engine.rootContext()->setContextProperty("transcriptModel", &transcript);
  // The first call names no known tool, so its opened box shows the raw arguments, which the test
  // looks for later.
  store({{"c1", {"mcp_search", R"({"q":"x"})"}}, {"c2", {"write_file", R"({"path":"b.txt","content":"one\n"})"}}}, {});
  QQmlComponent component(&engine);
  // The Loader's active flag follows the window's shown property, which lets the test throw the
  // list away and make it again without a new window.
  component.setData(
      "import QtQuick\nimport Orvane.Views.Agent\nWindow { width: 700; height: 600; visible: true\n"
      "  property bool shown: true\n"
      "  Loader { width: 660; active: shown; sourceComponent: ToolCallList { messageID: \"" +
          replyID.toUtf8() + "\"; toolCalls: transcriptModel.toolCalls; live: transcriptModel.agentLive } } }",
      QUrl("qrc:/test/ToolCallHost.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  // Collects visible items only. isVisible() also takes hidden parents into account, so the
  // contents of a closed row aren't counted.
  const auto find = [&](const char* name) {
    QList<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String(name) && item->isVisible()) found.push_back(item);
      for (auto* child : item->childItems()) walk(child);
    };
    walk(window->contentItem());
    return found;
  };
  ASSERT_TRUE(processEventsUntil([&] { return find("toolCallRow").size() == 2; }));
  EXPECT_TRUE(find("toolCallBox").isEmpty()) << "rows start closed";
  // The first disclosure belongs to c1. The pointer is good only until the Loader drops the list,
  // so it isn't used after that.
  auto* disclosure = find("toolCallDisclosure").front();
  // The click needs window coordinates, so the middle of the item is mapped to the scene first.
  QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier,
                    disclosure->mapToScene(QPointF(disclosure->width() / 2, disclosure->height() / 2)).toPoint());
  ASSERT_TRUE(processEventsUntil([&] { return find("toolCallBox").size() == 1; }));
  EXPECT_EQ(find("outputText").front()->property("text"), R"({"q":"x"})");

  // A live update keeps the open row open; a new row starts closed.
  AgentCallState running;
  running.externalName = "mcp_search";
  live({{"c1", running}});
  // The progress item shows that the live entry has reached the row; only then does the check that
  // the box is still open mean something.
  ASSERT_TRUE(processEventsUntil([&] { return find("toolCallProgress").size() == 1; }));
  EXPECT_EQ(find("toolCallBox").size(), 1);
  // Turning the flag off discards the loaded list, and turning it on builds new rows, so the open
  // state can't come from the old items.
  window->setProperty("shown", false);
  window->setProperty("shown", true);
  ASSERT_TRUE(processEventsUntil([&] { return find("toolCallRow").size() == 2; }));
  EXPECT_TRUE(find("toolCallBox").isEmpty());
}

// "Open in Side Tab" on a sub-agent that reported writes its report and
// opens it in a pane of its own beside the session, in the workspace of the
// row's window.
TEST_F(ToolCallRowTest, ASubAgentsReportOpensBesideTheSessionInTheWindowsWorkspace) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  OrvaneViews::TranscriptModel transcript(*state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()),
                                          [] { return true; });
  OrvaneViews::WorkspaceViewModel workspace({state->mainExecutor(), {}, {}});
  engine.rootContext()->setContextProperty("transcriptModel", &transcript);
  engine.rootContext()->setContextProperty("workspaceModel", &workspace);
  AgentCallState entry;
  // The summary is the report that gets opened; its presence marks the sub-agent as having
  // reported.
  entry.subSessions = {{0, {"map the tests", "The tests live in tests/."}}};
  live({{"c", entry}});
  store({{"c", {"explore", R"({"tasks":["map the tests"]})"}}}, {{"c", "mapped"}});
  QQmlComponent component(&engine);
  // The window exposes the workspace as model.workspace, and the checks below read that same
  // object. startsOpen spares the test a click on the row's disclosure.
  component.setData(
      "import QtQuick\nimport Orvane.Views.Agent\nWindow { width: 700; height: 600; visible: true\n"
      "  property QtObject model: QtObject { property QtObject workspace: workspaceModel }\n"
      "  ToolCallList { width: 660; startsOpen: true; messageID: \"" +
          replyID.toUtf8() + "\"; toolCalls: transcriptModel.toolCalls; live: transcriptModel.agentLive } }",
      QUrl("qrc:/test/ToolCallHost.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  // Stops at hidden items, so nothing inside a closed part is found; with several matches the last
  // one visited is returned.
  const auto shown = [&](const char* name) -> QQuickItem* {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->objectName() == QLatin1String(name)) found = item;
      for (auto* child : item->childItems()) walk(child);
    };
    walk(window->contentItem());
    return found;
  };
  // Dereferences the item without a check, so each use comes after an ASSERT that waited for that
  // item to appear.
  const auto click = [&](QQuickItem* item) {
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier,
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  };
  ASSERT_TRUE(processEventsUntil([&] { return shown("subSessionLabel") != nullptr; }));
  // The button for the side tab becomes visible only after the sub-agent's own label is clicked.
  click(shown("subSessionLabel"));
  ASSERT_TRUE(processEventsUntil([&] { return shown("openInSideTab") != nullptr; }));
  // Fixes the count before the click, so the second pane below can only come from the button.
  EXPECT_EQ(workspace.paneCount(), 1);
  click(shown("openInSideTab"));
  ASSERT_TRUE(processEventsUntil([&] { return workspace.paneCount() == 2; })) << "no side tab opened";
  // The new pane is last in the list and holds the focus, with the report as its single tab.
  const auto side = workspace.panes().back().toMap();
  EXPECT_TRUE(side["focused"].toBool());
  const auto tabs = side["tabs"].toList();
  ASSERT_EQ(tabs.size(), 1);
  // The root is now a split of two children; matching the ID of the last one proves the pane's
  // place in the layout, not just in the flat list.
  const auto panes = workspace.root()["children"].toList();
  ASSERT_EQ(panes.size(), 2);
  EXPECT_EQ(panes.back().toMap()["id"], side["id"]) << "the report's pane comes after the session's";
  EXPECT_EQ(workspace.root()["axis"], "horizontal");
}

}  // namespace
