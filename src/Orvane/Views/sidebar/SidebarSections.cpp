// The sidebar's list: its sections built from the root state on each
// refresh, and the relative times of its rows.
#include <Orvane/Views/sidebar/SidebarModel.hpp>

#include <algorithm>
#include <filesystem>

#include <ChatKit/threads/ChatFolders.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Clock.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/sidebar/SidebarText.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

namespace {

using ChatKit::ChatThread;
using ChatKit::StoredProject;
using OrvaneCore::UUID;

// Headers and empty texts have no "selectable" value, so moveSelection passes over them.
QVariantMap sectionHeader(const QString& key, const QString& title) {
  return {{"kind", "header"}, {"key", key}, {"title", title}};
}
QVariantMap emptyText(const QString& key, const QString& text) {
  return {{"kind", "empty"}, {"key", key}, {"title", text}};
}

}  // namespace

using sidebar::idText;

// ---- Refresh: the rows and the search triggers.

void SidebarModel::refresh() {
  // Called for every state change. The order matters: the seen values are stored before anything
  // else runs, the rows are replaced before changed is emitted, and a new search starts last.
  const auto& threads = state_.chats.threads();
  const int mode = static_cast<int>(state_.chats.workMode());
  // A change of the threads or of the work mode searches again at once.
  const bool rerun = (seenThreads_ && *seenThreads_ != threads) || (seenWorkMode_ && *seenWorkMode_ != mode);
  seenThreads_ = threads;
  seenWorkMode_ = mode;
  watchAgents();
  const QString identity = listIdentity();
  // Covers a change of work mode as well as entering or leaving a search.
  if (identity != lastIdentity_) {
    collapsedProjects_.clear();  // the project groups open again in a rebuilt list
    lastIdentity_ = identity;
  }
  rows_.setRows(buildRows());
  // Read here so that their changes refresh too: the explainer sheet and the
  // project the "New Session" help names.
  (void)state_.agents.showAgentExplainer();
  (void)agentFlow_.currentProject();
  Q_EMIT changed();
  // This skips the typing pause. When the search ends it refreshes again, but the seen values
  // match by then, so the two don't chase each other.
  if (rerun) runSearch();
}

void SidebarModel::watchAgents() {
  // Each controller's running and waiting state redraws its row.
  const auto& agents = state_.agents.agents();
  // Agents that have gone are dropped first, so an id that returns later with a new controller is
  // observed afresh.
  std::erase_if(agentWatches_, [&](const auto& watch) { return !agents.contains(watch.first); });
  for (const auto& [id, controller] : agents) {
    // One observer per id, or each refresh would add another. An entry without a controller is
    // tried again on the next refresh.
    if (agentWatches_.contains(id) || !controller) continue;
    agentWatches_.emplace(id, controller->registrar().observe([this](std::string_view property) {
      // Goes through the bridge instead of calling refresh directly; other properties of a
      // controller don't affect the rows.
      if (property == "isRunning" || property == "pending") bridge_->refresh();
    }));
  }
}

// Builds the whole list anew: the navigation block, then a notice in code mode, then exactly one
// of search results, chats or projects. Keys must be unique within the list, because SidebarRows
// and the selection rely on them.
QList<QVariantMap> SidebarModel::buildRows() {
  QList<QVariantMap> rows;
  const QString selected = selectionKey();
  const auto now = std::chrono::system_clock::now();
  const auto& agents = state_.agents.agents();
  const auto& unseen = state_.agents.unseenFinishedSessions();

  auto threadRow = [&](const ChatThread& t, int indent) {
    QString badge;
    // A running agent comes before the unseen mark, and shows as waiting while it has something
    // pending. With neither, the badge stays empty.
    if (auto found = agents.find(t.id); found != agents.end() && found->second && found->second->isRunning())
      badge = found->second->pending() ? QStringLiteral("waiting") : QStringLiteral("running");
    else if (unseen.contains(t.id))
      badge = QStringLiteral("unseen");
    // Built the same way as in selectionKey, so that comparing the two marks the selected row.
    const QString key = QStringLiteral("thread:") + idText(t.id);
    return QVariantMap{{"kind", "thread"},
                       {"key", key},
                       {"threadID", idText(t.id)},
                       {"title", qtText(t.title)},
                       {"subtitle", relativeTime(t.updatedAt, now)},
                       {"isPrivate", t.isPrivate},
                       {"pinned", t.pinned},
                       {"archived", t.archived},
                       {"badge", badge},
                       {"selectable", true},
                       {"selected", key == selected},
                       {"indent", indent}};
  };

  // The navigation block, always first.
  int downloading = 0;
  for (const auto& job : state_.downloads.downloadJobs()) {
    using DownloadKit::DownloadState;
    // Only jobs still under way are counted: one running, two queued and one in some other state
    // give 3.
    if (job.state == DownloadState::queued || job.state == DownloadState::running ||
        job.state == DownloadState::verifying)
      ++downloading;
  }
  rows.push_back({{"kind", "nav"},
                  {"key", "models"},
                  {"title", "Models"},
                  {"selectable", true},
                  {"selected", selected == "models"}});
  rows.push_back({{"kind", "nav"},
                  {"key", "downloads"},
                  {"title", "Downloads"},
                  {"count", downloading},
                  {"selectable", true},
                  {"selected", selected == "downloads"}});
  // Settings and Feedback aren't selectable, so the arrow keys go past them.
  rows.push_back({{"kind", "nav"}, {"key", "settings"}, {"title", "Settings"}});
  rows.push_back({{"kind", "feedback"}, {"key", "feedback"}, {"title", "Feedback"}});

  const bool code = state_.chats.workMode() == Orvane::WorkMode::code;
  const auto& projects = state_.chats.projects();
  if (code)
    if (const auto& notice = state_.agents.projectNotice())
      rows.push_back({{"kind", "notice"}, {"key", "notice"}, {"title", qtText(*notice)}});

  // Results take the place of the other sections, hence the return at the end of this block.
  if (isSearching()) {
    auto hitRow = [&](const ChatKit::SearchHit& hit) {
      return QVariantMap{{"kind", "hit"},
                         {"key", QStringLiteral("hit:") + idText(hit.messageID)},
                         {"threadID", idText(hit.threadID)},
                         {"messageID", idText(hit.messageID)},
                         {"title", qtText(hit.threadTitle)},
                         {"snippet", styledSnippet(qtText(hit.snippet))},
                         {"archived", hit.isArchived}};
    };
    if (hits_.empty()) {
      rows.push_back(sectionHeader("results", "Results"));
      rows.push_back(emptyText("noMatches", "No matches"));
    } else if (!code) {
      rows.push_back(sectionHeader("results", "Results"));
      for (const auto& hit : hits_) rows.push_back(hitRow(hit));
    } else {
      // By project in the order of the project list, then projects no
      // longer listed; hits without a project are not shown here.
      std::vector<UUID> order;
      // With projects A, B and C listed and hits in C, X and A, this pass gives A, C, and the next
      // one appends X.
      for (const auto& p : projects)
        if (std::ranges::any_of(hits_, [&](const auto& h) { return h.projectID == p.id; })) order.push_back(p.id);
      // The search in order keeps a project with several hits from being added twice.
      for (const auto& h : hits_)
        if (h.projectID && std::ranges::find(order, *h.projectID) == order.end()) order.push_back(*h.projectID);
      for (const auto& id : order) {
        // A project that is no longer listed has no name to show, so its header reads "Project".
        auto project = std::ranges::find_if(projects, [&](const auto& p) { return p.id == id; });
        rows.push_back(sectionHeader(QStringLiteral("results:") + idText(id),
                                     project != projects.end() ? qtText(project->name) : QStringLiteral("Project")));
        // Within a project the hits keep the order in which the search returned them.
        for (const auto& h : hits_)
          if (h.projectID == id) rows.push_back(hitRow(h));
      }
    }
    return rows;
  }

  if (!code) {
    const auto chats = state_.chatThreads();
    // The code below relies on the last group being the one without a name, and on its being there
    // even when there are no chats.
    const auto groups = ChatKit::ChatFolders::groups(chats);
    for (const auto& group : groups) {
      // The chats outside any folder are skipped here and listed under "Chats" further down.
      if (!group.name) continue;
      const QString name = qtText(*group.name);
      const bool expanded = !collapsedFolders_.contains(name);
      // Counted from the group itself, so a collapsed folder still shows how many chats it holds.
      const auto count = static_cast<int>(group.threads.size());
      rows.push_back({{"kind", "folder"},
                      {"key", QStringLiteral("folder:") + name},
                      {"title", name},
                      {"folder", name},
                      {"count", count},
                      {"expanded", expanded},
                      {"accessibleName", QStringLiteral("Folder %1, %2 chats").arg(name).arg(count)}});
      if (expanded)
        for (const auto& t : group.threads) rows.push_back(threadRow(t, 0));
    }
    rows.push_back(sectionHeader("chats", "Chats"));
    // Tests the whole list, not the last group: if every chat is in a folder, the header stands
    // without this text.
    if (chats.empty()) rows.push_back(emptyText("noChats", "No chats yet"));
    for (const auto& t : groups.back().threads) rows.push_back(threadRow(t, 0));
    const auto archived = state_.archivedChats();
    if (!archived.empty()) {
      rows.push_back(sectionHeader("archived", "Archived"));
      for (const auto& t : archived) rows.push_back(threadRow(t, 0));
    }
    return rows;
  }

  rows.push_back(sectionHeader("projects", "Projects"));
  if (projects.empty())
    rows.push_back(emptyText("noProjects", "No projects yet. Add a project folder to start a coding session."));
  for (const auto& p : projects) {
    const QString id = idText(p.id);
    const auto sessions = state_.sessions(p.id);
    const bool expanded = !collapsedProjects_.contains(id);
    std::error_code error;
    // With an error code given, exists reports a failure by returning false instead of throwing. A
    // folder that can't be examined therefore shows as missing too.
    const bool missing = !std::filesystem::exists(std::filesystem::path(p.rootPath), error);
    // The count is sent only for a collapsed project that has sessions; otherwise the value is an
    // invalid QVariant, so 0 is never shown.
    rows.push_back(
        {{"kind", "project"},
         {"key", QStringLiteral("project:") + id},
         {"projectID", id},
         {"title", qtText(p.name)},
         {"path", qtText(p.rootPath)},
         {"missing", missing},
         {"expanded", expanded},
         {"count", !expanded && !sessions.empty() ? QVariant(static_cast<int>(sessions.size())) : QVariant()}});
    if (!expanded) continue;
    // The project's id is part of the key because several projects may be empty at once.
    if (sessions.empty()) rows.push_back(emptyText(QStringLiteral("noSessions:") + id, "No sessions"));
    // Indented one step to sit under the project; threads elsewhere use 0.
    for (const auto& s : sessions) rows.push_back(threadRow(s, 1));
  }
  // Archived sessions of the projects are gathered in one flat section at the end, not under their
  // project.
  const auto archived = state_.archivedSessions();
  if (!archived.empty()) {
    rows.push_back(sectionHeader("archived", "Archived"));
    for (const auto& t : archived) rows.push_back(threadRow(t, 0));
  }
  return rows;
}

// Goes through rising limits, so each test can assume that the earlier ones failed. Divisions drop
// the remainder: 7199 seconds gives "1 hour ago".
QString SidebarModel::relativeTime(ChatKit::Date then, ChatKit::Date now) {
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(now - then).count();
  // A time later than now gives a negative number and also lands here.
  if (seconds < 60) return QStringLiteral("now");
  // Adds the plural "s" unless n is 1, so callers pass the unit in the singular.
  auto ago = [](long long n, const char* unit) {
    return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
  };
  if (seconds < 3600) return ago(seconds / 60, "minute");
  if (seconds < 86400) return ago(seconds / 3600, "hour");
  // Whole spans of 24 hours, not calendar days: 30 hours give 1 and read "yesterday", whatever the
  // date was.
  const auto days = seconds / 86400;
  if (days == 1) return QStringLiteral("yesterday");
  if (days < 7) return ago(days, "day");
  if (days < 14) return QStringLiteral("last week");
  // Reached with 14 to 29 days, which gives 2 to 4 weeks; 20 days read "2 weeks ago".
  if (days < 30) return ago(days / 7, "week");
  if (days < 60) return QStringLiteral("last month");
  // A month counts as 30 days, so 60 days give 2 and 364 days give 12.
  if (days < 365) return ago(days / 30, "month");
  if (days < 730) return QStringLiteral("last year");
  // A year counts as 365 days. The smallest value here is 730 days, which gives 2.
  return ago(days / 365, "year");
}

}  // namespace OrvaneViews
