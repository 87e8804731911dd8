// The create-skill sheet: a SKILL.md written from a template or drafted by
// the loaded chat model from the conversation on screen, edited freely and
// saved into the application's own skills folder. Each sheet starts fresh; a
// sheet opened with a model and a conversation starts drafting at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <conc/Task.hpp>

namespace Orvane {
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class CreateSkillSheetModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(bool drafting READ drafting NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // The draft button shows: a chat model is loaded and the conversation has
  // stored messages.
  Q_PROPERTY(bool canDraft READ canDraft NOTIFY changed)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

 public:
  // The SKILL.md drafted from the conversation; throws what the draft throws.
  using Draft = std::function<conc::Task<std::string>()>;

  // The chat flow's draft unless one is given.
  CreateSkillSheetModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent = nullptr);
  CreateSkillSheetModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Draft draft, QObject* parent = nullptr);
  ~CreateSkillSheetModel() override;

  QString name() const { return name_; }
  QString content() const { return content_; }
  bool drafting() const { return drafting_; }
  QString errorMessage() const { return errorMessage_; }
  bool canDraft() const { return canDraft_; }
  bool canSave() const;

  Q_INVOKABLE void setName(const QString& text);
  Q_INVOKABLE void setContent(const QString& text);
  // "Draft from Session"; nothing while a draft runs.
  Q_INVOKABLE void startDraft();
  // "Save Skill": closes the sheet when the skill is written.
  Q_INVOKABLE void save();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();
  void closed();

 private:
  void refresh();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  Draft draft_;
  QString name_;
  QString content_;
  QString errorMessage_;
  bool drafting_ = false;
  bool canDraft_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
