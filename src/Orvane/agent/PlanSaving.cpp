// Saving a session's plan history as a Markdown file the person names: the
// proposed name comes from the selected thread's title, else the project
// folder's name; the file is replaced atomically, and a failure shows as the
// agent notice.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/FileUtil.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/desktop/SafeFileName.hpp>

namespace Orvane {

namespace {

// The IANA name of this computer's time zone: $TZ when it names one, else
// the zone /etc/localtime links to, else UTC.
std::string localTimeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/etc/localtime", error).string();
  constexpr std::string_view marker = "zoneinfo/";
  if (const auto at = target.find(marker); !error && at != std::string::npos) return target.substr(at + marker.size());
  return "UTC";
}

}  // namespace

void AgentFlow::savePlan(std::shared_ptr<AgentController> controller) {
  if (!controller || !state_.filePanel) return;
  std::string base;
  if (const auto thread = state_.selectedThread()) {
    base = thread->title;
  } else {
    base = controller->root.url().filename().string();
  }
  const std::weak_ptr<AppState> weak = state_.weak_from_this();
  const std::weak_ptr<AgentController> weakController = controller;
  state_.filePanel->save(SavePanelRequest::savePlan(safeFileName(base)),
                         [weak, weakController, base](std::optional<std::filesystem::path> file) {
                           const auto self = weak.lock();
                           const auto owner = weakController.lock();
                           if (!self || !owner || !file) return;
                           const auto text =
                               AgentKit::PlanHistory::markdown(owner->planVersions(), base, localTimeZoneName());
                           try {
                             sys::writeFileAtomically(*file, text);
                           } catch (const std::exception& e) {
                             self->agents.agentNotice.set(std::string("The plan could not be saved: ") + e.what());
                           }
                         });
}

}  // namespace Orvane
