// The new-agent sheet over a real root state whose agents folder is a
// temporary folder: drafting (no model, stopping, a late draft dropped, a
// pick during a draft), templates and shared agent files under free names,
// refused files, the hand-over to the editor, and both sheets' QML in an
// offscreen window.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <AgentKit/agents/AgentBuilder.hpp>
#include <AgentKit/agents/AgentHistory.hpp>
#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <EngineKit/AppleFoundationEngine.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/FileUtil.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/agents/AgentEditorModel.hpp>
#include <Orvane/Views/agents/AgentEditorSheets.hpp>
#include <Orvane/Views/agents/NewAgentSheetModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "../Orvane/ScriptedFilePanel.hpp"
#include "support/FakeLlamaServer.hpp"
#include "support/PumpMain.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentDraft;
using AgentKit::AgentPackage;
using Orvane::EditedAgent;
using OrvaneViews::NewAgentSheetModel;

// Holds what a sheet hands over so that tests can look at it afterwards. A sheet's picks land in
// chosen, and each draft request leaves its description in described and a resumer in drafts until
// the test answers it. Tests of the QML also use the engine and window, which run on Qt's event
// loop and not on the hand-turned executor, so such tests may have to turn both.
class NewAgentSheetTest : public ViewsTest::FreshHome {
 protected:
  // The home folder and panel are set here, before a test makes its first sheet from the state.
  NewAgentSheetTest() {
    state = makeRootState(defaults, settings, main, clock);
    fs::create_directories(agents);
    state->homeFolder = home();
    state->filePanel = panel;
  }
  // The window goes first, while the engine and state its items depend on still exist. Unanswered
  // drafts are then ended with an empty one. Objects waiting for deleteLater are removed by hand,
  // because no event loop is left to do it, and the last run finishes what that set off.
  ~NewAgentSheetTest() override {
    window.reset();
    main.runUntilIdle();
    for (auto& pending : drafts) pending.resume(AgentDraft{});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.runUntilIdle();
  }

  // A sheet whose drafts wait until the test answers them; its picks are kept.
  std::unique_ptr<NewAgentSheetModel> sheet() {
    return std::make_unique<NewAgentSheetModel>(
        *state, state->flows().agent, state->flows().library,
        [this](EditedAgent edited) { chosen.push_back(std::move(edited)); }, templates,
        [this](std::string description) -> conc::Task<AgentDraft> {
          // Both vectors belong to the fixture and not to one sheet, so their indexes run on
          // across sheets: the second draft started in a test is drafts[1], whichever sheet asked
          // for it.
          described.push_back(description);
          co_return co_await conc::withContinuation<AgentDraft>(
              [this](conc::Resumer<AgentDraft> resumer) { drafts.push_back(std::move(resumer)); });
        });
  }
  // An entry in the loaded list is enough for a sheet to allow drafting. The draft itself comes
  // from the test, so the model is not asked for anything.
  void loadAModel() { state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(8192)}); }
  static AgentDraft named(const std::string& name) {
    AgentDraft d;
    d.name = name;
    d.instructions = "Help.";
    return d;
  }
  // Written to the home folder, not the agents folder, so the shared file does not itself take up
  // an agent name. A second call with the same name replaces the first file.
  fs::path packageFile(const AgentPackage& package, const std::string& name = "shared.orvaneagent") const {
    const fs::path file = home() / name;
    sys::writeFileAtomically(file, package.encoded());
    return file;
  }
  QQuickItem* item(const QString& name) const {
    // Gives null when no window is up, so a test can ask without checking first.
    return window ? ViewsTest::itemNamed(window->contentItem(), name) : nullptr;
  }
  // Wraps the given QML in a small window whose shown property holds the model. The model must
  // outlive the window, so tests with a local model reset the window before they return.
  void show(const QByteArray& qml, QObject* model) {
    OrvaneViews::registerViewTypes();
    // The import path has to be set before setData, which resolves the Orvane import.
    engine.addImportPath(OrvaneViews::qmlImportPath);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Agents\nWindow { width: 700; height: 760; visible: true\n"
        "property var shown: null\n" +
            qml + " }",
        QUrl("qrc:/test/AgentSheetHost.qml"));
    // The model is passed as an initial property so that bindings to shown find it from the start.
    // The caller owns the created object, hence the unique_ptr; a root that failed to load casts
    // to null and is reported with the component's errors.
    window.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"shown", QVariant::fromValue<QObject*>(model)}})));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    // The condition is never true, so events are processed for the full time given, which lets the
    // window settle.
    processEventsUntil([] { return false; }, 100);
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<filepaneltest::ScriptedFilePanel> panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  fs::path agents = AgentKit::CustomAgentLibrary::defaultUserURL();
  // Tests pick these by position: 0 is writer and 1 is planner.
  std::vector<AgentKit::AgentTemplate> templates{
      {"writer", "---\ndescription: Writes with you.\navatar: ✍️\n---\nWrite.\n"},
      {"planner", "---\ndescription: Plans your week.\n---\nPlan.\n"}};
  std::vector<EditedAgent> chosen;
  std::vector<std::string> described;
  std::vector<conc::Resumer<AgentDraft>> drafts;
  // Declared before the window, so that the window is destroyed before the engine that created it.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

// Both conditions are needed, and the same sheet follows the state as a model is loaded, without
// being opened again.
TEST_F(NewAgentSheetTest, DraftingNeedsAModelAndADescription) {
  auto s = sheet();
  EXPECT_EQ(s->statusKind(), "noModel");
  EXPECT_EQ(s->statusText(), "Load a model to draft an agent.");
  EXPECT_EQ(s->explanation(),
            "A paragraph on what it should do and how. The loaded model drafts it; you can change everything before "
            "it's created.");
  s->setDescription("Plans trips.");
  EXPECT_FALSE(s->canDraft());
  // The model refuses the call itself and does not rely on a disabled button: no description
  // reaches the drafting callback.
  s->startDraft();
  EXPECT_TRUE(described.empty());

  loadAModel();
  EXPECT_EQ(s->statusKind(), "");
  // Once a model is loaded, the text names its engine in place of "The loaded model".
  EXPECT_TRUE(s->explanation().contains(QString::fromUtf8(EngineKit::AppleFoundationEngine::displayName.data())));
  EXPECT_TRUE(s->canDraft());
  s->setDescription(" \n\t ");
  EXPECT_FALSE(s->canDraft());
}

TEST_F(NewAgentSheetTest, ADraftIsHandedOnAndAFailureStaysWithTheDescription) {
  loadAModel();
  auto s = sheet();
  QSignalSpy closed(s.get(), &NewAgentSheetModel::closed);
  s->setDescription("Plans trips.");
  s->startDraft();
  // The request is carried out on the executor, so the description and its resumer are there only
  // after this run.
  main.runUntilIdle();
  EXPECT_TRUE(s->drafting());
  EXPECT_FALSE(s->canDraft());
  EXPECT_EQ(s->statusText(), "Drafting…");
  ASSERT_EQ(described, std::vector<std::string>{"Plans trips."});
  drafts[0].resume(named("trip-planner-2"));
  main.runUntilIdle();
  ASSERT_EQ(chosen.size(), 1u);
  ASSERT_TRUE(chosen[0].draft());
  EXPECT_EQ(chosen[0].draft()->draft.name, "trip-planner-2");
  // An empty base and no package mark a draft that came from a description, with no file text
  // behind it.
  EXPECT_EQ(chosen[0].draft()->base, "");
  EXPECT_FALSE(chosen[0].draft()->package);
  EXPECT_EQ(closed.count(), 1);

  auto failing = sheet();
  failing->setDescription("Something.");
  failing->startDraft();
  main.runUntilIdle();
  // Index 1 because the first sheet's draft took index 0. The builder's error is turned into a
  // sentence for the user.
  drafts[1].fail(std::make_exception_ptr(AgentKit::AgentBuilder::BuildError::noJSON()));
  main.runUntilIdle();
  EXPECT_EQ(failing->statusKind(), "error");
  EXPECT_EQ(failing->errorMessage(), "The model didn't answer with an agent. Try again, or describe it differently.");
  // The description is kept so that the user can reword it or try again.
  EXPECT_EQ(failing->description(), "Something.");
  EXPECT_TRUE(failing->canDraft());
  failing->startDraft();
  // The old error goes as soon as a new attempt starts, before the executor has run.
  EXPECT_EQ(failing->errorMessage(), "");
}

// The one test here that goes through the real drafting path: the sheet gets no drafting callback,
// so it asks the loaded model, whose port leads to a fake server in place of a real engine.
TEST_F(NewAgentSheetTest, TheLoadedModelsDraftArrivesUnderAFreeName) {
  TestSupport::FakeLlamaServer server(ORVANE_FAKE_LLAMA_SERVER);
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID("stand-in");
  model.request.modelURL = home() / "stand-in.gguf";
  model.request.contextLength = 4096;
  model.engine.id = OrvaneCore::EngineID::llamaCpp;
  model.port = server.port();
  state->models.loadedModels.set({model});
  // The chat model is chosen by id, so this must match the entry in the loaded list.
  state->models.chatModelID.set(model.request.modelID);
  // Takes the name that the model is about to suggest, which forces the draft to become
  // trip-planner-2.
  sys::writeFileAtomically(agents / "trip-planner.md", "Plan.\n");
  // The answer is queued before drafting starts, so the server has it ready when the request
  // arrives.
  server.enqueue({TestSupport::FakeLlamaServer::streamed(
      {{{"content",
         R"({"name": "trip-planner", "description": "Plans trips.", "avatar": "x", )"
         R"("instructions": "You plan trips by train, step by step.", "abilities": ["web"], "starters": []})"}}})});
  NewAgentSheetModel s(
      *state, state->flows().agent, state->flows().library,
      [this](EditedAgent edited) { chosen.push_back(std::move(edited)); }, templates);
  s.setDescription("Plans my trips.");
  s.startDraft();
  // Waits in real time because the answer comes over a connection. An error also ends the wait, so
  // a failed draft is reported at once and not after twenty seconds.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !chosen.empty() || !s.errorMessage().isEmpty(); }, std::chrono::seconds(20)))
      << s.errorMessage().toStdString();
  ASSERT_EQ(chosen.size(), 1u) << s.errorMessage().toStdString();
  EXPECT_EQ(chosen[0].draft()->draft.name, "trip-planner-2");
  EXPECT_EQ(chosen[0].draft()->draft.instructions, "You plan trips by train, step by step.");
}

// Four drafts are started over three sheets, and each is answered only after it was given up.
// Every late answer carries the name "late", so its appearance in chosen would be easy to tell.
TEST_F(NewAgentSheetTest, StopAndEveryOtherPickDropTheRunningDraft) {
  loadAModel();
  auto s = sheet();
  s->setDescription("Plans trips.");
  s->startDraft();
  main.runUntilIdle();
  s->stopDraft();
  EXPECT_FALSE(s->drafting());
  // A new draft can start straight after stopping, although the old request has not been answered
  // yet.
  EXPECT_TRUE(s->canDraft());
  drafts[0].resume(named("late"));
  main.runUntilIdle();
  EXPECT_TRUE(chosen.empty());

  // A pick made while a draft runs is the only one handed on.
  s->startDraft();
  main.runUntilIdle();
  s->chooseBlank();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_TRUE(chosen[0].isNew());
  drafts[1].resume(named("late"));
  main.runUntilIdle();
  // The count stays at one, so the late draft was not added after the blank pick.
  EXPECT_EQ(chosen.size(), 1u);
  auto picking = sheet();
  picking->setDescription("Plans trips.");
  picking->startDraft();
  main.runUntilIdle();
  picking->chooseTemplate(1);
  drafts[2].resume(named("late"));
  main.runUntilIdle();
  ASSERT_EQ(chosen.size(), 2u);
  // The name shows that the second entry is the template and not the late draft.
  EXPECT_EQ(chosen[1].draft()->draft.name, "planner");

  // Cancel hands nothing on.
  auto other = sheet();
  QSignalSpy closed(other.get(), &NewAgentSheetModel::closed);
  other->setDescription("Again.");
  other->startDraft();
  main.runUntilIdle();
  other->cancel();
  EXPECT_EQ(closed.count(), 1);
  drafts[3].resume(named("late"));
  main.runUntilIdle();
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(NewAgentSheetTest, TemplatesComeUnderTheNextFreeName) {
  auto first = sheet();
  const auto cards = first->templates();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0].toMap()["accessible"].toString(), "Template writer: Writes with you.");
  // Opened before the first sheet's agent is saved. It still ends up with writer-2, so the free
  // name is looked for at the moment of picking and not when the sheet opens.
  auto second = sheet();
  first->chooseTemplate(0);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].draft()->draft.name, "writer");
  // The base is the template's whole text, which saving is then given along with the draft.
  EXPECT_EQ(chosen[0].draft()->base, templates[0].markdown);
  state->flows().agent.saveAgent(chosen[0].draft()->draft, nullptr, chosen[0].draft()->base, nullptr, agents);
  second->chooseTemplate(0);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[1].draft()->draft.name, "writer-2");
}

TEST_F(NewAgentSheetTest, AnOpenedFileGetsAFreeNameThatItsPictureFollows) {
  sys::writeFileAtomically(agents / "writer.md", "Write.\n");
  // The package differs in case on purpose: the name Writer is compared as writer, which is taken,
  // and the picture is face.png in the text but face.PNG in the package.
  const AgentPackage package("Writer", "---\ndescription: Shared.\navatar: face.png\n---\nWrite well.\n",
                             AgentPackage::Image{"face.PNG", {1, 2, 3}});
  auto s = sheet();
  QSignalSpy closed(s.get(), &NewAgentSheetModel::closed);
  s->openAgentFile();  // cancelled
  EXPECT_TRUE(chosen.empty());
  EXPECT_EQ(closed.count(), 0);
  ASSERT_EQ(panel->opens.size(), 1u);
  EXPECT_EQ(panel->opens[0].prompt, "Open");

  panel->openAnswers.push_back({packageFile(package)});
  s->openAgentFile();
  ASSERT_EQ(chosen.size(), 1u);
  // Points into chosen[0], so it holds only while nothing more is added to chosen.
  const auto* drafted = chosen[0].draft();
  EXPECT_EQ(drafted->draft.name, "writer-2");
  // The picture is renamed after the agent's free name, with its ending in lower case.
  EXPECT_EQ(drafted->draft.options.avatar, "writer-2-avatar.png");
  // The base keeps the shared text unchanged, old picture name included; only the draft carries
  // the new names.
  EXPECT_EQ(drafted->base, package.markdown);
  EXPECT_EQ(drafted->package, package);
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(NewAgentSheetTest, FilesThatAreNoAgentOrTooLargeAreRefusedInTheStatus) {
  auto s = sheet();
  QSignalSpy closed(s.get(), &NewAgentSheetModel::closed);
  const fs::path large = home() / "large.orvaneagent";
  // One byte over the limit. The content is only spaces and no agent file either, so the message
  // about length shows that the size is checked before the content is read as a package.
  sys::writeFileAtomically(large, std::string(AgentPackage::maxFileBytes + 1, ' '));
  s->openAgentFile(large);
  EXPECT_EQ(s->errorMessage(), "The agent is longer than 64 KB.");
  // Now small enough and valid JSON, but with another format name, so it gets past the size check
  // and fails the next one.
  sys::writeFileAtomically(large, "{\"format\": \"something-else\"}");
  s->openAgentFile(large);
  EXPECT_EQ(s->errorMessage(), "This isn't an Orvane agent file.");
  // A proper package whose text has a description but nothing after the closing dashes.
  s->openAgentFile(packageFile(AgentPackage("empty", "---\ndescription: Nothing.\n---\n")));
  EXPECT_EQ(s->errorMessage(), "The agent file has no instructions.");
  s->openAgentFile(home() / "missing.orvaneagent");
  EXPECT_EQ(s->errorMessage(), "The agent file couldn't be read: No such file or directory.");
  // A folder or a pipe is never opened.
  s->openAgentFile(home());
  // Only the beginning is compared, because the reason after it can differ between systems.
  EXPECT_TRUE(s->errorMessage().startsWith("The agent file couldn't be read: ")) << s->errorMessage().toStdString();
  EXPECT_EQ(s->statusKind(), "error");
  EXPECT_TRUE(chosen.empty());
  // After five refusals the sheet is still open and nothing was handed on.
  EXPECT_EQ(closed.count(), 0);
}

TEST_F(NewAgentSheetTest, APickClosesTheSheetAndOpensTheEditorAPauseLater) {
  OrvaneViews::AgentEditorSheets sheets(*state, state->flows().agent, state->flows().library);
  QSignalSpy changed(&sheets, &OrvaneViews::AgentEditorSheets::sheetsChanged);
  sheets.openNewAgentSheet();
  auto* newAgent = qobject_cast<NewAgentSheetModel*>(sheets.newAgentSheet());
  ASSERT_TRUE(newAgent);
  // The presenter lets go of the sheet during this call, so newAgent must not be used afterwards.
  newAgent->chooseBlank();
  EXPECT_EQ(sheets.newAgentSheet(), nullptr);
  // Lets the pause begin before the clock moves; it then ends at 300 milliseconds, 299 and one
  // more.
  main.runUntilIdle();
  clock.advance(std::chrono::milliseconds(299));
  main.runUntilIdle();
  EXPECT_EQ(sheets.editor(), nullptr);
  clock.advance(std::chrono::milliseconds(1));
  main.runUntilIdle();
  auto* editor = qobject_cast<OrvaneViews::AgentEditorModel*>(sheets.editor());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->title(), "New Agent");
  editor->cancel();
  EXPECT_EQ(sheets.editor(), nullptr);

  // The settings page opens an existing agent with a plain call.
  sys::writeFileAtomically(agents / "writer.md", "Write.\n");
  sheets.openEditor(EditedAgent::existing(*state->flows().agent.editorAgentLibrary().agent("writer")));
  // No clock step is needed here: with no sheet to close first, the editor is there as soon as the
  // call returns.
  editor = qobject_cast<OrvaneViews::AgentEditorModel*>(sheets.editor());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->title(), "writer");
  // The sheets change five times here: the new-agent sheet opens and closes, and the editor opens,
  // closes and opens again. The lower bound leaves the exact number of signals open.
  EXPECT_GE(changed.count(), 4);
}

TEST_F(NewAgentSheetTest, TheNewAgentSheetShowsItsStatusTemplatesAndButtons) {
  auto s = sheet();
  show("NewAgentSheet { width: 580; sheet: shown }", s.get());
  auto* draft = item("draftAgent");
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->isEnabled());
  EXPECT_EQ(item("newAgentStatus")->property("text"), "Load a model to draft an agent.");
  EXPECT_TRUE(item("template_writer"));
  EXPECT_TRUE(item("template_planner"));
  EXPECT_FALSE(item("stopDraft")->isVisible());
  loadAModel();
  s->setDescription("Plans trips.");
  // Bindings are given time to pass the new state on to the items before they are read.
  processEventsUntil([] { return false; }, 50);
  EXPECT_TRUE(draft->isEnabled());
  s->startDraft();
  processEventsUntil([] { return false; }, 50);
  EXPECT_TRUE(item("stopDraft")->isVisible());
  EXPECT_EQ(item("newAgentStatus")->property("text"), "Drafting…");
  // The description is locked while its draft runs.
  EXPECT_FALSE(item("descriptionEditor")->isEnabled());
  // The window belongs to the fixture and would outlive the local sheet its items are bound to.
  window.reset();
}

TEST_F(NewAgentSheetTest, TheEditorSheetShowsTheDraftAndItsButtons) {
  sys::writeFileAtomically(agents / "writer.md", "---\ndescription: Writes.\nfolder: ~/Notes\n---\nWrite.\n");
  // Made without the test callbacks for estimates and for opening files, so the editor uses its
  // own defaults.
  OrvaneViews::AgentEditorModel editor(
      *state, state->flows().agent, EditedAgent::existing(*state->flows().agent.editorAgentLibrary().agent("writer")));
  show("AgentEditorSheet { editor: shown }", &editor);
  EXPECT_EQ(item("editorTitle")->property("text"), "writer");
  EXPECT_EQ(item("editorSubtitle")->property("text"), "Orvane · writer.md");
  EXPECT_EQ(item("folderText")->property("text"), "~/Notes");
  EXPECT_TRUE(item("clearFolder")->isVisible());
  // The agent has no earlier versions, so the section stays hidden.
  EXPECT_FALSE(item("versionsSection")->isVisible());
  auto* save = item("saveAgent");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->property("text"), "Save");
  EXPECT_FALSE(save->isEnabled());
  editor.setDescription("Writes more.");
  processEventsUntil([] { return false; }, 50);
  EXPECT_TRUE(save->isEnabled());
  EXPECT_EQ(item("descriptionField")->property("text"), "Writes more.");
  EXPECT_FALSE(item("ability_calculator")->property("checked").toBool());
  EXPECT_TRUE(item("ability_web")->property("checked").toBool());
  EXPECT_TRUE(item("addStarterRow")->isVisible());

  // Typing goes straight into the draft; Return in a starter field adds it
  // rather than saving.
  item("descriptionField")->forceActiveFocus();
  QTest::keyClick(window.get(), '!');
  // The typed character lands after the text set from the model, so the field's cursor stood at
  // the end.
  EXPECT_EQ(editor.draft().description, "Writes more.!");
  item("newStarterField")->forceActiveFocus();
  for (const char c : std::string("Draft a letter")) QTest::keyClick(window.get(), c);
  QTest::keyClick(window.get(), Qt::Key_Return);
  processEventsUntil([] { return false; }, 50);
  EXPECT_EQ(editor.starters(), QStringList{"Draft a letter"});
  EXPECT_TRUE(fs::exists(agents / "writer.md"));
  // Saving under the same name would have kept the old text as a version. An empty history
  // therefore shows that Return did not save.
  EXPECT_TRUE(AgentKit::AgentHistory::versions(agents / "writer.md").empty());
  window.reset();
}

TEST_F(NewAgentSheetTest, TheHostShowsEachSheetWhileThePresenterHasIt) {
  OrvaneViews::AgentEditorSheets sheets(*state, state->flows().agent, state->flows().library);
  show("AgentSheetsHost { anchors.fill: parent; sheets: shown }", &sheets);
  // Popups are plain objects and not visual items, so they are looked up with findChild and not
  // with the item helper.
  auto* newAgentPopup = window->findChild<QObject*>("newAgentPopup");
  auto* editorPopup = window->findChild<QObject*>("agentEditorPopup");
  ASSERT_TRUE(newAgentPopup && editorPopup);
  EXPECT_FALSE(newAgentPopup->property("visible").toBool());
  sheets.openNewAgentSheet();
  processEventsUntil([] { return false; }, 50);
  EXPECT_TRUE(newAgentPopup->property("visible").toBool());
  EXPECT_TRUE(item("blankAgent") || window->findChild<QQuickItem*>("blankAgent"));
  qobject_cast<NewAgentSheetModel*>(sheets.newAgentSheet())->chooseBlank();
  main.runUntilIdle();
  // The whole pause at once. The executor then creates the editor, and the event loop after it
  // lets the popups follow.
  clock.advance(std::chrono::milliseconds(300));
  main.runUntilIdle();
  processEventsUntil([] { return false; }, 50);
  EXPECT_FALSE(newAgentPopup->property("visible").toBool());
  EXPECT_TRUE(editorPopup->property("visible").toBool());
  // Escape closes the editor; the presenter drops it.
  QMetaObject::invokeMethod(editorPopup, "close");
  processEventsUntil([] { return false; }, 50);
  // Closing also works from the QML side: the popup tells the presenter, which drops the model.
  EXPECT_EQ(sheets.editor(), nullptr);
  window.reset();
}

}  // namespace
