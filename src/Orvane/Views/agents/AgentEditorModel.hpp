// The agent editor: one agent persona as a draft that every control writes
// into, compared with the values it started from; its header (avatar, title,
// where it is saved, the context cost re-estimated 0.3 s after each change),
// the form's sections, the starter prompts, the earlier versions with
// Compare and Restore, and Create or Save through the root state's save.
// Nothing is written until the user saves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <AgentKit/agents/AgentHistory.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/agent/AgentEditing.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

// "Dec 19, 2026, 2:21:05 PM": the locale's abbreviated date and standard time.
QString agentVersionDateText(AgentKit::AgentHistory::Date at);

class AgentEditorModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // Header.
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString avatarFolder READ avatarFolder CONSTANT)
  Q_PROPERTY(QByteArray avatarImage READ avatarImage CONSTANT)
  Q_PROPERTY(bool showsCost READ showsCost NOTIFY changed)
  Q_PROPERTY(QString costTitle READ costTitle NOTIFY changed)
  Q_PROPERTY(QString costTooltip READ costTooltip NOTIFY changed)
  Q_PROPERTY(QString costAccessible READ costAccessible NOTIFY changed)
  Q_PROPERTY(QColor costTint READ costTint NOTIFY changed)
  // Agent.
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(bool nameEnabled READ nameEnabled CONSTANT)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
  Q_PROPERTY(QString instructions READ instructions NOTIFY changed)
  // Abilities: [{key, title, on}] in the form's order, and the caption.
  Q_PROPERTY(QVariantList abilities READ abilities NOTIFY changed)
  Q_PROPERTY(QString abilitiesCaption READ abilitiesCaption NOTIFY changed)
  // Model: the choices after the first ("" for the loaded model).
  Q_PROPERTY(QStringList modelChoices READ modelChoices NOTIFY changed)
  Q_PROPERTY(QString model READ model NOTIFY changed)
  Q_PROPERTY(bool lockModel READ lockModel NOTIFY changed)
  Q_PROPERTY(bool lockEnabled READ lockEnabled NOTIFY changed)
  Q_PROPERTY(QString helperModel READ helperModel NOTIFY changed)
  // Memory: 0 shared, 1 none, 2 its own.
  Q_PROPERTY(QStringList memoryChoices READ memoryChoices CONSTANT)
  Q_PROPERTY(int memoryMode READ memoryMode NOTIFY changed)
  Q_PROPERTY(bool showsMemoryNotice READ showsMemoryNotice NOTIFY changed)
  // Folder.
  Q_PROPERTY(QString folderText READ folderText NOTIFY changed)
  Q_PROPERTY(bool folderSet READ folderSet NOTIFY changed)
  Q_PROPERTY(bool chooseEnabled READ chooseEnabled CONSTANT)
  Q_PROPERTY(bool folderReadOnly READ folderReadOnly NOTIFY changed)
  // Starter prompts.
  Q_PROPERTY(QStringList starters READ starters NOTIFY changed)
  Q_PROPERTY(bool showsAddRow READ showsAddRow NOTIFY changed)
  Q_PROPERTY(QString newStarter READ newStarter NOTIFY changed)
  Q_PROPERTY(bool addEnabled READ addEnabled NOTIFY changed)
  // Earlier versions: the header and the first ten rows' dates.
  Q_PROPERTY(bool showsVersions READ showsVersions NOTIFY changed)
  Q_PROPERTY(QString versionsHeader READ versionsHeader NOTIFY changed)
  Q_PROPERTY(QStringList versionDates READ versionDates NOTIFY changed)
  // The compare sheet, while a version is compared.
  Q_PROPERTY(bool comparing READ comparing NOTIFY changed)
  Q_PROPERTY(QString compareTitle READ compareTitle NOTIFY changed)
  Q_PROPERTY(QVariantList compareRows READ compareRows NOTIFY changed)
  Q_PROPERTY(QString compareMore READ compareMore NOTIFY changed)
  // Bottom bar.
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool showsOpenInEditor READ showsOpenInEditor CONSTANT)
  Q_PROPERTY(QString saveTitle READ saveTitle CONSTANT)
  Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)

 public:
  using Estimate = std::function<conc::Task<Orvane::AgentContextCost>(AgentKit::AgentPersona)>;
  using OpenFile = std::function<void(const std::filesystem::path&)>;

  static constexpr int estimateDelayMilliseconds = 300;
  static constexpr std::size_t shownVersions = 10;
  static constexpr std::int64_t compareRowCap = 600;

  // The editor on the request, saving through the agent flow new agents
  // into `defaultFolder`. The estimate is the agent flow's context cost
  // unless one is given; files open in the desktop's default application
  // unless an opener is given.
  AgentEditorModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, Orvane::EditedAgent edited,
                   std::filesystem::path defaultFolder, Estimate estimate = {}, OpenFile openFile = {},
                   QObject* parent = nullptr);
  // The same with the application's agents folder.
  AgentEditorModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, Orvane::EditedAgent edited,
                   QObject* parent = nullptr);
  ~AgentEditorModel() override;

  const AgentKit::AgentDraft& draft() const { return draft_; }
  const AgentKit::AgentDraft& saved() const { return saved_; }
  const std::optional<Orvane::AgentContextCost>& budget() const { return budget_; }
  const std::vector<AgentKit::AgentHistory::Version>& versions() const { return versions_; }

  QString title() const;
  QString subtitle() const;
  QString avatarFolder() const;
  QByteArray avatarImage() const;
  bool showsCost() const { return budget_.has_value(); }
  QString costTitle() const;
  QString costTooltip() const;
  QString costAccessible() const;
  QColor costTint() const;
  QString name() const;
  bool nameEnabled() const;
  QString description() const;
  QString avatar() const;
  QString instructions() const;
  QVariantList abilities() const;
  QString abilitiesCaption() const;
  QStringList modelChoices() const { return modelChoices_; }
  QString model() const;
  bool lockModel() const { return draft_.options.lockModel; }
  bool lockEnabled() const { return draft_.model.has_value(); }
  QString helperModel() const;
  QStringList memoryChoices() const;
  int memoryMode() const { return static_cast<int>(draft_.options.memory); }
  bool showsMemoryNotice() const { return !memoryActive_; }
  QString folderText() const;
  bool folderSet() const { return draft_.options.folder.has_value(); }
  bool chooseEnabled() const;
  bool folderReadOnly() const { return draft_.options.folderReadOnly; }
  QStringList starters() const;
  bool showsAddRow() const;
  QString newStarter() const { return newStarter_; }
  bool addEnabled() const;
  bool showsVersions() const { return agent_ && !versions_.empty(); }
  QString versionsHeader() const;
  QStringList versionDates() const;
  bool comparing() const { return comparing_.has_value(); }
  QString compareTitle() const;
  QVariantList compareRows() const { return compareRows_; }
  QString compareMore() const { return compareMore_; }
  QString errorMessage() const { return errorMessage_; }
  bool showsOpenInEditor() const { return agent_.has_value(); }
  QString saveTitle() const;
  bool saveEnabled() const;

  Q_INVOKABLE void setName(const QString& text);
  Q_INVOKABLE void setDescription(const QString& text);
  Q_INVOKABLE void setAvatar(const QString& text);
  Q_INVOKABLE void setInstructions(const QString& text);
  Q_INVOKABLE void setAbility(const QString& key, bool on);
  Q_INVOKABLE void setModel(const QString& text);
  Q_INVOKABLE void setLockModel(bool on);
  Q_INVOKABLE void setHelperModel(const QString& text);
  Q_INVOKABLE void setMemoryMode(int index);
  // "Choose…": the folder panel; a cancel changes nothing.
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void clearFolder();
  Q_INVOKABLE void setFolderReadOnly(bool on);
  Q_INVOKABLE void setNewStarter(const QString& text);
  Q_INVOKABLE void addStarter();
  Q_INVOKABLE void removeStarter(int position);
  Q_INVOKABLE void compare(int row);
  Q_INVOKABLE void closeCompare();
  Q_INVOKABLE void restore(int row);
  Q_INVOKABLE void openInEditor();
  // Create or Save: closes on success, else shows the refusal.
  Q_INVOKABLE void save();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();
  // The editor is done (saved or cancelled); its opener closes the sheet.
  void closed();

 private:
  void refresh();
  void draftChanged();
  void scheduleEstimate();

  Orvane::AppState& state_;
  Orvane::AgentFlow& agentFlow_;
  std::optional<AgentKit::CustomAgent> agent_;
  AgentKit::AgentDraft draft_;
  AgentKit::AgentDraft saved_;
  std::string base_;
  std::optional<AgentKit::AgentPackage> package_;
  std::filesystem::path defaultFolder_;
  Estimate estimate_;
  OpenFile openFile_;

  QString errorMessage_;
  std::optional<Orvane::AgentContextCost> budget_;
  std::vector<AgentKit::AgentHistory::Version> versions_;
  std::optional<AgentKit::AgentHistory::Version> comparing_;
  QVariantList compareRows_;
  QString compareMore_;
  QString newStarter_;
  QStringList modelChoices_;
  bool memoryActive_ = true;

  // Counts draft changes: only the estimate of the current draft is kept.
  std::uint64_t draftRevision_ = 0;
  std::optional<conc::TaskHandle<void>> estimating_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<StateBridge> stateBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

}  // namespace OrvaneViews
