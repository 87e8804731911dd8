// The new-agent sheet: four ways to start an agent (a paragraph the loaded
// model drafts, a template, a blank agent, a shared agent file), each handed
// to the opener as the request that opens the agent editor. Nothing is
// written here. Every pick cancels a draft that is still running, so a late
// draft never opens a second editor over the user's choice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <AgentKit/agents/AgentPackage.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/agent/AgentEditing.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class LibraryFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class NewAgentSheetModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(bool drafting READ drafting NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // The status line: "error", "drafting", "noModel" or "" for none, and its text.
  Q_PROPERTY(QString statusKind READ statusKind NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
  Q_PROPERTY(bool canDraft READ canDraft NOTIFY changed)
  // [{name, description, avatar, accessible}] in the templates' order.
  Q_PROPERTY(QVariantList templates READ templates CONSTANT)

 public:
  using Choose = std::function<void(Orvane::EditedAgent)>;
  using Draft = std::function<conc::Task<AgentKit::AgentDraft>(std::string)>;

  // The agent flow names and drafts agents; the library flow names the chat
  // model. This one offers the shipped templates and the agent flow's draft.
  NewAgentSheetModel(Orvane::AppState& state, Orvane::AgentFlow& agent, Orvane::LibraryFlow& library, Choose choose,
                     QObject* parent = nullptr);
  NewAgentSheetModel(Orvane::AppState& state, Orvane::AgentFlow& agent, Orvane::LibraryFlow& library, Choose choose,
                     std::vector<AgentKit::AgentTemplate> templates, Draft draft = {}, QObject* parent = nullptr);
  ~NewAgentSheetModel() override;

  QString description() const { return description_; }
  bool drafting() const { return drafting_.has_value(); }
  QString errorMessage() const { return errorMessage_; }
  QString statusKind() const;
  QString statusText() const;
  QString explanation() const;
  bool canDraft() const;
  QVariantList templates() const;

  Q_INVOKABLE void setDescription(const QString& text);
  // "Draft Agent".
  Q_INVOKABLE void startDraft();
  // "Stop": usable again at once; whatever the draft returns later is dropped.
  Q_INVOKABLE void stopDraft();
  Q_INVOKABLE void chooseTemplate(int index);
  // "Blank Agent".
  Q_INVOKABLE void chooseBlank();
  // "Open Agent File…": the open panel; a cancel leaves the sheet as it was.
  Q_INVOKABLE void openAgentFile();
  // The same with a file already chosen.
  void openAgentFile(const std::filesystem::path& file);
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();
  // The sheet is done; `choose` was called before, unless it was cancelled.
  void closed();

 private:
  void refresh();
  void hand(Orvane::EditedAgent edited);
  void cancelDraft();

  Orvane::AppState& state_;
  Orvane::AgentFlow& agentFlow_;
  Orvane::LibraryFlow& library_;
  Choose choose_;
  std::vector<AgentKit::AgentTemplate> templates_;
  Draft draft_;
  QString description_;
  QString errorMessage_;
  bool hasModel_ = false;
  std::optional<std::string> modelName_;
  std::optional<conc::TaskHandle<void>> drafting_;
  // Counts drafts started: only the current one may hand its result on.
  std::uint64_t draftSerial_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
