// The inspector panel beside a chat or a coding session: which cards show
// and everything each card draws, published as one map (`face`): "cards"
// (the card names in order) and one map per card. Each card is re-read only
// after an observed change of what it read (of the root state, its settings
// or the active session). The
// panel's own view state lives here too: the files filter, the revert
// confirmation with the conflicts found when it was asked for, and the two
// diff sheets with what they loaded. Stored data changes only through the
// root state's and the session's operations.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <ChatKit/memory/MemoryItem.hpp>

#include <Orvane/Views/agent/AgentFaceModel.hpp>
#include <Orvane/Views/inspector/InspectorTexts.hpp>

namespace Orvane {
class AgentFlow;
class ChatFlow;
class LibraryFlow;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class InspectorModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  struct Services {
    // The memories the last assistant reply of the selected chat used; none
    // when no reply has an entry. Given by the memory feature.
    std::function<std::optional<std::vector<ChatKit::MemoryItem>>()> memoriesUsedByLastReply;
    // Opens a file of the project as a tab of the window's workspace.
    std::function<void(const std::string& path)> openFile;
  };

  // The cards read and change the chat and agent flows, load or unload the
  // chat model through the load road and open a model file through the
  // library flow.
  InspectorModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agent, Orvane::LoadRoad& loading,
                 Orvane::LibraryFlow& library, Services services, QObject* parent = nullptr);
  ~InspectorModel() override;

  // Project card.
  Q_INVOKABLE void revealOrLocate();
  Q_INVOKABLE void clearSavedApprovals();
  Q_INVOKABLE void setPermissionMode(int index);
  Q_INVOKABLE void checkpointNow();
  Q_INVOKABLE void askOnTheSide();
  Q_INVOKABLE void openReview();
  Q_INVOKABLE void closeReview();

  // Changes card and the file diff sheet.
  Q_INVOKABLE void showFile(const QString& path);
  Q_INVOKABLE void closeFileDiff();
  // The sheet's "Revert File…": closes it, then asks for the file's revert.
  Q_INVOKABLE void revertShownFile();
  Q_INVOKABLE void askRevert(const QString& path);
  Q_INVOKABLE void askRevertAll();
  // One of the confirmation's revert buttons, by its place.
  Q_INVOKABLE void confirmRevert(int button);
  Q_INVOKABLE void cancelRevert();

  // Project files card. While the card is on screen it asks its session for
  // the file list, when it appears and whenever it is given another session.
  Q_INVOKABLE void filesCardAppeared();
  Q_INVOKABLE void filesCardGone();
  Q_INVOKABLE void setFilter(const QString& filter);
  Q_INVOKABLE void refreshFiles();
  Q_INVOKABLE void openProjectFile(const QString& relativePath);

  // Memory card.
  Q_INVOKABLE void manageMemory();

  // Preset and system prompt cards.
  Q_INVOKABLE void applyPreset(int index);
  Q_INVOKABLE bool canSavePreset(const QString& name) const;
  Q_INVOKABLE void savePreset(const QString& name);
  Q_INVOKABLE void deleteCurrentPreset();
  Q_INVOKABLE void setCurrentPresetDefault(bool on);
  // The field's text when it is submitted or loses focus; stored only when
  // it differs from the stored prompt.
  Q_INVOKABLE void commitSystemPrompt(const QString& draft);

  // This chat's settings card.
  Q_INVOKABLE void setOwnTemperature(bool on);
  Q_INVOKABLE void setTemperature(double value);
  Q_INVOKABLE void setOwnTopP(bool on);
  Q_INVOKABLE void setTopP(double value);
  Q_INVOKABLE void setLongestReply(int index);
  Q_INVOKABLE void useAppSettings();

  // Model card.
  Q_INVOKABLE void chooseModelFile();
  Q_INVOKABLE void loadInspected();
  Q_INVOKABLE void unloadModel();

 private:
  std::vector<Part> parts() const override;
  std::vector<Inspector::CardKind> shownCards() const;
  bool shows(Inspector::CardKind card) const;
  QVariantMap projectCard() const;
  QVariantMap changesCard() const;
  QVariantMap filesCard() const;
  QVariantMap memoryCard(const std::vector<ChatKit::MemoryItem>& items) const;
  QVariantMap modelCard() const;
  QVariantMap presetCard() const;
  QVariantMap chatSettingsCard() const;
  QVariantMap liveCard() const;
  QVariantMap hardwareCard() const;
  QVariantMap sheets() const;
  void loadFilesFor(const Orvane::AgentController* agent) const;

  Orvane::ChatFlow& chat_;
  Orvane::LoadRoad& loading_;
  Orvane::LibraryFlow& library_;
  Services services_;
  // The cards the layout part last chose.
  mutable std::vector<Inspector::CardKind> cards_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QString filter_;
  // Whether the files card is on screen, and the session it last asked to
  // list its files.
  bool filesCardShown_ = false;
  mutable const Orvane::AgentController* filesLoadedFor_ = nullptr;
  std::optional<std::vector<std::string>> confirming_;
  std::vector<AgentKit::RewindConflict> conflicts_;
  std::optional<AgentKit::ChangedFile> showing_;
  std::optional<std::string> fileDiffText_;  // none while loading
  bool reviewing_ = false;
  std::string reviewText_;
};

}  // namespace OrvaneViews
