// The person's answers to a project's hooks file, kept in the settings by the
// project folder's real path, and how the hooks of a session stand. An answer
// holds only for the exact set of hooks it was given for: the sheet passes the
// fingerprint it showed, and a file that changed meanwhile stores nothing.
#include <filesystem>
#include <system_error>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

using AgentKit::ProjectHooks::Loaded;
using AgentKit::ProjectHooks::Trust;

std::string AgentFlow::projectHooksKey(const AgentController& controller) {
  std::error_code error;
  const auto real = std::filesystem::canonical(controller.root.url(), error);
  return error ? controller.root.url().string() : real.string();
}

Trust AgentFlow::projectHooksTrust(const AgentController* controller) const {
  if (!state_.settings().isPowerMode() || !controller) return Trust::none;
  const auto& answers = state_.settings().agentProjectHookAnswers();
  const auto found = answers.find(projectHooksKey(*controller));
  const auto answer = found == answers.end() ? std::nullopt : std::optional<std::string>(found->second);
  return AgentKit::ProjectHooks::trust(controller->projectHooks(), answer);
}

std::optional<Loaded> AgentFlow::answerProjectHooks(bool allow, AgentController& controller,
                                                    std::string_view shownFingerprint) {
  auto loaded = controller.reloadProjectHooks();
  if (!loaded || loaded->hooks.empty()) return std::nullopt;
  // The file changed while the sheet was open: the person has not seen these
  // hooks, so the trust stays pending and the sheet shows the new set.
  if (loaded->fingerprint != shownFingerprint) return loaded;
  auto answers = state_.settings().agentProjectHookAnswers();
  answers[projectHooksKey(controller)] = AgentKit::ProjectHooks::answer(allow, loaded->fingerprint);
  state_.settings().agentProjectHookAnswers.set(std::move(answers));
  return loaded;
}

}  // namespace Orvane
