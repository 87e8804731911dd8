/*
 * Builds the whole settings page as one map of rows and flags in compute(), and carries out what
 * the rows' buttons ask for. Switches write to the settings; deletes, exports and two of the
 * folder openers end in refresh(), which has the lists read again. Agent actions look their agent
 * up by name in the list compute() last stored, so they find nothing before it has run. Deleting
 * takes two steps that share pendingDelete_: the request stores an id, the confirmation takes it
 * out and acts on it.
 */
#include <Orvane/Views/agentsettings/SkillsSettingsModel.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QVariantList>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>
#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/chat/SkillConfiguration.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace OrvaneViews {

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentSkill;
using SkillSource = AgentKit::AgentSkill::Source;

struct SkillPlace {
  SkillSource source;
  const char* subtitle;
};

// The places in the page's order; the last three only in power mode.
const SkillPlace skillPlaces[] = {
    {SkillSource::orvaneGlobal, "~/.local/share/orvane/skills"},
    {SkillSource::projectAgents, "<project>/.agents/skills"},
    {SkillSource::bundled, "Skills that come with Orvane; one of yours with the same name wins"},
    {SkillSource::claudeGlobal, "~/.claude/skills (third-party, off by default)"},
    {SkillSource::projectClaude, "<project>/.claude/skills (third-party, off by default)"},
    {SkillSource::codexGlobal, "~/.codex/skills (third-party, off by default)"},
};

// The page lists the skills of every place, also of places switched off.
AgentKit::SkillRegistry listingRegistry(const Orvane::AppState& state) {
  // Starts from the application's own configuration, so everything but the sources and the
  // disabled names stays as it is. The result serves for listing and lookup; confirmDelete()
  // deletes through a registry with the unchanged configuration.
  auto configuration = Orvane::skillConfiguration(state);
  configuration.enabledSources = std::set<SkillSource>(AgentSkill::allSources.begin(), AgentSkill::allSources.end());
  configuration.disabledSkillNames.clear();
  return AgentKit::SkillRegistry(std::move(configuration));
}

void revealCreated(Orvane::AppState& state, const fs::path& folder) {
  std::error_code ignored;
  // The folder is made first so that there is something to show. A failure is ignored and the
  // reveal is still tried.
  fs::create_directories(folder, ignored);
  if (state.folderRevealer) state.folderRevealer->reveal(folder);
}

QString supportingFilesText(std::size_t count) {
  if (count == 0) return {};
  // A count of 1 gives "+1 file", 3 gives "+3 files"; zero has left above with an empty text.
  return QStringLiteral("+%1 file%2").arg(count).arg(count == 1 ? "" : "s");
}

}  // namespace

SkillsSettingsModel::SkillsSettingsModel(Orvane::AppState& state, QObject* parent)
    : SkillsSettingsModel(state, Seams{}, parent) {}

SkillsSettingsModel::SkillsSettingsModel(Orvane::AppState& state, Seams seams, QObject* parent)
    : SettingsPageModel(state, parent), seams_(std::move(seams)) {
  // Called in this body, once seams_ is filled: during the base's constructor a call of compute()
  // would not yet reach this class's override.
  startWatching();
}

SkillsSettingsModel::~SkillsSettingsModel() = default;

QVariantMap SkillsSettingsModel::compute() {
  const auto& s = state_.settings();
  // Read so that a change of any of them draws (and reads) the page again.
  (void)state_.agents.skillRevision();
  (void)state_.activeProject();
  const bool power = s.isPowerMode();
  // The place switches are matched by raw name against the stored list, the skill rows by source
  // against the enabled set.
  const auto& stored = s.skillSourcesEnabled();
  const auto enabled = s.enabledSkillSources();
  const auto& disabledNames = s.skillDisabledNames();

  QVariantList places;
  for (const auto& place : skillPlaces) {
    if (!power && !AgentSkill::isOwn(place.source)) continue;
    // The raw value is both the title shown and the key that setPlaceEnabled() turns back into a
    // source, so rewording it for display would break the switch.
    const std::string title(OrvaneCore::rawValue(place.source));
    places << QVariantMap{{"title", qtText(title)},
                          {"subtitle", QString::fromUtf8(place.subtitle)},
                          {"on", std::find(stored.begin(), stored.end(), title) != stored.end()}};
  }

  QVariantList skills;
  for (const auto& skill : listingRegistry(state_).allSkills()) {
    // A skill is on when its source is on and its name is not disabled. With the source off the
    // row stays listed but faded, and its switch is locked, as the name list alone could not turn
    // the skill on. Names are compared without the source, so skills of the same name in two
    // places switch together.
    const bool sourceOn = enabled.contains(skill.source);
    const bool named = std::find(disabledNames.begin(), disabledNames.end(), skill.name) != disabledNames.end();
    skills << QVariantMap{
        {"id", qtText(skill.id())},
        {"name", qtText(skill.name)},
        {"badge", qtText(OrvaneCore::rawValue(skill.source))},
        {"own", AgentSkill::isOwn(skill.source)},
        {"files", supportingFilesText(skill.supportingFiles.size())},
        {"description", qtText(skill.description)},
        {"switchOn", sourceOn && !named},
        {"switchEnabled", sourceOn},
        {"opacity", sourceOn ? 1.0 : 0.55},
        {"deletable", skill.source == SkillSource::orvaneGlobal},
        {"file", qtText(skill.skillFileURL.string())},
    };
  }

  QVariantList commands;
  for (const auto& command : Orvane::composerCommandLibrary(state_).commands()) {
    // A command "review" with the hint "[file]" reads "/review [file]"; without a hint it is just
    // "/review".
    std::string title = "/" + command.name;
    if (command.argumentHint) title += " " + *command.argumentHint;
    std::string detail =
        command.description + " \u00B7 " + std::string(AgentKit::CustomCommand::rawValue(command.source));
    if (const auto tools = command.toolSummary()) detail += " \u00B7 " + *tools;
    commands << QVariantMap{{"title", qtText(title)},
                            {"detail", qtText(detail)},
                            {"showLabel", qtText("Show the file for " + command.name)},
                            {"file", qtText(command.fileURL.string())}};
  }

  QVariantList agents;
  // Stored in the member in the same pass that builds the rows, so the names on screen and the
  // agents behind the actions come from one read of the library.
  agents_ = Orvane::composerAgentLibrary(state_).agents();
  for (const auto& agent : agents_) {
    const std::string detail = agent.description() + " \u00B7 " + agent.summary() + " \u00B7 " +
                               std::string(AgentKit::CustomCommand::rawValue(agent.source()));
    agents << QVariantMap{{"name", qtText(agent.name())},
                          {"detail", qtText(detail)},
                          {"editable", agent.isEditable() && static_cast<bool>(seams_.editAgent)},
                          {"avatar", qtText(agent.options().avatar.value_or(std::string()))},
                          {"avatarFolder", qtText(agent.fileURL().parent_path().string())},
                          {"file", qtText(agent.fileURL().string())}};
  }

  QString pendingTitle;
  if (pendingDelete_) {
    // The name is what follows the first "::" in the id, so "a::lint" asks about “lint”. An id
    // without the separator gives empty quotes.
    const auto at = pendingDelete_->find("::");
    pendingTitle = QStringLiteral("Delete \u201C%1\u201D?")
                       .arg(qtText(at == std::string::npos ? std::string() : pendingDelete_->substr(at + 2)));
  }
  // The counts in the titles are those of the rows just built, so skills switched off are counted
  // too. The can... flags follow whether the matching seam or the file panel is set.
  return {
      {"places", places},
      {"skills", skills},
      {"skillsTitle", QStringLiteral("Discovered skills (%1)").arg(skills.size())},
      {"commands", commands},
      {"commandsTitle", QStringLiteral("Your slash commands (%1)").arg(commands.size())},
      {"agents", agents},
      {"agentsTitle", QStringLiteral("Your agents (%1)").arg(agents.size())},
      {"canNewAgent", static_cast<bool>(seams_.newAgent)},
      {"canStartSession", static_cast<bool>(seams_.startSession)},
      {"canExport", state_.filePanel != nullptr},
      {"errorMessage", errorMessage_ ? qtText(*errorMessage_) : QString()},
      {"pendingDelete", pendingDelete_.has_value()},
      {"pendingTitle", pendingTitle},
      {"canCreate", static_cast<bool>(seams_.createSkill)},
      {"canInstall", static_cast<bool>(seams_.installSkill)},
  };
}

void SkillsSettingsModel::setPlaceEnabled(const QString& place, bool on) {
  // A text that is no known raw value yields no source and changes nothing.
  if (const auto source = OrvaneCore::fromRawValue<SkillSource>(place.toStdString()))
    state_.settings().setSkillSource(*source, on);
}

void SkillsSettingsModel::setSkillOn(const QString& name, bool on) {
  // The settings record the names switched off, hence the inversion: turning a skill on passes
  // false for disabled.
  state_.settings().setSkillDisabled(name.toStdString(), !on);
}

void SkillsSettingsModel::openSkillsFolder() {
  revealCreated(state_, Orvane::skillConfiguration(state_).orvaneSkillsURL);
}

void SkillsSettingsModel::openCommandsFolder() {
  revealCreated(state_, AgentKit::CustomCommandLibrary::defaultUserURL());
  // Revealing a folder sets no state that would draw the page again, so the lists are read again
  // by this call.
  refresh();
}

void SkillsSettingsModel::revealFile(const QString& path) {
  if (state_.folderRevealer && !path.isEmpty()) state_.folderRevealer->reveal(fs::path(path.toStdString()));
}

void SkillsSettingsModel::createSkill() {
  if (seams_.createSkill) seams_.createSkill();
}

void SkillsSettingsModel::installSkill() {
  if (seams_.installSkill) seams_.installSkill();
}

// The first agent of that name wins. The result is a copy, so it stays valid when a refresh fills
// agents_ anew.
std::optional<AgentKit::CustomAgent> SkillsSettingsModel::agentNamed(const QString& name) const {
  const auto wanted = name.toStdString();
  for (const auto& agent : agents_)
    if (agent.name() == wanted) return agent;
  return std::nullopt;
}

void SkillsSettingsModel::openAgentsFolder() {
  revealCreated(state_, AgentKit::CustomAgentLibrary::defaultUserURL());
  refresh();
}

void SkillsSettingsModel::newAgent() {
  if (seams_.newAgent) seams_.newAgent();
}

void SkillsSettingsModel::editAgent(const QString& name) {
  const auto agent = agentNamed(name);
  // Tests again what the row's "editable" flag said, as only a name comes back from QML and the
  // list may have been read again since.
  if (agent && agent->isEditable() && seams_.editAgent) seams_.editAgent(*agent);
}

void SkillsSettingsModel::startSession(const QString& name) {
  if (const auto agent = agentNamed(name); agent && seams_.startSession) seams_.startSession(*agent);
}

void SkillsSettingsModel::exportAgent(const QString& name) {
  const auto agent = agentNamed(name);
  if (!agent || !state_.filePanel) return;
  Orvane::SavePanelRequest request;
  request.title = "Export Agent";
  request.proposedName = agent->name() + "." + std::string(AgentKit::AgentPackage::fileExtension);
  request.prompt = "Export";
  // The answer may come after this model is gone: alive_ dies with the model, so the weak pointer
  // tells. The callback carries its own copy of the agent, because agents_ may be refilled while
  // the panel is open.
  state_.filePanel->save(request,
                         [this, alive = std::weak_ptr<bool>(alive_), agent = *agent](std::optional<fs::path> location) {
                           // A cancelled panel changes nothing.
                           if (alive.expired() || !location) return;
                           writePackage(agent, *location);
                         });
}

void SkillsSettingsModel::writePackage(const AgentKit::CustomAgent& agent, const fs::path& location) {
  try {
    // Encoding and writing both sit in the try block, so a failure of either becomes the page's
    // error. A success clears an older error.
    sys::writeFileAtomically(location, AgentKit::AgentPackage(agent).encoded());
    errorMessage_.reset();
  } catch (const std::exception& error) {
    errorMessage_ = error.what();
  }
  refresh();
}

void SkillsSettingsModel::requestDelete(const QString& id) {
  // Only notes the id; whether such a skill is still there is looked up on confirmation. A second
  // request replaces the first.
  pendingDelete_ = id.toStdString();
  refresh();
}

void SkillsSettingsModel::cancelDelete() {
  pendingDelete_.reset();
  refresh();
}

void SkillsSettingsModel::confirmDelete() {
  // The pending id is taken out before anything can fail, so the question closes whatever the
  // outcome, and a second confirmation finds nothing to delete.
  const auto pending = std::exchange(pendingDelete_, std::nullopt);
  if (pending) {
    // The id is looked up in a fresh listing of all places, since the files may have changed after
    // the question was asked. An id no longer listed deletes nothing.
    const auto listed = listingRegistry(state_).allSkills();
    const auto found =
        std::find_if(listed.begin(), listed.end(), [&](const AgentSkill& skill) { return skill.id() == *pending; });
    if (found != listed.end()) {
      try {
        AgentKit::SkillRegistry(Orvane::skillConfiguration(state_)).deleteSkill(*found);
        errorMessage_.reset();
        // Reached only when the delete did not throw. compute() reads the revision, so raising it
        // draws this page again, as it does for whatever else watches it.
        state_.agents.skillRevision.set(state_.agents.skillRevision() + 1);
      } catch (const std::exception& error) {
        errorMessage_ = error.what();
      }
    }
  }
  refresh();
}

}  // namespace OrvaneViews

#include "moc_SkillsSettingsModel.cpp"
