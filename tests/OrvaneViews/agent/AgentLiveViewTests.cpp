// The live agent section's QML in an offscreen window over a real agent
// controller and the scripted engine: the approval card's keys and its diff
// box, the question card's Alt+digit keys and clicks, the failed-turn card's
// buttons and the plan edit sheet's save and Escape.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QPointer>
#include <QMimeData>
#include <QDropEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <conc/Clock.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/agent/AgentLiveModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "AgentLiveFixture.hpp"

namespace {

using namespace agentlivetest;

// The view model belongs to the base fixture, so it exists before the engine and the window and is
// still there when both are torn down.
class AgentLiveViewTest : public agentlivetest::AgentLiveFixture {
 protected:
  AgentLiveViewTest() {
    // Motion is reduced before anything is created, so that cards and sheets do not have to play
    // out their transitions before the tests look at them.
    Orvane::AppearanceModel::shared().setReduceMotion(true);
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
    // The types, the import path and this property have to be in place before the component is
    // created, because the QML text below imports the module and refers to liveModel by name.
    engine.rootContext()->setContextProperty("liveModel", model.get());
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Agent\nWindow { width: 700; height: 900; visible: true\n"
        "  AgentLiveSection { x: 20; width: 660; live: liveModel } }",
        QUrl("qrc:/test/AgentLiveHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    // An ASSERT cannot be used in a constructor, so a failed load is only recorded here and leaves
    // window null; a test that needs the window can assert it first.
    EXPECT_TRUE(window) << component.errorString().toStdString();
    // Key events and active focus need an active window.
    if (window) window->requestActivate();
  }
  ~AgentLiveViewTest() override {
    // The appearance model is shared by the whole process, so the setting is put back for the
    // tests that follow.
    Orvane::AppearanceModel::shared().setReduceMotion(false);
    window.reset();
  }

  // Runs the session's executor and the Qt events until `done` holds.
  bool pumpUntil(const std::function<bool()>& done, int milliseconds = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
      // The agent's work and the Qt events both run on this thread, so neither moves on unless
      // this loop gives each a turn.
      h.main.runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      // processEvents() does not carry out deferred deletes when no event loop is running. Without
      // this line, items released with deleteLater() would stay in the tree and item() could still
      // find them.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The condition is asked once more after the time is up, so a result that arrived in the last
    // round still counts.
    return done();
  }
  // The condition never holds, so this always pumps for the full 80 milliseconds. It serves where
  // there is no single state to wait for, such as layout after a change.
  void settle() {
    pumpUntil([] { return false; }, 80);
  }

  // The walk takes a parent before its children and the children in order, so the first choice
  // comes first in the result. Hidden items are left out, so an empty result can mean hidden as
  // well as never made. Clipping does not count as hidden.
  static void collect(QQuickItem* from, const QString& name, QList<QQuickItem*>& found) {
    if (from->objectName() == name && from->isVisible()) found.push_back(from);
    for (auto* child : from->childItems()) collect(child, name, found);
  }
  QList<QQuickItem*> items(const char* name) const {
    QList<QQuickItem*> found;
    // From the window's root, so that popups in the overlay are found too.
    if (window) collect(window->contentItem(), QString::fromLatin1(name), found);
    return found;
  }
  QQuickItem* item(const char* name) const {
    const auto found = items(name);
    return found.isEmpty() ? nullptr : found.front();
  }
  // On a null target the ASSERT leaves only this helper; the test itself carries on with a
  // recorded failure. The click goes to the item's centre in window coordinates, and the pumping
  // afterwards lets the caller check the effect at once.
  void click(QQuickItem* target) {
    ASSERT_TRUE(target);
    const auto centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    settle();
  }
  // Members are destroyed in reverse order, so the engine stands before the window whose items it
  // runs.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(AgentLiveViewTest, CtrlReturnApprovesEscapeSkipsAndTheDiffBoxStaysBounded) {
  ASSERT_TRUE(window);
  std::string content;
  // The doubled backslash puts \n into the JSON as two characters, since a raw line break is not
  // allowed inside a JSON string. There are 300 short lines, and the 400 x's after them make the
  // 301st.
  for (int i = 0; i < 300; ++i) content += "line " + std::to_string(i) + "\\n";
  content += std::string(400, 'x');
  startTurn({scriptedCalls({{"write_file", R"({"path":"long.txt","content":")" + content + R"("})"}}),
             scriptedText("Done.")});
  ASSERT_TRUE(pumpUntil([&] { return item("pendingActionCard") != nullptr; }));
  settle();
  auto* diff = item("diffView");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->height(), 320) << "the box stays 320 points tall";
  const auto rows = items("diffRow");
  // Rows scrolled out of the box are counted too, because being clipped does not make an item
  // invisible.
  ASSERT_EQ(rows.size(), 302) << "one header and 301 lines";
  auto* scroller = item("diffScroller");
  ASSERT_TRUE(scroller);
  const double contentWidth = scroller->property("contentWidth").toDouble();
  EXPECT_GT(contentWidth, scroller->width()) << "the long line scrolls sideways";
  // The first row is the short header and the last is the long line, so equal widths show that a
  // row takes the width of the content and not of its own text. The 1 below allows for rounding.
  EXPECT_EQ(rows.front()->width(), rows.back()->width()) << "every band reaches the widest row";
  EXPECT_GE(rows.front()->width(), contentWidth - 1);

  // The key is sent to the window and no button is clicked first, so the card has to react without
  // being given the focus.
  QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(pumpUntil([&] { return h.closedTurns == 1; }));
  EXPECT_TRUE(fs::exists(h.project / "long.txt"));

  // A second turn on the same fixture needs its own file name and waits for a count of two closed
  // turns.
  startTurn({scriptedCalls({{"write_file", R"({"path":"no.txt","content":"x"})"}}), scriptedText("Done.")});
  ASSERT_TRUE(pumpUntil([&] { return item("pendingActionCard") != nullptr; }));
  settle();
  QTest::keyClick(window.get(), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return h.closedTurns == 2; }));
  EXPECT_FALSE(fs::exists(h.project / "no.txt"));
  EXPECT_EQ(h.finished.back().denials, 1);
}

TEST_F(AgentLiveViewTest, AQuestionIsAnsweredByAltDigitOrByAClick) {
  ASSERT_TRUE(window);
  h.lendQuestions();
  // The key picks the second choice and the click picks the first, so each pass expects a
  // different answer in the last request.
  for (const bool byKey : {true, false}) {
    const int closed = h.closedTurns;
    startTurn({scriptedCalls({{"ask_user", R"({"question":"Which one?","choices":["first","second"]})"}}),
               scriptedText("Thanks.")});
    ASSERT_TRUE(pumpUntil([&] { return item("questionCard") != nullptr; }));
    settle();
    // The buttons are looked up again in each pass, because those of the earlier card went with
    // its question.
    const auto buttons = items("choiceButton");
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->y(), buttons[1]->y()) << "short choices stand on one line";
    if (byKey) {
      QTest::keyClick(window.get(), Qt::Key_2, Qt::AltModifier);
    } else {
      click(buttons[0]);
    }
    ASSERT_TRUE(pumpUntil([&] { return h.closedTurns == closed + 1; }));
    EXPECT_NE(standIn().chatRequests().back().dump().find(byKey ? "second" : "first"), std::string::npos);
  }
}

TEST_F(AgentLiveViewTest, TheFailedTurnCardFollowsTheLoadedModel) {
  ASSERT_TRUE(window);
  // The end of the turn is set without running one; the card has to appear from this value alone.
  h.controller->lastEnd.set(TurnEnd::engineError("socket closed"));
  settle();
  ASSERT_TRUE(item("failedTurnCard"));
  EXPECT_FALSE(item("retryButton")->isEnabled());
  EXPECT_EQ(item("recoveryButton")->property("text").toString(), "Reload Model");
  EXPECT_FALSE(item("continueButton"));
  // Only the list of loaded models changes. The card stays up and must update its buttons by
  // itself.
  state->models.loadedModels.set({AgentHarness::model()});
  settle();
  EXPECT_TRUE(item("retryButton")->isEnabled());
  EXPECT_EQ(item("recoveryButton")->property("text").toString(), "Get Help");
}

TEST_F(AgentLiveViewTest, ThePlanEditSheetSavesAnEditOnceAndEscapeLeavesThePlan) {
  ASSERT_TRUE(window);
  // Approving needs a chat model, so one is loaded before the plan is made ready.
  state->models.loadedModels.set({AgentHarness::model()});
  h.controller->setPlanMode(true);
  h.controller->planText.set("1. Read\n2. Write");
  h.controller->modelPlanText.set("1. Read\n2. Write");
  h.controller->planReady.set(true);
  settle();
  click(item("editPlanButton"));
  auto* editor = item("planEditor");
  ASSERT_TRUE(editor) << "the sheet opened";
  EXPECT_EQ(editor->property("text").toString(), "1. Read\n2. Write");
  EXPECT_EQ(item("approveEditedPlan")->property("text").toString(), "Approve Plan");
  EXPECT_FALSE(item("resetPlan")->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(item("planEditor")) << "Escape closes the sheet";
  EXPECT_TRUE(h.controller->planMode()) << "and approves nothing";

  click(item("editPlanButton"));
  // The editor is fetched again after reopening, since the pointer from the first opening may
  // belong to a deleted item.
  editor = item("planEditor");
  ASSERT_TRUE(editor);
  // Writing the property replaces typing. The button's title and the reset button have to follow
  // the text itself.
  editor->setProperty("text", "1. Read\n2. Write tests");
  settle();
  EXPECT_EQ(item("approveEditedPlan")->property("text").toString(), "Approve Edited Plan");
  EXPECT_TRUE(item("resetPlan")->isEnabled());
  click(item("approveEditedPlan"));
  EXPECT_FALSE(h.controller->planMode());
  ASSERT_EQ(h.controller->planVersions().size(), 2u) << "the agent's plan and the edited one, approved once";
  EXPECT_EQ(h.controller->planVersions().back().text, "1. Read\n2. Write tests");
  EXPECT_FALSE(item("planEditor")) << "the sheet went with the banner";
}

}  // namespace

namespace {

// The output box and a sub-agent's row, hosted on their own.
TEST_F(AgentLiveViewTest, OutputBoxesStayBoundedAndASubAgentRowOpensInPlaceWhenItsReportCannotBeWritten) {
  QString thousand;
  for (int i = 0; i < 1000; ++i) thousand += QStringLiteral("line %1\n").arg(i);
  // The QML below looks this name up when it is created, so it must be set first.
  engine.rootContext()->setContextProperty("thousandLines", thousand);
  QQmlComponent component(&engine);
  // The window carries its own "opened" property, and the second row writes the path of its report
  // there. The first row gets no summary, which the test uses to show a row that cannot open.
  component.setData(
      "import QtQuick\nimport Orvane.Views.Agent\nWindow { width: 500; height: 900; visible: true\n"
      "  property string opened\n"
      "  Column { width: 480; spacing: 8\n"
      "    OutputBox { objectName: 'emptyBox'; width: 480; text: '' }\n"
      "    OutputBox { objectName: 'spaceBox'; width: 480; text: ' ' }\n"
      "    OutputBox { objectName: 'longBox'; width: 480; text: thousandLines }\n"
      "    SubSessionRow { objectName: 'running'; width: 480; live: liveModel; index: 0;"
      "      task: 'Find all uses of parseConfig()' }\n"
      "    SubSessionRow { objectName: 'reported'; width: 480; live: liveModel; index: 1; task: 'Read';"
      "      hasSummary: true; summary: 'All read.'; onOpenReport: (path) => opened = path }\n"
      "  } }",
      QUrl("qrc:/test/SubSessionHost.qml"));
  std::unique_ptr<QQuickWindow> host(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(host) << component.errorString().toStdString();
  // item(), click() and settle() all work on the member window, so the new host takes its place.
  // The old window moves into the local pointer and lives until the test ends.
  window.swap(host);
  settle();
  auto text = [&](const char* box) {
    QList<QQuickItem*> found;
    // item() must find the box, because collect() reads its first argument without a check.
    collect(item(box), "outputText", found);
    return found.isEmpty() ? QString() : found.front()->property("text").toString();
  };
  EXPECT_EQ(text("emptyBox"), "(no output)");
  EXPECT_EQ(text("spaceBox"), " ") << "only the empty text is replaced";
  // A thousand lines would be far taller than this, so the limit shows that the box scrolls or
  // cuts its text instead of growing.
  EXPECT_LE(item("longBox")->height(), 220);

  QList<QQuickItem*> labels;
  collect(item("running"), "subSessionLabel", labels);
  ASSERT_FALSE(labels.isEmpty());
  // The index counts from zero and the label from one, so index 0 reads "Sub-agent 1".
  EXPECT_EQ(labels.front()->property("text").toString(), "Sub-agent 1: Find all uses of parseConfig()");
  click(labels.front());
  EXPECT_FALSE(item("running")->property("expanded").toBool()) << "no opening while the summary is absent";

  // A file stands where the reports folder must be.
  const auto reports = state->locations().cache / "sub-sessions";
  // The parent folder is made first; without it the stream below could not create its file, and
  // nothing would stand in the way of the reports folder.
  std::filesystem::create_directories(reports.parent_path());
  std::ofstream(reports) << "in the way";
  auto* reported = item("reported");
  QList<QQuickItem*> own;
  collect(reported, "subSessionLabel", own);
  click(own.front());
  ASSERT_TRUE(reported->property("expanded").toBool());
  QList<QQuickItem*> buttons;
  collect(reported, "openInSideTab", buttons);
  ASSERT_FALSE(buttons.isEmpty());
  click(buttons.front());
  EXPECT_TRUE(window->property("opened").toString().isEmpty()) << "no tab";
  EXPECT_TRUE(reported->property("expanded").toBool()) << "the row shows the summary in place";

  // With the obstacle gone the same button works. The row is still expanded, so the pointer found
  // earlier is still good, and the path now names a file that lies directly in the reports folder.
  std::filesystem::remove(reports);
  click(buttons.front());
  const auto opened = window->property("opened").toString().toStdString();
  EXPECT_EQ(std::filesystem::path(opened).parent_path(), reports);
  EXPECT_TRUE(std::filesystem::exists(opened));
}

}  // namespace

namespace {

TEST_F(AgentLiveViewTest, WideChoicesStandInAColumnAndASecondQuestionStartsEmpty) {
  ASSERT_TRUE(window);
  h.lendQuestions();
  // Two choices of 61 characters each do not fit side by side in the 660 wide section, which
  // brings out the column layout.
  const std::string wide(60, 'w');
  // The three replies belong to one turn: a question with choices, a question without, and the
  // closing text. That is why only one closed turn is expected at the end.
  startTurn({scriptedCalls({{"ask_user", R"({"question":"Which?","choices":[")" + wide + R"(1",")" + wide +
                                             R"(2"],"allowsOther":true})"}}),
             scriptedCalls({{"ask_user", R"({"question":"And now?","allowsOther":true})"}}), scriptedText("Done.")});
  ASSERT_TRUE(pumpUntil([&] { return item("questionCard") != nullptr; }));
  settle();
  auto buttons = items("choiceButton");
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->x(), buttons[1]->x()) << "one under the other";
  EXPECT_GT(buttons[1]->y(), buttons[0]->y());
  auto* field = item("answerField");
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->hasActiveFocus()) << "with choices the field is not focused";
  field->setProperty("text", "   ");
  settle();
  EXPECT_FALSE(item("answerButton")->isEnabled()) << "a blank answer cannot be sent";
  // This text is never sent. It is left in the field so that the next card can be shown not to
  // take it over.
  field->setProperty("text", "typed before");
  settle();
  click(buttons[1]);
  // The wait is for the new question's text, because a card is already on screen and waiting for
  // one would succeed at once.
  ASSERT_TRUE(pumpUntil([&] { return model->questionText() == "And now?"; }));
  settle();
  field = item("answerField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), "") << "a new question gets a fresh card";
  EXPECT_EQ(field->property("placeholderText").toString(), "Your answer");
  EXPECT_TRUE(field->hasActiveFocus()) << "a free answer alone takes the focus";
  // Skipping gives the second question an end without an answer, so that the turn can go on to its
  // last reply.
  model->skipQuestion();
  ASSERT_TRUE(pumpUntil([&] { return h.closedTurns == 1; }));
}

TEST_F(AgentLiveViewTest, CancellingTheApproveAllConfirmationTouchesNothing) {
  ASSERT_TRUE(window);
  startTurn({scriptedCalls({{"write_file", R"({"path":"a.txt","content":"x"})"}}), scriptedText("Done.")});
  ASSERT_TRUE(pumpUntil([&] { return item("pendingActionCard") != nullptr; }));
  settle();
  click(item("approveAllButton"));
  ASSERT_TRUE(item("cancelApproveAll")) << "the confirmation shows";
  click(item("cancelApproveAll"));
  // Cancelling must leave both parts alone: the scope stays unset, and the action can still be
  // answered, as the second opening of the confirmation shows.
  EXPECT_FALSE(h.controller->approveScope());
  EXPECT_TRUE(h.controller->pending()) << "the action still waits";
  click(item("approveAllButton"));
  click(item("confirmApproveAll"));
  EXPECT_EQ(h.controller->approveScope(), Orvane::AgentController::ApproveScope::edits);
  ASSERT_TRUE(pumpUntil([&] { return h.closedTurns == 1; }));
  EXPECT_TRUE(fs::exists(h.project / "a.txt"));
}

// A file dropped on the waiting message in edit joins what is typed in its
// editor (the editor stays, with its text and the file's mention); a file
// dropped on another waiting message is named in that message.
TEST_F(AgentLiveViewTest, FilesDroppedOnTheWaitingMessageInEditJoinItsDraft) {
  fs::create_directories(h.project / "src");
  std::ofstream(h.project / "src/a.cpp") << "a\n";
  h.controller->queuedMessages.set({"first", "second"});
  settle();
  ASSERT_EQ(items("editQueued").size(), 2u);
  click(items("editQueued").at(1));
  // A QPointer turns null when its item is deleted, so the check after the drop can tell whether
  // the same editor survived.
  QPointer<QQuickItem> editor = item("queuedEditor");
  ASSERT_TRUE(editor);
  // Typed keys go to the item with the focus, so typing before the editor has it would lose
  // characters.
  ASSERT_TRUE(pumpUntil([&] { return editor->hasActiveFocus(); }, 2000));
  // The cursor is moved to the end first, so that the typed text follows "second".
  QTest::keyClick(window.get(), Qt::Key_End, Qt::ControlModifier);
  for (const char c : std::string(", edited")) QTest::keyClick(window.get(), c);
  settle();
  EXPECT_EQ(editor->property("text").toString(), "second, edited");

  const auto dropOn = [&](QQuickItem* row) {
    QMimeData dragged;
    dragged.setUrls({QUrl::fromLocalFile(QString::fromStdString((h.project / "src/a.cpp").string()))});
    const QPoint inside = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
    // The enter event has to come before the drop, since Qt Quick delivers a drop only to an item
    // that took part in the drag.
    QDragEnterEvent enter(inside, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &enter);
    QDropEvent drop(QPointF(inside), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &drop);
    settle();
    return drop.isAccepted();
  };
  ASSERT_EQ(items("queuedMessage").size(), 2u);
  EXPECT_TRUE(dropOn(items("queuedMessage").at(1)));
  ASSERT_TRUE(editor) << "the editor was made again";
  // The mention is added after what was typed, with a space before it, and the path is relative to
  // the project although the dropped address was absolute.
  EXPECT_EQ(editor->property("text").toString(), "second, edited @src/a.cpp");
  EXPECT_EQ(h.controller->queuedMessages()[1], "second") << "stored only on Save";
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(h.controller->queuedMessages()[1], "second, edited @src/a.cpp");

  // After Return no row is in edit, so this drop changes the stored message directly.
  EXPECT_TRUE(dropOn(items("queuedMessage").at(0)));
  EXPECT_EQ(h.controller->queuedMessages()[0], "first @src/a.cpp");
}

}  // namespace
