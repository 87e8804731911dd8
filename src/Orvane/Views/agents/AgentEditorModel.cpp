/*
 * Holds one agent's settings as a draft and backs the editor form over it. The setters of draft
 * fields end in draftChanged(), which refreshes the derived state, emits changed() and starts a
 * delayed cost estimate; the getters work out their text from the draft when asked. Changes of the
 * app state and the settings come in through two bridges that call refresh(). Whether agent_ is
 * set decides between editing an existing agent and creating one, and with it the titles, the
 * versions and the rule for saving. save() hands the draft to the agent flow and emits closed()
 * unless that throws.
 */
#include <Orvane/Views/agents/AgentEditorModel.hpp>

#include <chrono>
#include <exception>
#include <system_error>

#include <QDesktopServices>
#include <QLocale>
#include <QUrl>
#include <QVariantMap>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/diff/UnifiedDiff.hpp>
#include <OrvaneCore/text/TextEdits.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Sleep.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/agent/ShownDiffList.hpp>
#include <Orvane/Views/agents/AgentEditorRules.hpp>

namespace OrvaneViews {

namespace fs = std::filesystem;
namespace Rules = AgentEditorRules;
using AgentKit::AgentDraft;
using AgentKit::AgentMemoryMode;
using CommandSource = AgentKit::CustomCommand::Source;

namespace {

// showsAddRow() hides the input row once there are 8 starters, and addStarter() refuses a ninth.
constexpr std::size_t addRowStarterLimit = 8;

// Groups digits by Qt's default locale: 12345 is "12,345" in US English. It is a plain function
// because costChip() takes a function pointer.
std::string editorGroupedCount(std::int64_t count) {
  return QLocale().toString(static_cast<qlonglong>(count)).toStdString();
}

// A text file as the compare sheet shows it: "" when it cannot be read.
std::string editorFileText(const std::optional<fs::path>& file) {
  if (!file) return {};
  return AgentKit::DefinitionText::readTextFile(*file, Orvane::maxAgentFileBytes * 4).value_or("");
}

// Waits out the pause, then counts the persona's cost; hands it on only
// when the task was not cancelled meanwhile and the editor is still there.
conc::Task<void> runEditorEstimate(std::shared_ptr<Orvane::AppState> state, std::weak_ptr<bool> alive,
                                   AgentKit::AgentPersona persona, AgentEditorModel::Estimate estimate,
                                   std::function<void(Orvane::AgentContextCost)> done) {
  // The parameters are taken by value because the coroutine outlives the statement that starts it:
  // its frame keeps the copies, and the shared state keeps the clock alive. A cancelled sleep
  // throws; the exception is swallowed here and the check below ends the task.
  try {
    co_await conc::sleepFor(std::chrono::milliseconds(AgentEditorModel::estimateDelayMilliseconds), state->clock());
  } catch (const conc::CancellationError&) {}
  // The token expires when the editor is destroyed. It is tested before `estimate`, whose default
  // captures the editor, and again after it, since the editor may go away during that wait.
  if (co_await conc::isCancelled() || alive.expired()) co_return;
  auto cost = co_await estimate(std::move(persona));
  if (alive.expired()) co_return;
  done(std::move(cost));
}

}  // namespace

QString agentVersionDateText(AgentKit::AgentHistory::Date at) {
  // ICU calls do nothing when handed a status that already is a failure, so it has to start at
  // zero.
  UErrorCode status = U_ZERO_ERROR;
  // QLocale's name has the form "de_DE", which icu::Locale accepts, so the date follows the same
  // locale as the rest of the Qt texts.
  const icu::Locale locale(QLocale().name().toStdString().c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, locale));
  if (!format) return {};
  // UDate is a count of milliseconds held in a double, so the time is cut to whole milliseconds
  // first. A formatter that cannot be made, or a failed status, gives empty text.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  icu::UnicodeString text;
  format->format(static_cast<UDate>(ms), text, status);
  if (U_FAILURE(status)) return {};
  std::string out;
  text.toUTF8String(out);
  return qtText(out);
}

AgentEditorModel::AgentEditorModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, Orvane::EditedAgent edited,
                                   QObject* parent)
    : AgentEditorModel(state, agentFlow, std::move(edited), AgentKit::CustomAgentLibrary::defaultUserURL(), {}, {},
                       parent) {}

AgentEditorModel::AgentEditorModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, Orvane::EditedAgent edited,
                                   fs::path defaultFolder, Estimate estimate, OpenFile openFile, QObject* parent)
    : QObject(parent),
      state_(state),
      agentFlow_(agentFlow),
      defaultFolder_(std::move(defaultFolder)),
      estimate_(std::move(estimate)),
      openFile_(std::move(openFile)) {
  // For an existing agent the draft starts equal to saved_, so Save stays off until something
  // differs. A drafted one leaves agent_ empty, and saveEnabled() then skips that comparison;
  // base_ is only carried along to save().
  if (const auto* agent = edited.agent()) {
    agent_ = *agent;
    saved_ = agent->draft();
    draft_ = saved_;
  } else if (const auto* drafted = edited.draft()) {
    draft_ = drafted->draft;
    base_ = drafted->base;
    package_ = drafted->package;
  }
  if (!estimate_)
    estimate_ = [this](AgentKit::AgentPersona persona) { return agentFlow_.promptBudget(std::move(persona)); };
  if (!openFile_)
    openFile_ = [](const fs::path& file) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    };
  // Read once and not reloaded while the editor is open, so the row numbers that QML hands to
  // compare() and restore() keep their meaning.
  if (agent_) versions_ = AgentKit::AgentHistory::versions(agent_->fileURL());
  // The bridges come after the draft is filled, because their callback reads draft_ to work out
  // the model choices.
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { refresh(); });
  stateBridge_->refresh();
  settingsBridge_->refresh();
  scheduleEstimate();
}

AgentEditorModel::~AgentEditorModel() {
  // Cancelling ends an estimate that is still in its pause. One that is already counting finds the
  // alive token expired afterwards and drops its result.
  if (estimating_) estimating_->cancel();
}

// Runs for outside changes as well as for edits, since the model choices depend on the library,
// the mode and the draft together. It leaves the estimate alone, so a change of settings does not
// start a new count.
void AgentEditorModel::refresh() {
  // Read here so that the bridges follow the library, the mode and memory.
  const auto& library = state_.models.libraryModels();
  const bool power = state_.settings().isPowerMode();
  memoryActive_ = state_.settings().memoryActive();
  modelChoices_.clear();
  for (const auto& choice : Rules::modelChoices(library, power, draft_)) modelChoices_.push_back(qtText(choice));
  Q_EMIT changed();
}

// Every change of draft_ after construction has to end here; otherwise the view is not told and
// the cost shown stays that of the earlier draft.
void AgentEditorModel::draftChanged() {
  refresh();
  scheduleEstimate();
}

// Restarts the pause on each edit: three letters typed within 300 ms cancel the first two tasks,
// and only the third text is counted. The revision covers a task that is already past its cancel
// check: if it was started as 4 and the draft is now at 5, its cost is not stored.
void AgentEditorModel::scheduleEstimate() {
  if (estimating_) estimating_->cancel();
  const auto revision = ++draftRevision_;
  estimating_ =
      conc::spawn(state_.mainExecutor(), runEditorEstimate(state_.shared_from_this(), alive_, draft_.persona(),
                                                           estimate_, [this, revision](Orvane::AgentContextCost cost) {
                                                             // An estimate of an earlier draft that ends late is dropped.
                                                             if (revision != draftRevision_) return;
                                                             // Until this point budget_ keeps the earlier cost,
                                                             // so the chip stays visible during a new count. It
                                                             // is hidden only before the first result.
                                                             budget_ = std::move(cost);
                                                             Q_EMIT changed();
                                                           }));
}

// ---- Header

QString AgentEditorModel::title() const { return agent_ ? qtText(draft_.name) : QStringLiteral("New Agent"); }

QString AgentEditorModel::subtitle() const {
  if (!agent_) return QStringLiteral("Saved to Orvane's agents folder");
  return qtText(Rules::sourceLabel(agent_->source()) + " · " + agent_->fileURL().filename().string());
}

// agent_ is set in the constructor alone, which is what lets the properties that rest on it, such
// as this one, be CONSTANT.
QString AgentEditorModel::avatarFolder() const {
  return agent_ ? qtText(agent_->fileURL().parent_path().string()) : QString();
}

QByteArray AgentEditorModel::avatarImage() const {
  if (!package_ || !package_->avatarImage) return {};
  const auto& data = package_->avatarImage->data;
  // This constructor makes a deep copy, so the returned bytes do not depend on package_ staying
  // alive.
  return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// Each of the cost getters builds the chip anew and takes one part of it, so they agree as long as
// budget_ is the same. Without an estimate the texts are empty.
QString AgentEditorModel::costTitle() const {
  return budget_ ? qtText(Rules::costChip(*budget_, editorGroupedCount).title) : QString();
}
QString AgentEditorModel::costTooltip() const {
  return budget_ ? qtText(Rules::costChip(*budget_, editorGroupedCount).tooltip) : QString();
}
QString AgentEditorModel::costAccessible() const {
  return budget_ ? qtText(Rules::costChip(*budget_, editorGroupedCount).accessible) : QString();
}

QColor AgentEditorModel::costTint() const {
  // A default QColor is invalid rather than black, so the view can tell that there is no tint.
  if (!budget_) return {};
  switch (Rules::costChip(*budget_, editorGroupedCount).level) {
    case AgentKit::PromptBudget::Level::low: return QColor(51, 231, 140);
    case AgentKit::PromptBudget::Level::medium: return QColor(255, 211, 46);
    case AgentKit::PromptBudget::Level::high: return QColor(255, 124, 124);
  }
  return {};
}

// ---- Form

QString AgentEditorModel::name() const { return qtText(draft_.name); }
// Only an agent from the project source has its name locked.
bool AgentEditorModel::nameEnabled() const { return !agent_ || agent_->source() != CommandSource::project; }
QString AgentEditorModel::description() const { return qtText(draft_.description); }
QString AgentEditorModel::avatar() const { return qtText(draft_.options.avatar.value_or("")); }
QString AgentEditorModel::instructions() const { return qtText(draft_.instructions); }

// The key is the raw value that setAbility() turns back into the ability.
QVariantList AgentEditorModel::abilities() const {
  QVariantList out;
  for (const auto ability : Rules::shownAbilities())
    out.push_back(QVariantMap{{"key", qtText(AgentKit::AgentAbilities::rawValue(ability))},
                              {"title", qtText(AgentKit::AgentAbilities::title(ability))},
                              {"on", Rules::abilityIsOn(draft_, ability)}});
  return out;
}

QString AgentEditorModel::abilitiesCaption() const { return qtText(Rules::abilitiesCaption(draft_)); }
// No model reads as "", and setModel("") clears it again, so the field can be bound both ways. The
// helper model and the avatar work alike.
QString AgentEditorModel::model() const { return qtText(draft_.model.value_or("")); }
QString AgentEditorModel::helperModel() const { return qtText(draft_.options.helperModel.value_or("")); }

QStringList AgentEditorModel::memoryChoices() const {
  QStringList out;
  // The order has to match the numeric values of AgentMemoryMode: memoryMode() casts the mode to
  // the view's index, and setMemoryMode() casts the index back.
  for (const auto mode : {AgentMemoryMode::on, AgentMemoryMode::off, AgentMemoryMode::scope})
    out.push_back(qtText(AgentKit::AgentMemoryModes::title(mode)));
  return out;
}

QString AgentEditorModel::folderText() const {
  return draft_.options.folder ? qtText(*draft_.options.folder) : QStringLiteral("The session's folder");
}

// Stricter than nameEnabled(): a projectClaude agent keeps an editable name but cannot choose a
// folder.
bool AgentEditorModel::chooseEnabled() const {
  return !agent_ || (agent_->source() != CommandSource::project && agent_->source() != CommandSource::projectClaude);
}

QStringList AgentEditorModel::starters() const {
  QStringList out;
  for (const auto& s : draft_.options.starters) out.push_back(qtText(s));
  return out;
}

bool AgentEditorModel::showsAddRow() const { return draft_.options.starters.size() < addRowStarterLimit; }

bool AgentEditorModel::addEnabled() const {
  return !OrvaneCore::TextUnits::trimmedHorizontally(newStarter_.toStdString()).empty();
}

QString AgentEditorModel::versionsHeader() const { return qtText(Rules::versionsHeader(versions_.size())); }

// Row i is versions_[i], which compare() and restore() rely on. The header counts all versions, so
// 14 of them give "(14)" above ten dates.
QStringList AgentEditorModel::versionDates() const {
  QStringList out;
  for (std::size_t i = 0; i < versions_.size() && i < shownVersions; ++i)
    out.push_back(agentVersionDateText(versions_[i].date));
  return out;
}

QString AgentEditorModel::compareTitle() const {
  return comparing_ ? QStringLiteral("Changes since ") + agentVersionDateText(comparing_->date) : QString();
}

QString AgentEditorModel::saveTitle() const { return agent_ ? QStringLiteral("Save") : QStringLiteral("Create"); }

// Instructions made of blanks alone keep Save off. For an existing agent the draft must also
// differ from saved_, so typing a change and taking it back turns Save off again.
bool AgentEditorModel::saveEnabled() const {
  if (draft_.name.empty() || OrvaneCore::TextUnits::trimmed(draft_.instructions).empty()) return false;
  return !agent_ || draft_ != saved_;
}

// ---- Edits

void AgentEditorModel::setName(const QString& text) {
  draft_.name = text.toStdString();
  draftChanged();
}
void AgentEditorModel::setDescription(const QString& text) {
  draft_.description = text.toStdString();
  draftChanged();
}
void AgentEditorModel::setAvatar(const QString& text) {
  // As typed, untrimmed; an empty field is no avatar.
  if (text.isEmpty())
    draft_.options.avatar.reset();
  else
    draft_.options.avatar = text.toStdString();
  draftChanged();
}
void AgentEditorModel::setInstructions(const QString& text) {
  draft_.instructions = text.toStdString();
  draftChanged();
}

// An unknown key changes nothing. The change goes through the rules because switching memory also
// moves the memory mode.
void AgentEditorModel::setAbility(const QString& key, bool on) {
  const auto ability = AgentKit::AgentAbilities::fromRawValue(key.toStdString());
  if (!ability) return;
  Rules::setAbility(draft_, *ability, on);
  draftChanged();
}

void AgentEditorModel::setModel(const QString& text) {
  if (text.isEmpty())
    draft_.model.reset();
  else
    draft_.model = text.toStdString();
  draftChanged();
}
void AgentEditorModel::setLockModel(bool on) {
  draft_.options.lockModel = on;
  draftChanged();
}
void AgentEditorModel::setHelperModel(const QString& text) {
  if (text.isEmpty())
    draft_.options.helperModel.reset();
  else
    draft_.options.helperModel = text.toStdString();
  draftChanged();
}
void AgentEditorModel::setMemoryMode(int index) {
  // Checked before the cast: -1, which a combo box reports for no selection, would give a value
  // outside the enum.
  if (index < 0 || index > 2) return;
  draft_.options.memory = static_cast<AgentMemoryMode>(index);
  draftChanged();
}

void AgentEditorModel::chooseFolder() {
  if (!state_.filePanel) return;
  Orvane::OpenPanelRequest request;
  request.title = "Choose the Agent's Folder";
  request.prompt = "Choose";
  request.canChooseFiles = false;
  request.canChooseFolders = true;
  // The answer may come after the editor is gone, so the callback holds only a weak token and
  // tests it before touching any member. Just the first chosen path is used.
  state_.filePanel->open(request, [this, alive = std::weak_ptr<bool>(alive_)](std::vector<fs::path> chosen) {
    if (alive.expired() || chosen.empty()) return;
    draft_.options.folder = Rules::folderSetting(chosen.front(), state_.homeFolder);
    draftChanged();
  });
}
void AgentEditorModel::clearFolder() {
  draft_.options.folder.reset();
  draftChanged();
}
void AgentEditorModel::setFolderReadOnly(bool on) {
  draft_.options.folderReadOnly = on;
  draftChanged();
}

// The text being typed is not part of the draft, so it causes no new estimate. Returning on equal
// text stops a field that writes back what it was given from notifying again.
void AgentEditorModel::setNewStarter(const QString& text) {
  if (text == newStarter_) return;
  newStarter_ = text;
  Q_EMIT changed();
}

void AgentEditorModel::addStarter() {
  const auto starter = OrvaneCore::TextUnits::trimmedText(newStarter_.toStdString());
  if (starter.empty() || draft_.options.starters.size() > addRowStarterLimit - 1) return;
  draft_.options.starters.emplace_back(starter);
  // Cleared before draftChanged(), so its changed() covers both the longer list and the emptied
  // field.
  newStarter_.clear();
  draftChanged();
}

void AgentEditorModel::removeStarter(int position) {
  if (position < 0 || static_cast<std::size_t>(position) >= draft_.options.starters.size()) return;
  draft_.options.starters.erase(draft_.options.starters.begin() + position);
  draftChanged();
}

// ---- Versions

void AgentEditorModel::compare(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= versions_.size()) return;
  // Kept as a copy, from which compareTitle() takes the date until the sheet is closed.
  comparing_ = versions_[static_cast<std::size_t>(row)];
  const std::string label = agent_ ? agent_->fileURL().filename().string() : "agent.md";
  const std::string old = editorFileText(comparing_->url);
  // The newer side is the file on disk, not the draft, so unsaved edits do not show in the
  // comparison.
  const std::string now = editorFileText(agent_ ? std::optional(agent_->fileURL()) : std::nullopt);
  const auto shown = shownDiff(AgentKit::UnifiedDiff(label, old, now, 3), compareRowCap);
  compareRows_ = diffRowList(shown);
  compareMore_ = diffMoreText(shown);
  Q_EMIT changed();
}

void AgentEditorModel::closeCompare() {
  if (!comparing_) return;
  comparing_.reset();
  compareRows_.clear();
  compareMore_.clear();
  Q_EMIT changed();
}

// Replaces the draft only; the agent's file stays as it is until save(). A version that cannot be
// read leaves the draft untouched.
void AgentEditorModel::restore(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= versions_.size()) return;
  const auto text = AgentKit::DefinitionText::readTextFile(versions_[static_cast<std::size_t>(row)].url,
                                                           Orvane::maxAgentFileBytes * 4);
  if (!text) return;
  // Every field but the name comes from the version.
  draft_ = AgentDraft(draft_.name, AgentKit::AgentFile(*text));
  draftChanged();
}

// ---- Bottom bar

void AgentEditorModel::openInEditor() {
  // Opens the file on disk, which lacks the draft's unsaved edits. A new agent has no file, so
  // nothing happens.
  if (agent_) openFile_(agent_->fileURL());
}

void AgentEditorModel::save() {
  try {
    // Null pointers tell the agent flow that there is no existing agent or no package. Each
    // failure below returns before closed(), so the editor stays open with the draft intact. The
    // system_error handler must precede the std::exception one, its base class, or its wording
    // would never be used.
    agentFlow_.saveAgent(draft_, agent_ ? &*agent_ : nullptr, base_, package_ ? &*package_ : nullptr, defaultFolder_);
  } catch (const Orvane::AgentEditorError& e) {
    errorMessage_ = qtText(e.what());
    Q_EMIT changed();
    return;
  } catch (const std::system_error& e) {
    errorMessage_ = qtText("The agent couldn't be saved: " + e.code().message() + ".");
    Q_EMIT changed();
    return;
  } catch (const std::exception& e) {
    errorMessage_ = qtText(e.what());
    Q_EMIT changed();
    return;
  }
  Q_EMIT closed();
}

void AgentEditorModel::cancel() { Q_EMIT closed(); }

}  // namespace OrvaneViews

#include "moc_AgentEditorModel.cpp"
