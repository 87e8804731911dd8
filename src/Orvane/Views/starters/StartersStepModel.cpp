/*
 * Offers a set of agent templates as cards and keeps the set of names the user has picked. The
 * constructor picks every template, setPicked edits that set, and the action title and count are
 * computed from it. Both add and skip end in finish, which records the offer and closes onboarding
 * if it is still open; add gets there only when the chat flow reports no failure.
 */
#include <Orvane/Views/starters/StartersStepModel.hpp>

#include <QVariantMap>

#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/StarterAgents.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/launch/Onboarding.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

StartersStepModel::StartersStepModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent)
    : StartersStepModel(state, chat, chat.starterTemplates(), AgentKit::CustomAgentLibrary::defaultUserURL(), parent) {}

StartersStepModel::StartersStepModel(Orvane::AppState& state, Orvane::ChatFlow& chat,
                                     std::vector<AgentKit::AgentTemplate> templates, std::filesystem::path folder,
                                     QObject* parent)
    : QObject(parent), state_(state), chat_(chat), templates_(std::move(templates)), folder_(std::move(folder)) {
  // Reads the member, since the parameter of similar name was moved from above. Everything starts
  // picked, so the user opts out.
  for (const auto& t : templates_) picked_.insert(t.name);
}

QVariantList StartersStepModel::cards() const {
  QVariantList out;
  for (const auto& t : templates_) {
    // Description, avatar, access chips and the "Not for" line all come from parsing the
    // template's markdown; only name and title come from its name.
    const AgentKit::AgentDraft draft(t.name, AgentKit::AgentFile(t.markdown));
    QVariantList access;
    for (const auto& chip : AgentKit::StarterAgents::access(draft.options))
      access.push_back(
          QVariantMap{{"title", qtText(chip.title)}, {"symbol", qtText(chip.symbol)}, {"strong", chip.isStrong}});
    const auto notFor = AgentKit::StarterAgents::notFor(draft.instructions);
    out.push_back(QVariantMap{{"name", qtText(t.name)},
                              {"title", qtText(OrvaneCore::TextUnits::capitalisedWords(t.name))},
                              {"description", qtText(draft.description)},
                              {"avatar", qtText(draft.options.avatar.value_or(""))},
                              {"notFor", notFor ? qtText("Not for: " + *notFor) : QString()},
                              {"access", access}});
  }
  return out;
}

QString StartersStepModel::actionTitle() const {
  // With nothing picked the button still runs add, with an empty set. With two picked it reads
  // "Add 2 and Continue".
  if (picked_.empty()) return QStringLiteral("Continue");
  return QStringLiteral("Add %1 and Continue").arg(picked_.size());
}

bool StartersStepModel::isPicked(const QString& name) const { return picked_.contains(name.toStdString()); }

void StartersStepModel::setPicked(const QString& name, bool on) {
  // Insert and erase both tell whether the set really changed, so setting a switch to the value it
  // already has emits nothing.
  if (on ? picked_.insert(name.toStdString()).second : picked_.erase(name.toStdString()) > 0) Q_EMIT changed();
}

void StartersStepModel::skip() { finish(); }

void StartersStepModel::add() {
  const auto failure = chat_.addStarterAgents(picked_, folder_, templates_);
  // A retry that succeeds clears the earlier problem, and changed goes out before finish may close
  // the step.
  problem_ = failure ? qtText(*failure) : QString();
  Q_EMIT changed();
  if (!failure) finish();
}

void StartersStepModel::finish() {
  // The last onboarding step finishes onboarding; the main window's sheet
  // closes by itself once the starters count as offered. A failed add stays
  // on the step with its problem shown until the user leaves it.
  state_.settings().startersOffered.set(true);
  // An unset step also differs from "done", so onboarding is finished in that case too.
  if (state_.settings().onboardingStep() != std::optional<std::string>("done")) Orvane::Onboarding::finish(state_);
}

}  // namespace OrvaneViews

#include "moc_StartersStepModel.cpp"
