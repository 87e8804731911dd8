/*
 * Turns the persona of an agent chat into the values its empty screen shows. update builds them
 * all in locals, compares them with the stored ones and emits changed when one differs. The folder
 * takes a slower road: a pool thread searches the library and posts the answer back to the
 * application's thread, where the serial in lookup_ decides whether it still counts.
 */
#include <Orvane/Views/empty/AgentEmptyModel.hpp>

#include <filesystem>
#include <thread>

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/StarterAgents.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/chat/StarterAgents.hpp>

namespace OrvaneViews {

QVariantList promptCards(const std::vector<std::string>& prompts, const std::vector<const char*>& fills) {
  QVariantList cards;
  // Fills repeat when they run out: with three of them, the card at index 3 takes fills[0] again.
  // The list must hold at least one fill, since the index is taken modulo its size.
  for (std::size_t i = 0; i < prompts.size(); ++i)
    cards.push_back(QVariantMap{{QStringLiteral("text"), qtText(prompts[i])},
                                {QStringLiteral("fill"), QString::fromLatin1(fills[i % fills.size()])}});
  return cards;
}

AgentEmptyModel::AgentEmptyModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agentFlow,
                                 ComposerActions actions, QObject* parent)
    : QObject(parent), state_(state), chat_(chat), agentFlow_(agentFlow), actions_(std::move(actions)) {}

AgentEmptyModel::~AgentEmptyModel() = default;

QString AgentEmptyModel::webHint() const {
  return QStringLiteral("Web search isn\u2019t set up, so this agent can only use what\u2019s on this computer.");
}

void AgentEmptyModel::update(const std::optional<AgentKit::AgentPersona>& persona) {
  QString avatar, name, description, note;
  QVariantList starters;
  bool enabled = false, webHint = false;
  if (persona) {
    avatar = qtText(persona->options.avatar.value_or(""));
    name = qtText(OrvaneCore::TextUnits::capitalisedWords(persona->name));
    description = qtText(persona->description);
    note = qtText(AgentKit::StarterAgents::notFor(persona->instructions).value_or(""));
    // The smaller of the two counts keeps the end iterator inside the list: six starters give
    // four, two give two.
    std::vector<std::string> first(
        persona->options.starters.begin(),
        persona->options.starters.begin() +
            static_cast<std::ptrdiff_t>(std::min(maxStarters, persona->options.starters.size())));
    starters = promptCards(first, {"green", "blue", "pink", "orange"});
    // The action handed down wins; the chat flow's own rule is asked when none is set.
    enabled = actions_.canStartTurn ? actions_.canStartTurn() : chat_.canStartTurn();
    webHint = persona->options.allows(AgentKit::AgentAbility::web) && !agentFlow_.usableWebSearchSources();
  }
  // The folder is looked up while an avatar shows, again for a new name;
  // leaving the avatar forgets it, so that the next showing starts without.
  if (avatar.isEmpty()) {
    if (lookedUp_) {
      lookedUp_.reset();
      // A lookup still running holds the old serial, so its answer is dropped and cannot bring
      // back the folder of an agent already left.
      ++lookup_;
      folder_.clear();
    }
  } else if (lookedUp_ != persona->name) {
    // The old folder goes before the answer for the new name arrives, so that one agent's avatar
    // is not looked for in another's folder.
    folder_.clear();
    lookUpFolder(persona->name);
  }
  const bool same = avatar == avatar_ && name == name_ && description == description_ && note == note_ &&
                    starters == starters_ && enabled == startersEnabled_ && webHint == webHint_;
  avatar_ = avatar;
  name_ = name;
  description_ = description;
  note_ = note;
  starters_ = starters;
  startersEnabled_ = enabled;
  webHint_ = webHint;
  if (!same) Q_EMIT changed();
}

void AgentEmptyModel::lookUpFolder(const std::string& name) {
  lookedUp_ = name;
  const auto serial = ++lookup_;
  ++lookups_;
  // The library is read off the main thread: agent folders may come from a
  // cloned project.
  const auto library = Orvane::composerAgentLibrary(state_);
  // The model may be destroyed while the pool works, so the callback tests this pointer before it
  // touches a member.
  QPointer<AgentEmptyModel> self(this);
  QThreadPool::globalInstance()->start([self, serial, library, name] {
    std::string folder;
    if (const auto agent = library.agent(name)) folder = agent->fileURL().parent_path().string();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, serial, folder] {
          // If lookup 1 is overtaken by lookup 2, answer 1 finds lookup_ at 2 and stops here. An
          // agent that was not found still arrives, as "".
          if (!self || self->lookup_ != serial) return;
          self->folder_ = qtText(folder);
          Q_EMIT self->changed();
        },
        Qt::QueuedConnection);
  });
}

void AgentEmptyModel::sendStarter(const QString& text) {
  if (!startersEnabled_) return;
  // startersEnabled_ dates from the last update, so the rule is asked once more at the click.
  if (actions_.canStartTurn && !actions_.canStartTurn()) return;
  if (actions_.send) actions_.send(text.toStdString());
}

void AgentEmptyModel::setUpWebSearch() {
  if (state_.links.settingsTab() != OrvaneCore::SettingsSection::webSearch)
    state_.links.settingsTab.set(OrvaneCore::SettingsSection::webSearch);
  if (state_.openSettingsWindow) state_.openSettingsWindow();
}

}  // namespace OrvaneViews

#include "moc_AgentEmptyModel.cpp"
