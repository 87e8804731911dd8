/*
 * Describes the hooks a project asks to run and passes the user's answer on. read() puts together
 * the loaded hooks, the trust that agentFlow_ reports and the fingerprint of the list; answer()
 * later takes that fingerprint back out of the face, so the answer is tied to the list that was
 * displayed. Whether the sheet is open lives in the shared state_.agents, not in this class, and
 * review(), answer() and setShowSheet() change it there.
 */
#include <Orvane/Views/agent/ProjectHooksModel.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>

namespace OrvaneViews {

namespace {

using AgentKit::ProjectHooks::Trust;

QString trustName(Trust trust) {
  switch (trust) {
    case Trust::none: return QStringLiteral("none");
    case Trust::pending: return QStringLiteral("pending");
    case Trust::allowed: return QStringLiteral("allowed");
    case Trust::declined: return QStringLiteral("declined");
  }
  // Reached only by a value outside the enum; a switch without a default lets the compiler warn
  // when a new Trust value has no name here.
  return {};
}

// "Before a tool: edit_file · up to 30 s".
QString hookHeader(const AgentKit::AgentHook& hook) {
  using Event = AgentKit::AgentHook::Event;
  QString header = hook.event == Event::beforeTool  ? QStringLiteral("Before a tool")
                   : hook.event == Event::afterTool ? QStringLiteral("After a tool")
                                                    : QStringLiteral("When the agent finishes");
  // A hook for the end of a turn has no tool to match, so its tools text is left out even when it
  // is filled in. An empty tools text adds nothing to the other two.
  if (hook.event != Event::turnEnd && !hook.tools.empty()) header += QStringLiteral(": ") + qtText(hook.tools);
  header += QStringLiteral(" \u00B7 up to %1 s").arg(static_cast<qlonglong>(hook.timeoutSeconds));
  return header;
}

}  // namespace

ProjectHooksModel::ProjectHooksModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : AgentFaceModel(state, agentFlow, parent) {
  start();
}

QVariantMap ProjectHooksModel::read() const {
  QVariantMap face;
  face.insert(QStringLiteral("showSheet"), state_.agents.showProjectHooksSheet());
  // Asked before the agent check below, so "trust" is in the map even without a session; the flow
  // then gets a null pointer.
  const auto trust = agentFlow_.projectHooksTrust(agent_.get());
  face.insert(QStringLiteral("trust"), trustName(trust));
  if (!agent_) return face;
  const auto& loaded = agent_->projectHooks();
  // Hooks that are not loaded count as 0, the same as a loaded file that lists none.
  const auto count = loaded ? static_cast<qlonglong>(loaded->hooks.size()) : 0;
  const bool one = count == 1;
  // One hook gives "wants to run a command of its own … It is off until you allow it."; three give
  // "wants to run 3 commands of their kind" in the plural form, with "They are" and "them".
  face.insert(
      QStringLiteral("requestText"),
      QStringLiteral("This project wants to run %1 around the agent's work. %2 off until you allow %3.")
          .arg(one ? QStringLiteral("a command of its own") : QStringLiteral("%1 commands of its own").arg(count),
               one ? QStringLiteral("It is") : QStringLiteral("They are"),
               one ? QStringLiteral("it") : QStringLiteral("them")));
  // Only allowed reads as on; none, pending and declined all read as off.
  face.insert(QStringLiteral("answerText"), trust == Trust::allowed
                                                ? QStringLiteral("Project hooks: on (%1)").arg(count)
                                                : QStringLiteral("Project hooks: off"));
  const auto folder = qtText(agent_->root.url().filename().string());
  face.insert(QStringLiteral("explanation"),
              QStringLiteral("The file %1 in %2 asks Orvane to run these commands by itself, as you, around the "
                             "agent's work. They did not come from you. Allow them only if you trust where this "
                             "project came from and have read each command.")
                  .arg(qtText(AgentKit::ProjectHooks::relativePath), folder));
  QVariantList hooks;
  QStringList problems;
  if (loaded) {
    for (const auto& hook : loaded->hooks) {
      hooks.append(QVariantMap{{QStringLiteral("id"), qtText(hook.id.uuidString())},
                               {QStringLiteral("header"), hookHeader(hook)},
                               {QStringLiteral("command"), qtText(hook.command)}});
    }
    // Problems are listed apart from the hooks, so a file can show problems while its hook list is
    // empty.
    for (const auto& problem : loaded->problems) problems.append(qtText(problem));
  }
  face.insert(QStringLiteral("hooks"), hooks);
  face.insert(QStringLiteral("problems"), problems);
  // The last text serves both none and pending, where no answer is stored yet.
  face.insert(QStringLiteral("note"),
              trust == Trust::allowed ? QStringLiteral("You allowed this list. If the file changes, Orvane asks again.")
              : trust == Trust::declined
                  ? QStringLiteral("You said no to this list. If the file changes, Orvane asks again.")
                  : QStringLiteral("Your answer is for this exact list. If the file changes, "
                                   "Orvane asks again."));
  // With no hooks there is nothing to allow, whatever the problems list holds.
  face.insert(QStringLiteral("allowEnabled"), count > 0);
  // answer() reads this entry by its key, so the key must stay the same in both places.
  face.insert(QStringLiteral("fingerprint"), loaded ? qtText(loaded->fingerprint) : QString());
  return face;
}

void ProjectHooksModel::review() { state_.agents.showProjectHooksSheet.set(true); }

void ProjectHooksModel::answer(bool allow) {
  // The answer holds for the list this sheet showed; a file changed since
  // stores nothing and the sheet shows the new list next time.
  if (agent_)
    agentFlow_.answerProjectHooks(allow, *agent_, face()[QStringLiteral("fingerprint")].toString().toStdString());
  // Closes the sheet for either answer, and also when there is no agent to answer for.
  state_.agents.showProjectHooksSheet.set(false);
}

void ProjectHooksModel::setShowSheet(bool shown) { state_.agents.showProjectHooksSheet.set(shown); }

}  // namespace OrvaneViews

#include "moc_ProjectHooksModel.cpp"
