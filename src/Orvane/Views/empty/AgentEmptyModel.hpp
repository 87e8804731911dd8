// What an empty chat that runs a custom agent shows: the agent's avatar
// (with the folder its picture is found in, looked up off the main thread),
// the "Agent" tag, its name in capitalised words, its description, up to
// four of its starters, the hint when it may search the web but no search is
// set up, and its "Not for:" note. Filled by the empty chat's model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <AgentKit/agents/AgentPersona.hpp>
#include <Orvane/Views/empty/ComposerActions.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

// The prompt cards of a starter list: {text, fill} in list order, the fill
// a palette name taken in turn from `fills`.
QVariantList promptCards(const std::vector<std::string>& prompts, const std::vector<const char*>& fills);

class AgentEmptyModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(bool showsAvatar READ showsAvatar NOTIFY changed)
  Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
  // The folder of the agent's file, "" until found (and when none is).
  Q_PROPERTY(QString folder READ folder NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(QVariantList starters READ starters NOTIFY changed)
  Q_PROPERTY(bool startersEnabled READ startersEnabled NOTIFY changed)
  Q_PROPERTY(bool showsWebHint READ showsWebHint NOTIFY changed)
  Q_PROPERTY(QString webHint READ webHint CONSTANT)
  // "" without a note; else the note after "Not for: ".
  Q_PROPERTY(QString note READ note NOTIFY changed)
  // How many folder lookups were started (none without an avatar).
  Q_PROPERTY(int folderLookups READ folderLookups NOTIFY changed)
 public:
  static constexpr std::size_t maxStarters = 4;

  // The chat flow tells whether a turn may start, the agent flow whether the
  // web can be searched.
  AgentEmptyModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agentFlow,
                  ComposerActions actions, QObject* parent = nullptr);
  ~AgentEmptyModel() override;

  // Reads what the persona's state shows (in the caller's refresh, so that
  // its bridges record the reads); none leaves the agent's state.
  void update(const std::optional<AgentKit::AgentPersona>& persona);

  bool showsAvatar() const { return !avatar_.isEmpty(); }
  QString avatar() const { return avatar_; }
  QString folder() const { return folder_; }
  QString name() const { return name_; }
  QString description() const { return description_; }
  QVariantList starters() const { return starters_; }
  bool startersEnabled() const { return startersEnabled_; }
  bool showsWebHint() const { return webHint_; }
  QString webHint() const;
  QString note() const { return note_; }
  int folderLookups() const { return lookups_; }

  // Sends the starter as the first message while a turn can start.
  Q_INVOKABLE void sendStarter(const QString& text);
  // "Set Up…": the settings window on its web-search tab.
  Q_INVOKABLE void setUpWebSearch();

 Q_SIGNALS:
  void changed();

 private:
  void lookUpFolder(const std::string& name);

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  Orvane::AgentFlow& agentFlow_;
  ComposerActions actions_;
  QString avatar_, folder_, name_, description_, note_;
  QVariantList starters_;
  bool startersEnabled_ = false, webHint_ = false;
  // The persona name whose folder was looked up; a new name looks again.
  std::optional<std::string> lookedUp_;
  std::uint64_t lookup_ = 0;
  int lookups_ = 0;
};

}  // namespace OrvaneViews
