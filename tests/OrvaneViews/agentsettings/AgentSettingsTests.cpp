// The coding page's model over a real root state and settings file: the
// permission and sandbox texts, the small-model options, the allowed
// commands, the environment, the hooks, the delegation limits and the tool
// approval rules, each list edited through the page's own operations.
#include <Orvane/Views/agentsettings/AgentSettingsModel.hpp>

#include <QCoreApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/tools/ToolRules.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using AgentKit::ToolRule;

// The environment and the delegation limits lie in the store as raw bytes of JSON text. This wraps
// a text's bytes unchanged and checks nothing, so a test can also store something that does not
// parse, such as "{not json".
sys::SettingValue codingPageData(std::string_view text) {
  return sys::SettingValue(sys::Data(text.begin(), text.end()));
}

// approvals uses the text form of an agent file, for example "read_file=allow, run_command=deny",
// which ToolRules::fromText parses. The empty default gives an agent whose file rules show as an
// empty text on the page.
AgentKit::CustomAgent codingPageAgent(std::string name, std::string approvals = {}) {
  return AgentKit::CustomAgent(std::move(name), "", "", std::nullopt, std::nullopt,
                               AgentKit::ToolRules::fromText(approvals), std::nullopt, false, {},
                               AgentKit::CustomAgent::Source::user, {});
}

// The constructor builds only the store, the executor and the clock. Settings, root state and page
// wait for open(), so a test can first write stored values or fill the agent list and see how the
// page starts from them.
class CodingPageTest : public ViewsTest::FreshHome {
 protected:
  // The expected texts group thousands with a comma, as in "8,192 tokens", so the locale is fixed
  // here and not taken from the machine that runs the tests.
  CodingPageTest() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
  // The page goes first because it holds references into the state. The executor then runs what is
  // still queued while state and settings exist, since members are destroyed only after this body.
  // The default locale belongs to the whole process, so it is set back for the tests that follow.
  ~CodingPageTest() override {
    page.reset();
    main.runUntilIdle();
    QLocale::setDefault(QLocale::c());
  }
  // Builds the settings (after the test stored what it needs) and the page.
  void open() {
    // Each object is built on the one before: the settings over the store, the root state over the
    // settings, the page over the state and its agent flow.
    settings = std::make_unique<Orvane::AppSettings>(defaults);
    state = makeRootState(defaults, *settings, main, clock);
    OrvaneViews::AgentSettingsModel::Seams seams;
    // Both seams read the fixture's members at the moment they are called. A test can therefore
    // change sandboxAvailable or agents after open() and then call refresh().
    seams.sandboxAvailable = [this] { return sandboxAvailable; };
    seams.agents = [this] { return agents; };
    page = std::make_unique<OrvaneViews::AgentSettingsModel>(*state, state->flows().agent, seams);
  }
  // Asks the page again on each call, so a check that follows a setter sees the view as it is
  // after that setter.
  QVariantMap v() const { return page->view(); }
  QVariantMap delegation() const { return v()["delegationSection"].toMap(); }
  QVariantMap approvals() const { return v()["approvals"].toMap(); }
  QStringList environmentRows() const {
    QStringList rows;
    for (const auto& row : v()["environment"].toList()) rows << row.toMap()["text"].toString();
    return rows;
  }
  // A row holds only an index into the list of kinds. Resolving it here lets tests compare
  // readable pairs: a row for run_command whose index points at "Ask" becomes "run_command=Ask".
  QStringList ruleRows() const {
    QStringList rows;
    for (const auto& row : approvals()["rows"].toList())
      rows << row.toMap()["key"].toString() + "=" +
                  approvals()["kinds"].toStringList()[row.toMap()["kindIndex"].toInt()];
    return rows;
  }
  QStringList hookTitles() const {
    QStringList titles;
    for (const auto& row : v()["hooks"].toList()) titles << row.toMap()["title"].toString();
    return titles;
  }
  // Parses the stored bytes instead of asking the decoded setting, so a test can tell a key that
  // was left out from one that holds a default. The limits must have been stored before, since the
  // result is dereferenced at once.
  OrvaneCore::JSON storedLimits() const {
    const auto data = defaults.data("orvane.agent.delegationLimits");
    return OrvaneCore::JSON::parse(std::string(data->begin(), data->end()));
  }

  // The order of these members matters. They are destroyed from the last to the first, so page and
  // state go before the clock, the executor, the settings and the store they were built with.
  sys::SettingsStore defaults{home() / "settings.json"};
  std::unique_ptr<Orvane::AppSettings> settings;
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::AgentSettingsModel> page;
  // Starts as false, so a test begins on a computer without the sandbox program unless it says
  // otherwise.
  bool sandboxAvailable = false;
  std::vector<AgentKit::CustomAgent> agents;
};

// Expected in two situations: when the sandbox setting is off, and when it is on but the sandbox
// program is not there.
const QString sandboxOffLimits = QStringLiteral(
    "Commands run as you, in the project folder, with a 2-minute limit unless the agent asks for a longer one. The "
    "deny list matches patterns and only stops the obvious. The sandbox is off, so a command can still reach outside "
    "the folder, for example through a script in the project. \u201CAsk every time\u201D is the real safeguard.");

// Searches the visual tree depth first and returns the first item with the name, or null. Hidden
// items are found too, which the window test needs to check that a section exists but is not
// visible.
QQuickItem* codingPageItem(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems())
    if (auto* found = codingPageItem(child, name)) return found;
  return nullptr;
}

}  // namespace

TEST_F(CodingPageTest, TheWindowShowsThePageWithTheDelegationSectionOnlyWhileDelegationIsOn) {
  open();
  // Mode and tab are set before the window model is built, so the window comes up on the agent
  // page whose items are looked up below.
  settings->mode.set(Orvane::AppMode::power);
  state->links.settingsTab.set(OrvaneCore::SettingsSection::agent);
  OrvaneViews::SettingsWindowModel window(*state, {});
  // Type registration and the import path must come before the component is created, because QML
  // resolves its imports while loading the document.
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  // The settings object is passed as an initial property so that it is set before the bindings are
  // first evaluated. The cast gives null if creation fails or the root is not a window, and the
  // assertion below then prints the component's errors.
  std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&window)}})));
  ASSERT_TRUE(shown) << component.errorString().toStdString();
  shown->show();
  // Ten passes of at most about 10 ms each give bindings and layout time to follow a change, yet
  // cannot hang if events keep coming.
  const auto settle = [] {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  settle();
  // This is the window's own model, not the fixture's page that open() also built. The items on
  // screen follow this one, so the switches have to be set through it.
  auto* model = qobject_cast<OrvaneViews::AgentSettingsModel*>(window.coding());
  ASSERT_TRUE(model);
  // Looks the item up anew each time, so no pointer is kept across event processing, during which
  // the item tree may change.
  const auto find = [&](const char* name) { return codingPageItem(shown->contentItem(), QString::fromLatin1(name)); };
  ASSERT_TRUE(find("agentSettingsPage"));
  ASSERT_TRUE(find("delegationSection"));
  // Both defaults are off here: delegation hides its section, while the network switch stays
  // visible and is only disabled.
  EXPECT_FALSE(find("delegationSection")->isVisible());
  EXPECT_FALSE(find("blockNetworkSwitch")->isEnabled());
  EXPECT_TRUE(find("sandboxSwitch")->isEnabled());
  model->setDelegation(true);
  model->setSandbox(true);
  settle();
  EXPECT_TRUE(find("delegationSection")->isVisible());
  EXPECT_TRUE(find("blockNetworkSwitch")->isEnabled());
  // The sandbox switch is never disabled, whether or not the sandbox program is there.
  EXPECT_TRUE(find("sandboxSwitch")->isEnabled());
  EXPECT_TRUE(find("sandboxSwitch")->property("checked").toBool());
  // Below "Permissions" and above the tool approvals.
  // (The column lays the shown section out at its next polish.)
  const auto top = [&](const char* name) { return find(name)->mapToScene(QPointF(0, 0)).y(); };
  // The section can be visible before the column has moved it into place, so this waits for its
  // position and not for its visibility. The loop ends after 200 passes, about two seconds at
  // most, and the expectations below then report the wrong order.
  for (int i = 0; i < 200 && top("delegationSection") <= top("permissionsSection"); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Positions are compared in scene coordinates because the items may have different parents.
  // Scene y grows downwards, so the smaller value is higher on the page.
  EXPECT_LT(top("permissionsSection"), top("delegationSection"));
  EXPECT_LT(top("delegationSection"), top("toolApprovals"));
  // The window is destroyed before the engine and the models its bindings use. Objects left to
  // deleteLater() are then freed at once, while those are still alive.
  shown.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(CodingPageTest, NoStoredSettingsShowTheDefaultsAndTheLimitsOfASandboxThatIsOff) {
  open();
  EXPECT_EQ(v()["permissionIndex"].toInt(), 0);
  EXPECT_EQ(v()["permissionText"].toString(), "Every file change and command waits for Apply or Run. Recommended.");
  EXPECT_FALSE(v()["sandbox"].toBool());
  EXPECT_FALSE(v()["blockNetwork"].toBool());
  // The network switch depends on the sandbox setting alone; the next test shows it enabled even
  // where the sandbox program is missing.
  EXPECT_FALSE(v()["blockNetworkEnabled"].toBool());
  EXPECT_FALSE(v()["delegation"].toBool());
  EXPECT_FALSE(v()["readOtherSessions"].toBool());
  EXPECT_EQ(v()["textToolCallsIndex"].toInt(), 0);
  EXPECT_EQ(v()["shortPromptIndex"].toInt(), 0);
  EXPECT_TRUE(v()["textCallGrammar"].toBool());
  EXPECT_EQ(v()["limitsText"].toString(), sandboxOffLimits);
  // The picker for a new hook starts on its second entry, the event after a tool runs, and not on
  // the first.
  EXPECT_EQ(v()["newHookEventIndex"].toInt(), 1);
}

TEST_F(CodingPageTest, TheSandboxLinesAndLimitsFollowTheSettingAndTheSandboxProgram) {
  open();
  page->setSandbox(true);
  // Without bwrap: the toggle stays on, the block toggle is enabled, and the
  // limits are those of a sandbox that is off.
  EXPECT_TRUE(v()["sandbox"].toBool());
  EXPECT_EQ(v()["sandboxLine"].toString(), "This computer has no bwrap, so commands run without a sandbox.");
  EXPECT_TRUE(v()["blockNetworkEnabled"].toBool());
  EXPECT_EQ(v()["limitsText"].toString(), sandboxOffLimits);

  // The seam is a plain function that announces no change, so the page takes up the new answer
  // through refresh().
  sandboxAvailable = true;
  page->refresh();
  // Head and tail are the parts that do not depend on the network block. The clause between them
  // brings its own punctuation, "; it can still" or ", and it cannot", which is why head ends
  // without any.
  const QString head = QStringLiteral(
      "Commands run as you, in the project folder, with a 2-minute limit unless the agent asks for a longer one. The "
      "deny list matches patterns and only stops the obvious. The sandbox is on: a command can read your files but "
      "write only inside the project folder, temporary folders and package caches");
  const QString tail =
      QStringLiteral("\u201CAsk every time\u201D remains the safeguard for what a command does inside the project.");
  EXPECT_TRUE(v()["sandboxLine"].toString().startsWith("Commands the agent runs can read your files"));
  EXPECT_EQ(v()["limitsText"].toString(), head + "; it can still use the internet. " + tail);
  page->setBlockNetwork(true);
  EXPECT_EQ(v()["limitsText"].toString(), head + ", and it cannot use the internet. " + tail);

  // Off with the block on: the block keeps its value but is disabled.
  page->setSandbox(false);
  EXPECT_TRUE(v()["blockNetwork"].toBool());
  EXPECT_FALSE(v()["blockNetworkEnabled"].toBool());
  EXPECT_EQ(v()["limitsText"].toString(), sandboxOffLimits);
  // Read from the store and not from the view: switching the sandbox off must not erase the
  // choice, so that it is still there when the sandbox is switched on again.
  EXPECT_EQ(defaults.object("orvane.agent.sandboxBlockNetwork"), sys::SettingValue(true));
}

TEST_F(CodingPageTest, StoredValuesThatNameNoCaseReadAsTheFirstAndChoicesStoreTheirRawValues) {
  // Stored before open(), so that the page meets these values when it starts. Neither string is a
  // known case, and both pickers fall back to index 0 instead of failing.
  defaults.set("orvane.agent.permissionMode", std::string("sometimes"));
  defaults.set("orvane.agent.textToolCalls", std::string("maybe"));
  // Unlike the two strings this is a valid value. It must win over the default, which is true.
  defaults.set("orvane.agent.textCallGrammar", false);
  open();
  EXPECT_EQ(v()["permissionIndex"].toInt(), 0);
  EXPECT_EQ(v()["textToolCallsIndex"].toInt(), 0);
  EXPECT_FALSE(v()["textCallGrammar"].toBool());
  // The setters take a picker index, but the store gets the name of the case: index 2 becomes
  // "modelDecides" for the permission mode and "off" for the short prompt.
  page->setPermissionMode(2);
  page->setShortPrompt(2);
  EXPECT_EQ(defaults.string("orvane.agent.permissionMode"), "modelDecides");
  EXPECT_EQ(defaults.string("orvane.agent.shortPrompt"), "off");
  EXPECT_TRUE(v()["permissionText"].toString().startsWith("File edits apply without asking, and the model marks"));
}

TEST_F(CodingPageTest, DelegationShowsTheSectionAndSwitchingItOffLeavesTheStoredLimits) {
  open();
  page->setDelegation(true);
  // One step from the default of 24 makes 25 and causes the limits to be stored, which gives the
  // comparison below something to compare.
  page->stepToolCalls(1);
  const auto stored = defaults.data("orvane.agent.delegationLimits");
  page->setDelegation(false);
  EXPECT_FALSE(v()["delegation"].toBool());
  // Compares the raw bytes, so even a rewrite with other content in the record would show, not
  // just a changed number of tool calls.
  EXPECT_EQ(defaults.data("orvane.agent.delegationLimits"), stored);
  page->setDelegation(true);
  EXPECT_EQ(delegation()["toolCalls"].toString(), "Tool calls per sub-agent: 25");
}

TEST_F(CodingPageTest, AllowedCommandsAreTrimmedKeptApartByCaseAndRemovedEverywhere) {
  open();
  // The cases run in order on one list, so each listAfter includes what the earlier cases added.
  struct Case {
    std::string typed;
    std::vector<std::string> listAfter;
    QString fieldAfter;
  };
  const std::vector<Case> cases = {
      {"  npm test\t", {"npm test"}, ""},
      {" npm test ", {"npm test"}, " npm test "},  // listed already: nothing added, field kept
      {"NPM test", {"npm test", "NPM test"}, ""},
      {" \t ", {"npm test", "NPM test"}, " \t "},
  };
  for (const auto& c : cases) {
    page->setNewCommand(QString::fromStdString(c.typed));
    page->addAllowListEntry();
    EXPECT_EQ(settings->agentAllowList(), c.listAfter) << c.typed;
    EXPECT_EQ(v()["newCommand"].toString(), c.fieldAfter) << c.typed;
  }
  // A command of spaces only disables the button. The last case above shows that
  // addAllowListEntry() refuses it by itself as well.
  page->setNewCommand("  ");
  EXPECT_FALSE(v()["canAddCommand"].toBool());

  // Set directly because the page does not add a listed command twice. Removal goes by value and
  // takes out both copies: a, npm test, b, npm test becomes a, b, with the order kept.
  settings->agentAllowList.set({"a", "npm test", "b", "npm test"});
  page->removeAllowListEntry("npm test");
  EXPECT_EQ(defaults.stringList("orvane.agent.allowList"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CodingPageTest, EnvironmentNamesFollowTheNameRule) {
  open();
  // Accepted names start with a letter or an underscore and go on with letters, digits or
  // underscores. Names are not trimmed before the check, so "NAME " with its trailing space is
  // refused.
  const std::vector<std::pair<QString, bool>> names = {
      {"PATH", true},    {"_X", true},   {"MY_VAR2", true}, {"2X", false}, {"MY-VAR", false},
      {"MY VAR", false}, {"A=B", false}, {"NAME ", false},  {"", false},
  };
  for (const auto& [name, valid] : names) {
    page->setNewKey(name);
    EXPECT_EQ(page->newKeyIsValid(), valid) << name.toStdString();
    EXPECT_EQ(v()["newKeyIsValid"].toBool(), valid) << name.toStdString();
  }
  // An invalid name adds nothing even when the add operation is called directly, and the text
  // stays in the field so that it can be corrected.
  page->setNewKey("MY-VAR");
  page->setNewValue("x");
  page->addEnvironmentVariable();
  EXPECT_TRUE(settings->agentEnvironment().empty());
  EXPECT_EQ(v()["newKey"].toString(), "MY-VAR");
}

TEST_F(CodingPageTest, EnvironmentRowsKeepTheLastValueShowEmptyValuesAndSortByByteValue) {
  open();
  // A is added twice so that its second value replaces the first. B has an empty value and _a one
  // with outer spaces; both must survive as typed.
  const std::vector<std::pair<QString, QString>> added = {
      {"b", "1"}, {"B", ""}, {"_a", " x "}, {"A", "old"}, {"A", "new"}};
  for (const auto& [name, value] : added) {
    page->setNewKey(name);
    page->setNewValue(value);
    page->addEnvironmentVariable();
    EXPECT_EQ(v()["newKey"].toString(), "");
    EXPECT_EQ(v()["newValue"].toString(), "");
  }
  // Byte order puts capitals first, then the underscore, then small letters: A is 65, B 66, _ 95
  // and b 98. A sort that ignores case would bring B and b together.
  EXPECT_EQ(environmentRows(), (QStringList{"A=new", "B=", "_a= x ", "b=1"}));
  page->removeEnvironmentVariable("B");
  EXPECT_EQ(environmentRows(), (QStringList{"A=new", "_a= x ", "b=1"}));
  const auto stored = defaults.data("orvane.agent.environment");
  EXPECT_EQ(OrvaneCore::JSON::parse(std::string(stored->begin(), stored->end())),
            OrvaneCore::JSON({{"A", "new"}, {"_a", " x "}, {"b", "1"}}));
}

TEST_F(CodingPageTest, AnUndecodableStoredEnvironmentReadsAsEmptyAndIsReplacedOnTheNextChange) {
  defaults.set("orvane.agent.environment", codingPageData("{not json"));
  open();
  EXPECT_TRUE(v()["environment"].toList().isEmpty());
  page->setNewKey("PATH");
  page->setNewValue("/opt/bin");
  page->addEnvironmentVariable();
  // The parse succeeds only if the broken text was replaced as a whole; the new record holds just
  // the variable added now.
  const auto stored = defaults.data("orvane.agent.environment");
  EXPECT_EQ(OrvaneCore::JSON::parse(std::string(stored->begin(), stored->end())),
            OrvaneCore::JSON({{"PATH", "/opt/bin"}}));
}

TEST_F(CodingPageTest, HooksStoreTheirToolsAsTypedAndShowThemTrimmed) {
  open();
  struct Case {
    int event;
    QString tools;
    QString command;
    std::string storedTools;
    std::string storedCommand;
    QString title;
  };
  // The event index decides what happens to the tools. Event 2, when the agent finishes, has no
  // tool, so "edit_file" is dropped and stored as empty. Events 0 and 1 keep the text with its
  // spaces, and only the title trims it; blank tools read as "every tool". The command is trimmed
  // before it is stored.
  const std::vector<Case> cases = {
      {2, "edit_file", "say done", "", "say done", "When the agent finishes"},
      {0, "   ", "lint", "   ", "lint", "Before every tool"},
      {1, "  edit_file ", " \tprettier -w x\t ", "  edit_file ", "prettier -w x", "After edit_file"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    page->setNewHookEvent(c.event);
    page->setNewHookTools(c.tools);
    page->setNewHookCommand(c.command);
    page->addHook();
    // Hooks are appended, so the hook of case i sits at index i in the settings and in the view.
    const auto& hook = settings->agentHooks().at(i);
    EXPECT_EQ(hook.tools, c.storedTools);
    EXPECT_EQ(hook.command, c.storedCommand);
    // A hook added on the page starts enabled and with a limit of 30 seconds.
    EXPECT_EQ(hook.timeoutSeconds, 30);
    EXPECT_TRUE(hook.isEnabled);
    EXPECT_EQ(hookTitles().at(static_cast<int>(i)), c.title);
    EXPECT_EQ(v()["hooks"].toList().at(static_cast<int>(i)).toMap()["command"].toString(),
              QString::fromStdString(c.storedCommand));
    // The picker keeps its event; the two texts are emptied.
    EXPECT_EQ(v()["newHookEventIndex"].toInt(), c.event);
    EXPECT_EQ(v()["newHookCommand"].toString(), "");
    EXPECT_EQ(v()["newHookTools"].toString(), "");
  }
  // Event 2 takes no tools, so the field for them is hidden.
  page->setNewHookEvent(2);
  EXPECT_FALSE(v()["showHookTools"].toBool());

  // Switching one off keeps its place.
  const auto middle = v()["hooks"].toList().at(1).toMap()["id"].toString();
  // Hooks are addressed by id and not by position, so the same id still finds the hook for the
  // removal below.
  page->setHookEnabled(middle, false);
  EXPECT_EQ(hookTitles(), (QStringList{"When the agent finishes", "Before every tool", "After edit_file"}));
  EXPECT_FALSE(settings->agentHooks().at(1).isEnabled);
  EXPECT_TRUE(settings->agentHooks().at(2).isEnabled);
  page->removeHook(middle);
  EXPECT_EQ(hookTitles(), (QStringList{"When the agent finishes", "After edit_file"}));
}

TEST_F(CodingPageTest, TwentyHooksDisableAddUntilOneIsRemoved) {
  open();
  // With an empty list the blank command alone is enough to disable Add.
  page->setNewHookCommand("   ");
  EXPECT_FALSE(v()["canAddHook"].toBool());
  for (int i = 0; i < 20; ++i) {
    page->setNewHookCommand(QStringLiteral("echo %1").arg(i));
    page->addHook();
  }
  // The command is valid, so only the limit of twenty can disable Add now. addHook() has to check
  // that limit itself, because the Return key reaches it without the button.
  page->setNewHookCommand("echo 21");
  EXPECT_FALSE(v()["canAddHook"].toBool());
  page->addHook();  // Return in the field
  EXPECT_EQ(settings->agentHooks().size(), 20u);
  EXPECT_EQ(v()["newHookCommand"].toString(), "echo 21");
  // The text for the next hook is still in the field, so one removal is enough to enable Add
  // again.
  page->removeHook(v()["hooks"].toList().at(0).toMap()["id"].toString());
  EXPECT_TRUE(v()["canAddHook"].toBool());
}

TEST_F(CodingPageTest, DelegationWithoutAgentsShowsOnlyTheLimits) {
  open();
  EXPECT_FALSE(delegation()["showAnyAgent"].toBool());
  EXPECT_TRUE(delegation()["agentRows"].toList().isEmpty());
  // These are the limits used when nothing is stored. The minutes are kept in seconds, so 15 min
  // stands for 900.
  EXPECT_EQ(delegation()["longestReply"].toString(), "Longest reply: 8,192 tokens");
  EXPECT_EQ(delegation()["toolCalls"].toString(), "Tool calls per sub-agent: 24");
  EXPECT_EQ(delegation()["minutes"].toString(), "Time per sub-agent: 15 min");
  EXPECT_EQ(delegation()["concurrent"].toString(), "Sub-agents on this computer at once: 1");
  EXPECT_FALSE(delegation()["swapModels"].toBool());
}

// The allowed list has three states that must stay distinct: no list means that any agent may be
// used, an empty list means none, and a filled list means the agents named.
TEST_F(CodingPageTest, TheAgentSwitchesEditTheAllowedList) {
  agents = {codingPageAgent("alpha"), codingPageAgent("beta"), codingPageAgent("gamma")};
  open();
  EXPECT_TRUE(delegation()["showAnyAgent"].toBool());
  EXPECT_TRUE(delegation()["anyAgent"].toBool());
  EXPECT_TRUE(delegation()["agentRows"].toList().isEmpty());

  const auto allowed = [this] { return settings->agentDelegationLimits().allowedAgents; };
  using Names = std::vector<std::string>;
  // Switching "any agent" off forbids nothing yet. The list is filled with the names of all
  // present agents, so each row starts switched on.
  page->setAnyAgent(false);
  EXPECT_EQ(allowed(), (Names{"alpha", "beta", "gamma"}));
  EXPECT_EQ(delegation()["agentRows"].toList().size(), 3);
  EXPECT_TRUE(delegation()["agentRows"].toList().at(1).toMap()["on"].toBool());
  for (const auto* name : {"alpha", "beta", "gamma"}) page->setAgentAllowed(name, false);
  // An optional equals an empty vector only when it holds one. Removing the last name must
  // therefore leave an empty list and not fall back to no list, which would allow any agent.
  EXPECT_EQ(allowed(), Names{});
  EXPECT_FALSE(delegation()["anyAgent"].toBool());
  EXPECT_EQ(delegation()["agentRows"].toList().size(), 3);
  EXPECT_EQ(storedLimits()["allowedAgents"], OrvaneCore::JSON::array());
  // Names are appended in the order they are switched on, so beta comes before alpha although the
  // agents are listed the other way round.
  page->setAgentAllowed("beta", true);
  page->setAgentAllowed("alpha", true);
  EXPECT_EQ(allowed(), (Names{"beta", "alpha"}));

  // A stored name without an agent stays until the list is made again.
  settings->agentDelegationLimits.set(AgentKit::DelegationLimits({Names{"ghost", "beta"}}, 8192, 24, 900, 1, false));
  // The rows come from the present agents and not from the stored names, so "ghost" has no row but
  // keeps its place in the list.
  EXPECT_EQ(delegation()["agentRows"].toList().size(), 3);
  page->setAgentAllowed("gamma", true);
  EXPECT_EQ(allowed(), (Names{"ghost", "beta", "gamma"}));
  page->setAnyAgent(true);
  // "Any agent" is stored by leaving the key out, since an empty array already means that none is
  // allowed.
  EXPECT_FALSE(storedLimits().contains("allowedAgents"));
  // The list is made again from the present agents, and this is where "ghost" disappears.
  page->setAnyAgent(false);
  EXPECT_EQ(allowed(), (Names{"alpha", "beta", "gamma"}));
}

TEST_F(CodingPageTest, TheSteppersMoveByTheirStepsWithinTheirBoundsAndRewriteTheWholeRecord) {
  // A record with a single key: the missing limits take their defaults. The view shows whole
  // minutes rounded down, so 45 seconds read as 0 min.
  defaults.set("orvane.agent.delegationLimits", codingPageData(R"({"maxDurationSeconds": 45})"));
  open();
  EXPECT_EQ(delegation()["minutes"].toString(), "Time per sub-agent: 0 min");
  settings->agentDelegationLimits.set(AgentKit::DelegationLimits(std::nullopt, 8192, 24, 90, 1, false));
  EXPECT_EQ(delegation()["minutes"].toString(), "Time per sub-agent: 1 min");
  // The step starts from the whole minute shown and not from the seconds: 90 s counts as 1 min,
  // one more makes 2 min, and 120 is stored instead of 150.
  page->stepMinutes(1);
  EXPECT_EQ(settings->agentDelegationLimits().maxDurationSeconds, 120);

  // One step is 1024 tokens: 8192 goes up to 9216, and two steps down lead to 7168.
  page->stepLongestReply(1);
  EXPECT_EQ(settings->agentDelegationLimits().maxOutputTokens, 9216);
  page->stepLongestReply(-1);
  page->stepLongestReply(-1);
  EXPECT_EQ(settings->agentDelegationLimits().maxOutputTokens, 7168);
  // Seven steps down from 7168 would reach 0, so the last one stops at the lower bound of 256.
  for (int i = 0; i < 7; ++i) page->stepLongestReply(-1);
  EXPECT_EQ(settings->agentDelegationLimits().maxOutputTokens, 256);
  // Five steps up from 1 would make 6; the upper bound holds the value at 4.
  for (int i = 0; i < 5; ++i) page->stepConcurrent(1);
  EXPECT_EQ(settings->agentDelegationLimits().maxConcurrentLocal, 4);
  page->setSwapModels(true);

  // The record began with one key and now has all five limits, including maxTurns, which no step
  // touched. allowedAgents is missing because any agent is allowed.
  EXPECT_EQ(storedLimits(), OrvaneCore::JSON({{"maxOutputTokens", 256},
                                              {"maxTurns", 24},
                                              {"maxDurationSeconds", 120},
                                              {"maxConcurrentLocal", 4},
                                              {"swapModelIfNeeded", true}}));
}

TEST_F(CodingPageTest, ToolRulesAreAddedThroughTheAliasTableAndReplacedInPlace) {
  open();
  struct Case {
    QString typed;
    int kind;
    QStringList rowsAfter;
  };
  // A typed name is trimmed and then looked up among the aliases: "Bash" becomes run_command and
  // "WebFetch" web_fetch. "Run_Command" matches neither an alias nor the existing rule, because
  // case counts, and so gets its own row, sorted first since capitals precede small letters. The
  // last case changes the existing web_fetch rule and adds no row.
  const std::vector<Case> cases = {
      {"  Bash  ", 1, {"run_command=Ask"}},
      {"WebFetch", 2, {"run_command=Ask", "web_fetch=Deny"}},
      {"Run_Command", 0, {"Run_Command=Always allow", "run_command=Ask", "web_fetch=Deny"}},
      {"web_fetch", 0, {"Run_Command=Always allow", "run_command=Ask", "web_fetch=Always allow"}},
  };
  for (const auto& c : cases) {
    page->setNewRule(c.kind);
    page->setNewTool(c.typed);
    page->addToolRule();
    EXPECT_EQ(ruleRows(), c.rowsAfter) << c.typed.toStdString();
    EXPECT_EQ(approvals()["newTool"].toString(), "");
    // Only the name is emptied after an add; the chosen kind stays for the next rule.
    EXPECT_EQ(approvals()["newRuleIndex"].toInt(), c.kind);
  }
  // The store keeps the short words allow, ask and deny and not the labels that the page shows.
  EXPECT_EQ(settings->agentToolRules(),
            (Orvane::AppSettings::StringMap{{"Run_Command", "allow"}, {"run_command", "ask"}, {"web_fetch", "allow"}}));
  page->setToolRule("run_command", 2);
  EXPECT_EQ(settings->agentToolRules().at("run_command"), "deny");

  page->setNewTool(" \t ");
  EXPECT_FALSE(approvals()["canAdd"].toBool());
  // Called directly, the add operation refuses a blank name just as the disabled button does.
  page->addToolRule();
  EXPECT_EQ(ruleRows().size(), 3);

  for (const auto* key : {"Run_Command", "run_command", "web_fetch"}) page->removeToolRule(key);
  // With its last rule gone, the setting for every agent stays in the store as an empty dictionary
  // and is not removed.
  EXPECT_EQ(defaults.object("orvane.agent.toolRules"), sys::SettingValue(sys::Dictionary{}));
}

TEST_F(CodingPageTest, AgentRulesAreStoredUnderTheLowerCasedNameAndTheFileRulesByExactName) {
  agents = {codingPageAgent("Reviewer", "read_file=allow, run_command=deny"), codingPageAgent("plain")};
  open();
  // Entry 0 stands for every agent, so the agent at position i of the list is entry i + 1:
  // Reviewer is 1 and plain is 2.
  EXPECT_EQ(approvals()["agentItems"].toStringList(), (QStringList{"Every agent", "Reviewer", "plain"}));
  EXPECT_EQ(approvals()["fileRules"].toString(), "");

  page->setRulesFor(1);
  EXPECT_EQ(approvals()["agentIndex"].toInt(), 1);
  EXPECT_EQ(approvals()["fileRules"].toString(), "read_file=allow, run_command=deny");
  // No kind was chosen before, so the new rule gets the picker's initial kind, which is stored as
  // "ask".
  page->setNewTool("edit_file");
  page->addToolRule();
  EXPECT_EQ(settings->agentPersonaToolRules().at("reviewer"), (Orvane::AppSettings::StringMap{{"edit_file", "ask"}}));
  // Asks the flow for the rules in force, to show that what the page stored under the lower-cased
  // name reaches the agent's run.
  EXPECT_EQ(state->flows().agent.toolRules(std::string("reviewer")).byTool.at("edit_file"), ToolRule::ask);

  page->setRulesFor(2);
  EXPECT_EQ(approvals()["fileRules"].toString(), "");
  page->setRulesFor(0);
  EXPECT_EQ(approvals()["fileRules"].toString(), "");
  page->setRulesFor(1);
  // Removing an agent's last rule drops the agent's whole entry, unlike the rules for every agent,
  // which stay as an empty dictionary.
  page->removeToolRule("edit_file");
  EXPECT_FALSE(settings->agentPersonaToolRules().contains("reviewer"));
}

TEST_F(CodingPageTest, AChosenAgentThatLeavesTheListReturnsThePickerToEveryAgent) {
  agents = {codingPageAgent("a"), codingPageAgent("b")};
  open();
  page->setRulesFor(2);
  EXPECT_EQ(approvals()["agentIndex"].toInt(), 2);
  // The chosen agent "b" was entry 2, and the shorter list has only entries 0 and 1. refresh() has
  // to notice that and return to entry 0, or the index would point past the end.
  agents = {codingPageAgent("a")};
  page->refresh();
  EXPECT_EQ(approvals()["agentIndex"].toInt(), 0);
  EXPECT_EQ(approvals()["rows"].toList().size(), 0);
}
