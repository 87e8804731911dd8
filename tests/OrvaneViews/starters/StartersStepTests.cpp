// The starters step over a root state whose agents folder is a temporary
// folder: the switches and the button's title, adding with an existing agent
// kept and failures shown, "Skip", the cards' access and "Not for:" lines,
// and the step's QML in an offscreen window.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/FileUtil.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/starters/StartersStepModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentTemplate;
using OrvaneViews::StartersStepModel;

// Builds a template whose text is front matter between two "---" lines, then the body. The closing
// "---" is appended directly, so a non-empty frontMatter must end in a newline. For
// starter("coder", "", "Write code.\n") the text is "---\ndescription: The coder
// helper.\n---\nWrite code.\n".
AgentTemplate starter(const std::string& name, const std::string& frontMatter, const std::string& body) {
  return {name, "---\ndescription: The " + name + " helper.\n" + frontMatter + "---\n" + body};
}

class StartersStepTest : public ViewsTest::FreshHome {
 protected:
  // Each test starts with an empty agents folder and onboarding already finished; a test about
  // onboarding has to set the step back itself.
  StartersStepTest() {
    state = makeRootState(defaults, settings, main, clock);
    fs::create_directories(folder);
    settings.onboardingStep.set(std::string("done"));
  }
  // The window goes first, while the engine and state it was built on are still alive. No event
  // loop runs here, so deferred deletes are delivered by hand, and then work queued on the main
  // executor is drained before the members go.
  ~StartersStepTest() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.runUntilIdle();
  }
  // Directory iteration has no defined order, so the names are sorted to compare equal to a
  // literal list.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }

  // Declaration order matters: settings is built from defaults, and members are destroyed in
  // reverse, so state is released before the clock, executor and settings handed to it.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  fs::path folder = home() / "agents";
  // A test that needs other starters changes this list before it builds its step model.
  std::vector<AgentTemplate> templates{
      starter("notes", "folder: ~/Notes\nfolder_read_only: yes\n", "Take notes.\n"),
      starter("researcher", "", "Research.\nNot for: coding.\n"),
      starter("coder", "", "Write code.\n"),
      starter("planner", "", "Plan.\n"),
  };
  // The first item of that name in the window's visual tree.
  QQuickItem* item(const QString& name) const {
    // Gives null before a window exists, so a test's ASSERT_TRUE fails cleanly.
    return window ? ViewsTest::itemNamed(window->contentItem(), name) : nullptr;
  }

  QQmlEngine engine;
  // Declared after the engine so that it is destroyed before it.
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(StartersStepTest, AllOffContinuesAndAddsNothing) {
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  // Every starter begins picked, so the four templates give "Add 4".
  EXPECT_EQ(step.actionTitle(), "Add 4 and Continue");
  for (const auto& t : templates) step.setPicked(QString::fromStdString(t.name), false);
  // With nothing picked the title drops the count instead of reading "Add 0".
  EXPECT_EQ(step.actionTitle(), "Continue");
  step.add();
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(settings.startersOffered()) << "the sheet closes";
}

TEST_F(StartersStepTest, OnlyThePickedAreAddedAndAnExistingCoderIsKept) {
  sys::writeFileAtomically(folder / "coder.md", "---\ndescription: Mine.\n---\nMy coder.\n");
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  step.setPicked("notes", false);
  step.setPicked("planner", false);
  // Four starters less two leaves researcher and coder; coder counts even though its file already
  // exists.
  EXPECT_EQ(step.actionTitle(), "Add 2 and Continue");
  EXPECT_FALSE(step.isPicked("notes"));
  step.add();
  EXPECT_TRUE(settings.startersOffered()) << "the sheet closes";
  // An agent that already exists is not reported as a failure.
  EXPECT_EQ(step.problem(), "");
  EXPECT_EQ(files(), (std::vector<std::string>{"coder.md", "researcher.md"}));
  EXPECT_EQ(AgentKit::DefinitionText::readTextFile(folder / "coder.md"), "---\ndescription: Mine.\n---\nMy coder.\n");
}

TEST_F(StartersStepTest, AFailureStaysOnTheStepWhileSkipStillLeaves) {
  // An empty body leaves front matter with no instructions, which is what makes this one starter
  // fail.
  templates.push_back(starter("empty", "", ""));
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  step.add();
  EXPECT_EQ(step.problem(), "Some agents weren't added. empty: Write the agent's instructions first.");
  EXPECT_FALSE(settings.startersOffered()) << "the sheet stays open with its problem";
  // One failure doesn't hold back the others: of five picked, the four valid ones are written.
  EXPECT_EQ(files().size(), 4u);
  step.skip();
  EXPECT_TRUE(settings.startersOffered());
}

TEST_F(StartersStepTest, InOnboardingTheStepFinishesIt) {
  // Replaces the fixture's "done"; otherwise the check after skip() would hold without the step
  // doing anything.
  settings.onboardingStep.set(std::string("starters"));
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  step.skip();
  EXPECT_EQ(settings.onboardingStep(), std::optional<std::string>("done"));
  EXPECT_TRUE(settings.startersOffered());
}

TEST_F(StartersStepTest, CardsShowAccessAndTheLastNotForLine) {
  // Notes has two "Not for:" lines, the second in capitals with extra spaces; coder's last one is
  // blank.
  templates = {
      starter("notes", "folder: ~/Notes\nfolder_read_only: yes\n",
              "Take notes.\nNot for: first.\nNOT FOR:    later lines win.\n"),
      starter("coder", "", "Code.\nNot for: something.\nnot for:   \n"),
  };
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  const auto cards = step.cards();
  ASSERT_EQ(cards.size(), 2);
  const auto notes = cards[0].toMap();
  EXPECT_EQ(notes["title"], "Notes");
  EXPECT_EQ(notes["description"], "The notes helper.");
  // The prefix matches in any case, the last line wins, and its text is trimmed and capitalised:
  // "NOT FOR:    later lines win." becomes "Not for: Later lines win."
  EXPECT_EQ(notes["notFor"], "Not for: Later lines win.");
  const auto notesAccess = notes["access"].toList().front().toMap();
  EXPECT_EQ(notesAccess["title"], "Reads a folder you pick");
  EXPECT_EQ(notesAccess["strong"], false);
  const auto coder = cards[1].toMap();
  // The blank last line still wins, so the earlier "something" doesn't come back.
  EXPECT_EQ(coder["notFor"], "");
  const auto coderAccess = coder["access"].toList().front().toMap();
  // Coder names no folder in its front matter, and gets the strong access line; notes, with
  // folder_read_only, gets the mild one.
  EXPECT_EQ(coderAccess["title"], "Reads and changes its folder");
  EXPECT_EQ(coderAccess["strong"], true);
}

TEST_F(StartersStepTest, TheStepShowsACardASwitchAndTheButtonTitle) {
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  // Types, import path and context property must all be in place before the component is created,
  // because the QML imports the module and binds startersModel by name.
  OrvaneViews::registerViewTypes();
  engine.addImportPath(OrvaneViews::qmlImportPath);
  engine.rootContext()->setContextProperty("startersModel", &step);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Orvane.Views.Starters\nWindow { width: 700; height: 800; visible: true\n"
      "StartersStep { width: 620; x: 40; starters: startersModel } }",
      QUrl("qrc:/test/StartersHost.qml"));
  // create() hands ownership to the caller, so the unique_ptr takes it. The cast gives null if
  // creation failed or the root isn't a window, and errorString() then goes into the failure
  // message.
  window.reset(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  // The condition never becomes true, so the wait runs to its limit and gives bindings and layout
  // time to settle.
  processEventsUntil([] { return false; }, 100);
  auto* add = item("startersAdd");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->property("text"), "Add 4 and Continue");
  auto* pick = item("pick_coder");
  ASSERT_TRUE(pick);
  EXPECT_TRUE(pick->property("checked").toBool());
  // The change goes through the model, not a click, so the switch and the title must both follow
  // the model's own notifications.
  step.setPicked("coder", false);
  processEventsUntil([] { return false; }, 50);
  EXPECT_FALSE(pick->property("checked").toBool());
  EXPECT_EQ(add->property("text"), "Add 3 and Continue");
  EXPECT_TRUE(item("starterTitle_researcher"));
}

}  // namespace

namespace {

// In a window too short for every card, as onboarding shows the step at the
// default window size: the list shrinks and scrolls, and "Add … and
// Continue" stays whole inside the window (it was cut at the bottom).
TEST_F(StartersStepTest, InAShortWindowTheListScrollsAndTheButtonsStayInside) {
  StartersStepModel step(*state, state->flows().chat, templates, folder);
  OrvaneViews::registerViewTypes();
  engine.addImportPath(OrvaneViews::qmlImportPath);
  engine.rootContext()->setContextProperty("startersModel", &step);
  QQmlComponent component(&engine);
  // The step starts at y 40 and is given 480, so its room ends at 520, 40 above the bottom of the
  // 560 window.
  component.setData(
      "import QtQuick\nimport Orvane.Views.Starters\nWindow { width: 700; height: 560; visible: true\n"
      "StartersStep { width: 560; x: 70; y: 40; availableHeight: 480; starters: startersModel } }",
      QUrl("qrc:/test/StartersHost.qml"));
  window.reset(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  processEventsUntil([] { return false; }, 100);
  auto* add = item("startersAdd");
  auto* list = item("startersList");
  ASSERT_TRUE(add && list);
  // The button lies inside the room the step was given, its shadow inside
  // the margin below it.
  const QRectF button = add->mapRectToScene(QRectF(0, 0, add->width(), add->height()));
  EXPECT_LE(button.bottom(), 40 + 480);
  EXPECT_LE(button.bottom() + 4, window->height());
  EXPECT_GE(button.top(), 0);
  const auto* cards = list->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(cards);
  // Content taller than the viewport is what makes the list scroll; equal heights would mean it
  // never shrank.
  EXPECT_LT(list->height(), list->property("contentHeight").toDouble()) << "the cards scroll inside the list";
  // A lower bound, so the button can't be kept inside by squeezing the list to almost nothing.
  EXPECT_GE(list->height(), 180) << "two cards' worth stays";
}

}  // namespace
