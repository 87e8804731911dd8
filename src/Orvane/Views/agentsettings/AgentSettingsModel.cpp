/*
 * Builds the agent settings page as one map in compute(), from the settings, the agent library and
 * the fields being typed, and writes the user's changes back. Typed text and picks not yet added
 * live only in this object, so their setters call refresh() themselves. Settings that hold lists
 * are read as a copy, changed and stored whole. Indexes from the page are positions in the
 * constant tables below. Delegation limits change through changeLimits, and tool rules go to the
 * agent flow under the scope held in rulesFor_.
 */
#include <Orvane/Views/agentsettings/AgentSettingsModel.hpp>

#include <algorithm>

#include <QLocale>
#include <QVariantList>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/shell/CommandSandbox.hpp>
#include <AgentKit/tools/ToolRules.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace OrvaneViews {

namespace {

using AgentKit::AgentHook;
using Choice = AgentKit::AgentModelProfile::Choice;
using Orvane::AgentPermissionMode;

// The add fields ignore spaces and tabs at both ends, never line breaks.
std::string withoutOuterSpacesAndTabs(std::string_view text) {
  // Text of blanks alone gives an empty string, which the add methods treat as nothing typed. "
  // git status\t" becomes "git status", while a line break at the end stays.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Tests ASCII ranges by hand, so the locale has no say. "PATH_2" passes; "2PATH", "MY-VAR" and a
// name with a space in front fail.
bool isEnvironmentName(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The positions in these four tables are the indexes exchanged with the page, so reordering a
// table changes what an index selects.
const AgentPermissionMode permissionModes[] = {AgentPermissionMode::ask, AgentPermissionMode::autoApprove,
                                               AgentPermissionMode::modelDecides};
const Choice profileChoices[] = {Choice::automatic, Choice::on, Choice::off};
const AgentHook::Event hookEvents[] = {AgentHook::Event::beforeTool, AgentHook::Event::afterTool,
                                       AgentHook::Event::turnEnd};
const AgentKit::ToolRule ruleKinds[] = {AgentKit::ToolRule::allow, AgentKit::ToolRule::ask, AgentKit::ToolRule::deny};

// A value that is not in the table shows as the first entry.
template <class T, std::size_t N>
int indexIn(const T (&table)[N], T value) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == value) return static_cast<int>(i);
  return 0;
}

// The reverse of indexIn for input from the page: an index outside the table gives nothing, and
// the setters then leave everything as it was.
template <class T, std::size_t N>
std::optional<T> atIndex(const T (&table)[N], int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N) return std::nullopt;
  return table[index];
}

QString permissionDescription(AgentPermissionMode mode) {
  // Without a default case, compilers can warn when a mode is added; the empty return below covers
  // values outside the enum.
  switch (mode) {
    case AgentPermissionMode::ask:
      return QStringLiteral("Every file change and command waits for Apply or Run. Recommended.");
    case AgentPermissionMode::autoApprove:
      return QStringLiteral(
          "File edits inside the folder apply without asking. Deletes, and commands not in the list below, still ask.");
    case AgentPermissionMode::modelDecides:
      return QStringLiteral(
          "File edits apply without asking, and the model marks each command as safe or risky; only risky ones ask. "
          "Models misjudge this, so use it only in folders you have backed up.");
  }
  return {};
}

// Depends on whether a sandbox can run here, not on whether the switch is on.
QString sandboxLine(bool available) {
  if (!available) return QStringLiteral("This computer has no bwrap, so commands run without a sandbox.");
  return QStringLiteral(
      "Commands the agent runs can read your files but write only inside the project folder, temporary folders and "
      "package caches. Build tools that run their own sandbox can fail while this is on (some container and Flatpak "
      "builds).");
}

QString hookTitle(const AgentHook& hook) {
  // Blank tools read as "every tool", so an afterTool hook without a pattern is titled "After
  // every tool". A turnEnd hook ignores the pattern.
  auto tools = withoutOuterSpacesAndTabs(hook.tools);
  if (tools.empty()) tools = "every tool";
  switch (hook.event) {
    case AgentHook::Event::turnEnd: return QStringLiteral("When the agent finishes");
    case AgentHook::Event::afterTool: return QStringLiteral("After ") + qtText(tools);
    case AgentHook::Event::beforeTool: return QStringLiteral("Before ") + qtText(tools);
  }
  return {};
}

std::vector<AgentKit::CustomAgent> libraryAgents(const Orvane::AppState& state) {
  return Orvane::composerAgentLibrary(state).agents();
}

}  // namespace

// `blocksInternet` matters only with the sandbox on; with it off, the text is the same either way.
QString commandLimitsText(bool sandboxOn, bool blocksInternet) {
  const QString opening = QStringLiteral(
      "Commands run as you, in the project folder, with a 2-minute limit unless the agent asks for a longer one. The "
      "deny list matches patterns and only stops the obvious. ");
  if (!sandboxOn)
    return opening + QStringLiteral(
                         "The sandbox is off, so a command can still reach outside the folder, for example through a "
                         "script in the project. \u201CAsk every time\u201D is the real safeguard.");
  return opening +
         QStringLiteral(
             "The sandbox is on: a command can read your files but write only inside the project folder, temporary "
             "folders and package caches") +
         (blocksInternet ? QStringLiteral(", and it cannot use the internet. ")
                         : QStringLiteral("; it can still use the internet. ")) +
         QStringLiteral("\u201CAsk every time\u201D remains the safeguard for what a command does inside the project.");
}

AgentSettingsModel::AgentSettingsModel(Orvane::AppState& state, Orvane::AgentFlow& agent, QObject* parent)
    : AgentSettingsModel(state, agent, Seams{}, parent) {}

AgentSettingsModel::AgentSettingsModel(Orvane::AppState& state, Orvane::AgentFlow& agent, Seams seams, QObject* parent)
    : SettingsPageModel(state, parent), agentFlow_(agent), seams_(std::move(seams)) {
  // Both seams are filled before startWatching because compute() calls them untested, and calling
  // an empty std::function throws.
  if (!seams_.sandboxAvailable) seams_.sandboxAvailable = [] { return AgentKit::CommandSandbox::isAvailable(); };
  if (!seams_.agents) seams_.agents = [&state] { return libraryAgents(state); };
  startWatching();
}

AgentSettingsModel::~AgentSettingsModel() = default;

QVariantMap AgentSettingsModel::compute() {
  const auto& s = state_.settings();
  const bool available = seams_.sandboxAvailable();
  const bool sandbox = s.agentSandbox();
  const bool block = s.agentSandboxBlockNetwork();
  // Read once for the whole pass, so that the delegation rows and the approvals are built from the
  // same list of agents.
  const auto agents = seams_.agents();
  std::vector<std::string> names;
  for (const auto& agent : agents) names.push_back(agent.name());

  // The switch shows the stored setting, but limitsText counts the sandbox as on only when it can
  // also run. With the setting on and no sandbox available, "sandbox" is true while the limits
  // text says it is off.
  QVariantMap v{
      {"permissionIndex", indexIn(permissionModes, s.agentPermissionMode())},
      {"permissionText", permissionDescription(s.agentPermissionMode())},
      {"sandbox", sandbox},
      {"sandboxLine", sandboxLine(available)},
      {"blockNetwork", block},
      {"blockNetworkEnabled", sandbox},
      {"delegation", s.agentDelegation()},
      {"readOtherSessions", s.agentReadOtherSessions()},
      {"textToolCallsIndex", indexIn(profileChoices, s.agentTextToolCalls())},
      {"textCallGrammar", s.agentTextCallGrammar()},
      {"shortPromptIndex", indexIn(profileChoices, s.agentShortPrompt())},
      {"limitsText", commandLimitsText(sandbox && available, block)},
  };

  QStringList allowList;
  for (const auto& entry : s.agentAllowList()) allowList << qtText(entry);
  v["allowList"] = allowList;
  v["newCommand"] = qtText(newCommand_);
  // The same trimming as in addAllowListEntry, so the button is enabled only when there is
  // something to add.
  v["canAddCommand"] = !withoutOuterSpacesAndTabs(newCommand_).empty();

  // std::map orders its names by byte value, the order the rows want.
  QVariantList environment;
  for (const auto& [name, value] : s.agentEnvironment())
    environment << QVariantMap{{"name", qtText(name)}, {"text", qtText(name + "=" + value)}};
  v["environment"] = environment;
  v["newKey"] = qtText(newKey_);
  v["newValue"] = qtText(newValue_);
  v["newKeyIsValid"] = newKeyIsValid();

  QVariantList hooks;
  for (const auto& hook : s.agentHooks())
    hooks << QVariantMap{{"id", qtText(hook.id.uuidString())},
                         {"command", qtText(hook.command)},
                         {"title", hookTitle(hook)},
                         {"enabled", hook.isEnabled}};
  v["hooks"] = hooks;
  v["newHookEventIndex"] = newHookEvent_;
  // The table is indexed without a check, which relies on setNewHookEvent refusing an index
  // outside it.
  v["showHookTools"] = hookEvents[newHookEvent_] != AgentHook::Event::turnEnd;
  v["newHookTools"] = qtText(newHookTools_);
  v["newHookCommand"] = qtText(newHookCommand_);
  // Repeats the two conditions of addHook, a command that is not blank and room below maxStored;
  // change them together.
  v["canAddHook"] = !withoutOuterSpacesAndTabs(newHookCommand_).empty() && s.agentHooks().size() < AgentHook::maxStored;

  v["delegationSection"] = delegationView(names);
  v["approvals"] = approvalsView(agents);
  return v;
}

// Permissions and small models.

void AgentSettingsModel::setPermissionMode(int index) {
  // Like the other setters that only change a setting, this one does not call refresh().
  if (const auto mode = atIndex(permissionModes, index)) state_.settings().agentPermissionMode.set(*mode);
}
void AgentSettingsModel::setSandbox(bool on) { state_.settings().agentSandbox.set(on); }
void AgentSettingsModel::setBlockNetwork(bool on) { state_.settings().agentSandboxBlockNetwork.set(on); }
void AgentSettingsModel::setDelegation(bool on) { state_.settings().agentDelegation.set(on); }
void AgentSettingsModel::setReadOtherSessions(bool on) { state_.settings().agentReadOtherSessions.set(on); }
void AgentSettingsModel::setTextToolCalls(int index) {
  if (const auto choice = atIndex(profileChoices, index)) state_.settings().agentTextToolCalls.set(*choice);
}
void AgentSettingsModel::setTextCallGrammar(bool on) { state_.settings().agentTextCallGrammar.set(on); }
void AgentSettingsModel::setShortPrompt(int index) {
  if (const auto choice = atIndex(profileChoices, index)) state_.settings().agentShortPrompt.set(*choice);
}

// Commands that run without asking.

void AgentSettingsModel::setNewCommand(const QString& text) {
  // Recomputed at each change of the text, so that canAddCommand follows the typing.
  newCommand_ = text.toStdString();
  refresh();
}

void AgentSettingsModel::addAllowListEntry() {
  const auto entry = withoutOuterSpacesAndTabs(newCommand_);
  if (entry.empty()) return;
  auto list = state_.settings().agentAllowList();
  // An exact duplicate is refused and the typed text stays in the field.
  if (std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(entry);
  // Emptied before the list is stored, so a recompute set off by the store already sees an empty
  // field.
  newCommand_.clear();
  state_.settings().agentAllowList.set(std::move(list));
  refresh();
}

void AgentSettingsModel::removeAllowListEntry(const QString& entry) {
  auto list = state_.settings().agentAllowList();
  // Removes every equal entry; an entry that is not there leaves the list as it was.
  std::erase(list, entry.toStdString());
  state_.settings().agentAllowList.set(std::move(list));
}

// Environment variables.

void AgentSettingsModel::setNewKey(const QString& text) {
  newKey_ = text.toStdString();
  refresh();
}

void AgentSettingsModel::setNewValue(const QString& text) {
  newValue_ = text.toStdString();
  refresh();
}

// Tests the name untrimmed, exactly as addEnvironmentVariable stores it.
bool AgentSettingsModel::newKeyIsValid() const { return isEnvironmentName(newKey_); }

void AgentSettingsModel::addEnvironmentVariable() {
  if (!newKeyIsValid()) return;
  auto environment = state_.settings().agentEnvironment();
  // A name that already exists gets the new value instead of a second row. The value is kept as
  // typed, outer spaces included, and may be empty.
  environment[newKey_] = newValue_;
  newKey_.clear();
  newValue_.clear();
  state_.settings().agentEnvironment.set(std::move(environment));
  refresh();
}

void AgentSettingsModel::removeEnvironmentVariable(const QString& name) {
  auto environment = state_.settings().agentEnvironment();
  // Takes the bare name, not the "name=value" text of the row; an unknown name changes nothing.
  environment.erase(name.toStdString());
  state_.settings().agentEnvironment.set(std::move(environment));
}

// Hooks.

void AgentSettingsModel::setNewHookEvent(int index) {
  // Refusing a bad index here is what lets compute() and addHook index the table directly.
  if (!atIndex(hookEvents, index)) return;
  newHookEvent_ = index;
  refresh();
}

void AgentSettingsModel::setNewHookTools(const QString& text) {
  newHookTools_ = text.toStdString();
  refresh();
}

void AgentSettingsModel::setNewHookCommand(const QString& text) {
  newHookCommand_ = text.toStdString();
  refresh();
}

void AgentSettingsModel::addHook() {
  const auto command = withoutOuterSpacesAndTabs(newHookCommand_);
  if (command.empty()) return;
  auto hooks = state_.settings().agentHooks();
  // Checked again at the moment of adding, since the stored list may have grown after canAddHook
  // was computed.
  if (hooks.size() >= AgentHook::maxStored) return;
  AgentHook hook;
  // The id is how removeHook and setHookEnabled find a hook again, so two hooks with the same
  // command stay apart.
  hook.id = OrvaneCore::UUID::random();
  hook.event = hookEvents[newHookEvent_];
  // The tools field is hidden for turnEnd, so text left in it from another event must not be
  // stored. For other events it is stored untrimmed, and hookTitle trims it for display.
  hook.tools = hook.event == AgentHook::Event::turnEnd ? std::string() : newHookTools_;
  hook.command = command;
  hook.timeoutSeconds = 30;
  hook.isEnabled = true;
  hooks.push_back(std::move(hook));
  // The chosen event stays selected for the next hook; only the two texts are cleared.
  newHookCommand_.clear();
  newHookTools_.clear();
  state_.settings().agentHooks.set(std::move(hooks));
  refresh();
}

void AgentSettingsModel::removeHook(const QString& id) {
  auto hooks = state_.settings().agentHooks();
  const auto text = id.toStdString();
  // Ids are compared as text, so a malformed one simply matches no hook.
  std::erase_if(hooks, [&](const AgentHook& h) { return h.id.uuidString() == text; });
  state_.settings().agentHooks.set(std::move(hooks));
}

void AgentSettingsModel::setHookEnabled(const QString& id, bool on) {
  auto hooks = state_.settings().agentHooks();
  const auto text = id.toStdString();
  // Only the flag changes; the hook keeps its place in the list.
  for (auto& hook : hooks)
    if (hook.id.uuidString() == text) hook.isEnabled = on;
  state_.settings().agentHooks.set(std::move(hooks));
}

// Delegation.

QVariantMap AgentSettingsModel::delegationView(const std::vector<std::string>& names) {
  // An absent allowedAgents means any agent may be used, and then there are no rows; a present but
  // empty list means none. Allowed names that the library lacks get no row but stay in the
  // setting.
  const auto limits = state_.settings().agentDelegationLimits();
  QVariantList rows;
  if (limits.allowedAgents)
    for (const auto& name : names) {
      const auto& allowed = *limits.allowedAgents;
      rows << QVariantMap{{"name", qtText(name)},
                          {"on", std::find(allowed.begin(), allowed.end(), name) != allowed.end()}};
    }
  const QLocale locale;
  // Minutes come from whole division, so a stored limit of 90 seconds reads as 1 min. Only the
  // reply length uses the locale's digit grouping, such as 8,192 in US English.
  return {
      {"showAnyAgent", !names.empty()},
      {"anyAgent", !limits.allowedAgents.has_value()},
      {"agentRows", rows},
      {"longestReply",
       QStringLiteral("Longest reply: %1 tokens").arg(locale.toString(qlonglong(limits.maxOutputTokens)))},
      {"toolCalls", QStringLiteral("Tool calls per sub-agent: %1").arg(limits.maxTurns)},
      {"minutes", QStringLiteral("Time per sub-agent: %1 min").arg(limits.maxDurationSeconds / 60)},
      {"concurrent", QStringLiteral("Sub-agents on this computer at once: %1").arg(limits.maxConcurrentLocal)},
      {"swapModels", limits.swapModelIfNeeded},
  };
}

namespace {

// The stepped value, kept inside the stepper's bounds.
std::int64_t steppedValue(std::int64_t value, int direction, std::int64_t step, std::int64_t lower,
                          std::int64_t upper) {
  // Only the sign of `direction` counts, and zero steps up. A step past a bound stops on it: 500
  // down by 1024 with a lower bound of 256 gives 256.
  const auto moved = value + (direction < 0 ? -step : step);
  return std::clamp(moved, lower, upper);
}

// The one way the limits are written here: read them, let `change` edit the copy, then store what
// clamped() returns, so no caller can skip the type's own bounds.
void changeLimits(Orvane::AppState& state, const std::function<void(AgentKit::DelegationLimits&)>& change) {
  auto limits = state.settings().agentDelegationLimits();
  change(limits);
  state.settings().agentDelegationLimits.set(limits.clamped());
}

}  // namespace

// Switching off begins with every current agent allowed, so the user narrows down from there. An
// agent added later is not on that list. Switching on drops the list, and the earlier picks with
// it.
void AgentSettingsModel::setAnyAgent(bool on) {
  const auto names = agentNames();
  changeLimits(state_, [&](auto& l) {
    if (on)
      l.allowedAgents.reset();
    else
      l.allowedAgents = names;
  });
}

void AgentSettingsModel::setAgentAllowed(const QString& name, bool on) {
  const auto text = name.toStdString();
  changeLimits(state_, [&](auto& l) {
    auto allowed = l.allowedAgents.value_or(std::vector<std::string>{});
    // Erasing before adding keeps a name from appearing twice; a name allowed again moves to the
    // end. If there was no list, this starts from an empty one, so the result holds at most this
    // name.
    std::erase(allowed, text);
    if (on) allowed.push_back(text);
    l.allowedAgents = std::move(allowed);
  });
}

// Steps start from the current value, not from multiples of 1024: 256 goes to 1280, then 2304. At
// the top, 32768 stays when stepped up and goes to 31744 when stepped down.
void AgentSettingsModel::stepLongestReply(int direction) {
  changeLimits(state_,
               [&](auto& l) { l.maxOutputTokens = steppedValue(l.maxOutputTokens, direction, 1024, 256, 32768); });
}

void AgentSettingsModel::stepToolCalls(int direction) {
  changeLimits(state_, [&](auto& l) { l.maxTurns = steppedValue(l.maxTurns, direction, 1, 1, 40); });
}

void AgentSettingsModel::stepMinutes(int direction) {
  changeLimits(state_, [&](auto& l) {
    // Steps in whole minutes and converts back, so odd seconds are lost: 90 seconds counts as 1
    // minute and a step up stores 120. The bounds of 1 and 60 minutes are 60 and 3600 seconds.
    l.maxDurationSeconds = steppedValue(l.maxDurationSeconds / 60, direction, 1, 1, 60) * 60;
  });
}

void AgentSettingsModel::stepConcurrent(int direction) {
  changeLimits(state_, [&](auto& l) { l.maxConcurrentLocal = steppedValue(l.maxConcurrentLocal, direction, 1, 1, 4); });
}

void AgentSettingsModel::setSwapModels(bool on) {
  changeLimits(state_, [&](auto& l) { l.swapModelIfNeeded = on; });
}

// Asks the seam again instead of using the names of the last compute(), so setAnyAgent stores the
// library as it is now.
std::vector<std::string> AgentSettingsModel::agentNames() const {
  std::vector<std::string> names;
  for (const auto& agent : seams_.agents()) names.push_back(agent.name());
  return names;
}

// Tool approvals.

QVariantMap AgentSettingsModel::approvalsView(const std::vector<AgentKit::CustomAgent>& agents) {
  // Not a pure view: it may clear rulesFor_, and it records the names that setRulesFor needs. If
  // the second of two agents is chosen and then leaves the library, the names differ, the scope is
  // cleared and the index below becomes 0.
  std::vector<std::string> names;
  for (const auto& agent : agents) names.push_back(agent.name());
  // A chosen agent that left the list returns the scope to every agent, once
  // the list changes (not when the page first reads it).
  if (approvalNamesRead_ && names != approvalNames_ && !rulesFor_.empty() &&
      std::find(names.begin(), names.end(), rulesFor_) == names.end())
    rulesFor_.clear();
  // Stored in the order of the items below, since setRulesFor turns an index back into a name
  // through this list.
  approvalNames_ = names;
  approvalNamesRead_ = true;

  // Item 0 stands for every agent, so the agent at position i is item i + 1.
  QStringList items{QStringLiteral("Every agent")};
  int index = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    items << qtText(names[i]);
    if (!rulesFor_.empty() && names[i] == rulesFor_) index = static_cast<int>(i) + 1;
  }
  // The chosen agent is not in the list but the scope was kept. With -1 no item is selected; 0
  // would claim that the rows below apply to every agent.
  if (!rulesFor_.empty() && index == 0) index = -1;

  // No name means the rules shared by every agent; setting and removing rules build the scope the
  // same way.
  const auto scope = rulesFor_.empty() ? std::nullopt : std::optional<std::string>(rulesFor_);
  QVariantList rows;
  for (const auto& [key, rule] : agentFlow_.toolRules(scope).byTool)
    rows << QVariantMap{{"key", qtText(key)}, {"kindIndex", indexIn(ruleKinds, rule)}};

  QString fileRules;
  // The agent's own approvals are shown only for a single chosen agent that is in the list;
  // otherwise the text stays empty.
  if (!rulesFor_.empty()) {
    const auto found =
        std::find_if(agents.begin(), agents.end(), [&](const auto& agent) { return agent.name() == rulesFor_; });
    if (found != agents.end()) fileRules = qtText(found->approvals().text());
  }
  QStringList kinds;
  // Titles come in table order, so kindIndex and newRuleIndex select the right one.
  for (const auto kind : ruleKinds) kinds << qtText(AgentKit::title(kind));
  return {
      {"agentItems", items},
      {"agentIndex", index},
      {"rows", rows},
      {"fileRules", fileRules},
      {"kinds", kinds},
      {"newTool", qtText(newTool_)},
      {"newRuleIndex", newRule_},
      {"canAdd", !withoutOuterSpacesAndTabs(newTool_).empty()},
  };
}

void AgentSettingsModel::setRulesFor(int index) {
  // Zero and negative indexes choose every agent. With two names known, 2 picks the second, while
  // 3 is past the end and keeps the current scope.
  if (index <= 0) {
    rulesFor_.clear();
  } else if (static_cast<std::size_t>(index) <= approvalNames_.size()) {
    rulesFor_ = approvalNames_[index - 1];
  }
  refresh();
}

void AgentSettingsModel::setNewTool(const QString& text) {
  newTool_ = text.toStdString();
  refresh();
}

void AgentSettingsModel::setNewRule(int index) {
  // addToolRule indexes the table with this value unchecked, so a bad index must stop here.
  if (!atIndex(ruleKinds, index)) return;
  newRule_ = index;
  refresh();
}

void AgentSettingsModel::addToolRule() {
  auto name = withoutOuterSpacesAndTabs(newTool_);
  const auto& aliases = AgentKit::AgentFile::toolAliases();
  // Lowercased only for the lookup. An alias is replaced by the name it stands for, and a name
  // without an alias is kept as typed, capitals included.
  if (const auto hit = aliases.find(OrvaneCore::TextUnits::lowercased(name)); hit != aliases.end()) name = hit->second;
  // Tested after the lookup, so neither blank input nor an empty alias target can become a rule.
  if (name.empty()) return;
  const auto scope = rulesFor_.empty() ? std::nullopt : std::optional<std::string>(rulesFor_);
  // Rules are read and written under the same scope, so adding one for a single agent does not
  // change the shared set.
  agentFlow_.setToolRules(agentFlow_.toolRules(scope).setting(ruleKinds[newRule_], name), scope);
  newTool_.clear();
  refresh();
}

// The key comes from an existing row, so it is used as it is, without trimming or alias lookup.
void AgentSettingsModel::setToolRule(const QString& key, int index) {
  const auto kind = atIndex(ruleKinds, index);
  if (!kind) return;
  const auto scope = rulesFor_.empty() ? std::nullopt : std::optional<std::string>(rulesFor_);
  agentFlow_.setToolRules(agentFlow_.toolRules(scope).setting(*kind, key.toStdString()), scope);
}

void AgentSettingsModel::removeToolRule(const QString& key) {
  const auto scope = rulesFor_.empty() ? std::nullopt : std::optional<std::string>(rulesFor_);
  // Removal takes the same path as a change, with no kind given in place of a rule.
  agentFlow_.setToolRules(agentFlow_.toolRules(scope).setting(std::nullopt, key.toStdString()), scope);
}

}  // namespace OrvaneViews

#include "moc_AgentSettingsModel.cpp"
