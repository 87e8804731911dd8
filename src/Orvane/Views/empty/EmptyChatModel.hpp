// What the chat screen shows while the chat has no messages, in one of three
// states tried in order: no model to talk to ("noModel", with the ways to
// get one), the chat of a custom agent ("agent", whose model is `agent`), or
// ready ("ready": the hero, the use case's starter prompts and, in a chat
// that is not private, the tip of the day). Every rule is here; the QML
// only lays out and binds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <CatalogKit/Catalogue.hpp>
#include <Orvane/Views/empty/AgentEmptyModel.hpp>
#include <Orvane/Views/empty/ComposerActions.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class ChatFlow;
class LibraryFlow;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridges;
class FollowedBridges;

class EmptyChatModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(bool isPrivate READ isPrivate NOTIFY changed)
  // The hero of the no-model and ready states; the fill is a palette name.
  Q_PROPERTY(QString eyebrow READ eyebrow NOTIFY changed)
  Q_PROPERTY(QString fill READ fill NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  // The no-model state's buttons: {title, kind, help, enabled, action}.
  Q_PROPERTY(QVariantList buttons READ buttons NOTIFY changed)
  // The ready state's starters, {text, fill}, and whether they can be sent.
  Q_PROPERTY(QVariantList starters READ starters NOTIFY changed)
  Q_PROPERTY(bool startersEnabled READ startersEnabled NOTIFY changed)
  Q_PROPERTY(bool showsTip READ showsTip NOTIFY changed)
  // {id, title, detail, symbol}; empty without a tip.
  Q_PROPERTY(QVariantMap tip READ tip NOTIFY changed)
  Q_PROPERTY(QString tipDismissHelp READ tipDismissHelp CONSTANT)
  // A member of this model; QML reads it through the property and never owns it.
  Q_PROPERTY(OrvaneViews::AgentEmptyModel* agent READ agent CONSTANT)
 public:
  // The chat flow gives the tips and whether a turn may start, the load and
  // library flows run the buttons; the agent's part gets the agent flow.
  EmptyChatModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agentFlow,
                 Orvane::LoadRoad& loading, Orvane::LibraryFlow& library, ComposerActions actions,
                 QObject* parent = nullptr);
  ~EmptyChatModel() override;

  // The three starter prompts of a use case; none counts as chat.
  static std::vector<std::string> starterPrompts(std::optional<CatalogKit::UseCase> useCase);

  QString state() const { return state_; }
  bool isPrivate() const { return private_; }
  QString eyebrow() const { return eyebrow_; }
  QString fill() const { return fill_; }
  QString title() const { return title_; }
  QString detail() const { return detail_; }
  QVariantList buttons() const { return buttons_; }
  QVariantList starters() const { return starters_; }
  bool startersEnabled() const { return startersEnabled_; }
  bool showsTip() const { return !tip_.isEmpty(); }
  QVariantMap tip() const { return tip_; }
  QString tipDismissHelp() const;
  AgentEmptyModel* agent() { return &agent_; }

  // A button of the no-model state by its action ("useOnDevice",
  // "browseModels", "openModelFile", "loadInspected"); checked again here.
  Q_INVOKABLE void press(const QString& action);
  Q_INVOKABLE void sendStarter(const QString& text);
  // The tip card came on screen: records its tip as today's.
  Q_INVOKABLE void tipShown();
  // The card's dismiss button: no more tips until they are turned on again.
  Q_INVOKABLE void dismissTips();

 Q_SIGNALS:
  void changed();

 private:
  void follow();
  void refresh();

  Orvane::AppState& app_;
  Orvane::ChatFlow& chat_;
  Orvane::LoadRoad& loading_;
  Orvane::LibraryFlow& library_;
  ComposerActions actions_;
  AgentEmptyModel agent_;
  QString state_, eyebrow_, fill_, title_, detail_;
  bool private_ = false, startersEnabled_ = false;
  QVariantList buttons_, starters_;
  QVariantMap tip_;
  std::unique_ptr<FollowedBridges> agentBridge_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
