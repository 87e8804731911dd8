/*
 * Turns chats, projects, downloads and search hits into one flat list of keyed rows for the
 * sidebar, and carries out what the person does with them. State changes, finished searches and
 * folding lead to refresh(), which rebuilds the rows, lets SidebarRows work out the differences
 * and emits changed(). Typing passes through a short pause to a search whose hits come back to
 * refresh(). Menu entries carry an action name and arguments for perform(), which acts at once or
 * fills dialogs_; the dialog texts derive from that until confirmDialog() or cancelDialog() clears
 * it.
 */
#include <Orvane/Views/SidebarModel.hpp>

#include <QDesktopServices>
#include <QPointer>
#include <QUrlQuery>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/threads/ChatFolders.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Clock.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/StateBridge.hpp>
#include <Orvane/Views/QtText.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

namespace {

using ChatKit::ChatThread;
using ChatKit::StoredProject;
using OrvaneCore::UUID;

constexpr auto searchPause = std::chrono::milliseconds(150);
constexpr const char* feedbackHost = "orvane.app";
constexpr const char* stopFirst = "Stop the running session first.";

// The position in this list fixes a field's role number for both roleNames() and data(). A field
// that buildRows() sets under a name missing here cannot be read through data().
const QStringList roleList{"kind",     "key",       "title",         "subtitle", "count",     "selectable",
                           "selected", "isPrivate", "pinned",        "badge",    "expanded",  "missing",
                           "path",     "archived",  "snippet",       "threadID", "projectID", "messageID",
                           "indent",   "folder",    "accessibleName"};

QString idText(const UUID& id) { return qtText(id.uuidString()); }

// Only spaces and tabs are trimmed here (a query of line breaks searches).
bool blankOfSpacesAndTabs(const QString& text) {
  for (QChar c : text)
    if (c != u' ' && c != u'\t') return false;
  return true;
}

// perform() relies on the action names and the argument order given here, so a menu and perform()
// must change together.
QVariantMap entry(const QString& text, const QString& action, QVariantList args = {}, bool destructive = false,
                  const QString& help = {}) {
  return {{"text", text}, {"action", action}, {"args", args}, {"destructive", destructive}, {"help", help}};
}
QVariantMap separator() { return {{"separator", true}}; }
QVariantMap submenu(const QString& text, QVariantList items) { return {{"text", text}, {"items", items}}; }

QVariantMap sectionHeader(const QString& key, const QString& title) {
  return {{"kind", "header"}, {"key", key}, {"title", title}};
}
QVariantMap emptyText(const QString& key, const QString& text) {
  return {{"kind", "empty"}, {"key", key}, {"title", text}};
}

// The arguments are taken by value because the coroutine outlives the call. The shared pointer
// keeps the state alive across the wait, while alive and model only watch the sidebar and do not
// hold it.
conc::Task<void> searchInto(std::shared_ptr<Orvane::AppState> state, QPointer<SidebarModel> model,
                            std::weak_ptr<bool> alive, std::string query, std::uint64_t serial,
                            std::function<void(std::uint64_t, std::vector<ChatKit::SearchHit>)> done) {
  auto hits = co_await state->flows().chat.searchChats(std::move(query));
  // The sidebar may be gone after the wait; the hits are then dropped and done is not called.
  if (alive.expired() || !model) co_return;
  done(serial, std::move(hits));
}

}  // namespace

// ---- Rows.

int SidebarRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

QVariant SidebarRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  // Qt::UserRole + 2 gives 2, the title. Built-in roles such as Qt::DisplayRole lie below
  // UserRole, come out negative and get an empty value, as does a field that the row does not
  // have.
  const int at = role - Qt::UserRole;
  if (at < 0 || at >= roleList.size()) return {};
  return rows_[index.row()].value(roleList[at]);
}

QHash<int, QByteArray> SidebarRows::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roleList.size(); ++i) names.insert(Qt::UserRole + i, roleList[i].toUtf8());
  return names;
}

int SidebarRows::indexOf(const QString& key) const {
  for (int i = 0; i < rows_.size(); ++i)
    if (rows_[i].value("key").toString() == key) return i;
  return -1;
}

void SidebarRows::setRows(QList<QVariantMap> rows) {
  // The shape is the same when the keys match one by one in the same order. A changed title then
  // updates a single row and leaves the rest of the view alone, while an added, removed or moved
  // row resets the whole model.
  bool sameShape = rows.size() == rows_.size();
  for (int i = 0; sameShape && i < rows.size(); ++i) sameShape = rows[i].value("key") == rows_[i].value("key");
  if (!sameShape) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  for (int i = 0; i < rows.size(); ++i) {
    if (rows[i] == rows_[i]) continue;
    // The new row is in place before the signal, because views may read data() while it is being
    // emitted.
    rows_[i] = std::move(rows[i]);
    Q_EMIT dataChanged(index(i), index(i));
  }
}

// ---- The model.

SidebarModel::SidebarModel(Orvane::AppState& state, Actions actions, QObject* parent)
    : QObject(parent), state_(state), actions_(std::move(actions)) {
  if (!actions_.openURL) actions_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
  // The search task starts when the sidebar is first shown.
  scheduleSearch();
}

SidebarModel::~SidebarModel() {
  // Stops a search that is still waiting. A callback already posted to the main executor is caught
  // by the checks in scheduleSearch().
  if (debounceTimer_) state_.clock().cancel(debounceTimer_);
}

QString SidebarModel::workMode() const {
  return state_.chats.workMode() == Orvane::WorkMode::code ? QStringLiteral("code") : QStringLiteral("chat");
}

// Names the list on show, such as chat-false or code-true. It stays the same while a query grows
// from one letter to several, and changes when the mode changes or when searching starts or ends.
QString SidebarModel::listIdentity() const {
  return workMode() + (isSearching() ? QStringLiteral("-true") : QStringLiteral("-false"));
}

// Gives the same key text as the rows in buildRows(), so that comparing strings finds the selected
// row. Empty when nothing is selected.
QString SidebarModel::selectionKey() const {
  const auto selection = state_.sidebarSelection();
  if (!selection) return {};
  if (selection->kind == Orvane::SidebarItem::Kind::models) return QStringLiteral("models");
  if (selection->kind == Orvane::SidebarItem::Kind::downloads) return QStringLiteral("downloads");
  return QStringLiteral("thread:") + idText(selection->threadID);
}

bool SidebarModel::isSearching() const { return !blankOfSpacesAndTabs(query_); }

QString SidebarModel::searchPlaceholder() const {
  return workMode() == "code" ? QStringLiteral("Search sessions") : QStringLiteral("Search chats");
}

QString SidebarModel::searchHelp() const {
  return workMode() == "code" ? QStringLiteral("Search saved sessions (Ctrl+F). Private sessions aren't searched.")
                              : QStringLiteral("Search saved chats (Ctrl+F). Private chats aren't searched.");
}

QString SidebarModel::newSessionHelp() const {
  const auto project = state_.flows().agent.currentProject();
  if (!project) return QStringLiteral("Pick a project folder and start coding");
  return QStringLiteral("New coding session in %1").arg(qtText(project->name));
}

QString SidebarModel::feedbackHelp() const {
  return QStringLiteral("Request a feature or report a problem on ") + QString::fromLatin1(feedbackHost);
}

bool SidebarModel::showAgentExplainer() const { return state_.agents.showAgentExplainer(); }
void SidebarModel::setShowAgentExplainer(bool shown) { state_.agents.showAgentExplainer.set(shown); }

// ---- Search.

void SidebarModel::setQuery(const QString& query) {
  if (query == query_) return;
  // Taken before query_ changes, to tell whether searching has just begun or ended. The rows are
  // rebuilt at once in that case; further letters leave the present rows until the new search
  // returns.
  const QString identity = listIdentity();
  query_ = query;
  Q_EMIT queryChanged();
  if (identity != listIdentity()) refresh();
  scheduleSearch();
}

void SidebarModel::scheduleSearch() {
  // A newer keystroke replaces the waiting search.
  if (debounceTimer_) state_.clock().cancel(debounceTimer_);
  // Cancelling can come too late for a timer that has already fired and posted its work. That work
  // carries an older number, for example 3 when the counter stands at 4, and stops at the check
  // below.
  const auto generation = ++debounceGeneration_;
  std::weak_ptr<bool> alive = alive_;
  QPointer<SidebarModel> self(this);
  conc::Executor* main = &state_.mainExecutor();
  debounceTimer_ = state_.clock().schedule(state_.clock().now() + searchPause, [alive, self, main, generation] {
    // The timer callback itself touches no member. It posts to the main executor, and the model is
    // checked and used there.
    main->post([alive, self, generation] {
      if (alive.expired() || !self || self->debounceGeneration_ != generation) return;
      // The timer has fired, so its id is cleared and is not cancelled later. Zero means that no
      // search is waiting.
      self->debounceTimer_ = 0;
      self->runSearch();
    });
  });
}

void SidebarModel::runSearch() {
  // Numbers the searches so that searchFinished() can tell the newest. A blank query is searched
  // as well, but buildRows() does not show its hits.
  const auto serial = ++latestSearch_;
  ++pendingSearches_;
  QPointer<SidebarModel> self(this);
  // shared_from_this() gives the task its own hold on the state, and the query is copied, so
  // typing on does not alter a search under way.
  conc::spawn(state_.mainExecutor(), searchInto(state_.shared_from_this(), self, alive_, query_.toStdString(), serial,
                                                [self](std::uint64_t s, std::vector<ChatKit::SearchHit> hits) {
                                                  if (self) self->searchFinished(s, std::move(hits));
                                                }));
}

void SidebarModel::searchFinished(std::uint64_t serial, std::vector<ChatKit::SearchHit> hits) {
  // Counted down before the check below, so that overtaken searches are counted off too. With
  // searches 4 and 5 under way, hits of 4 that arrive last are dropped because latestSearch_ is 5.
  --pendingSearches_;
  // Only the most recently started search assigns: an earlier, slower one
  // never replaces newer results.
  if (serial != latestSearch_) return;
  hits_ = std::move(hits);
  refresh();
}

void SidebarModel::openHit(const QString& messageID) {
  // Looks the id up in the present hits; an id from a result list that has since been replaced
  // opens nothing.
  for (const auto& hit : hits_)
    if (idText(hit.messageID) == messageID) {
      state_.flows().chat.openSearchHit(hit);
      return;
    }
}

QString SidebarModel::styledSnippet(const QString& snippet) {
  // Square brackets in the snippet mark the matches. Text is gathered into runs, each run is
  // escaped as HTML, and a run after an opening bracket becomes bold; the brackets are dropped.
  // From "cats [& dogs]" comes plain "cats " and then a bold run with its ampersand escaped.
  QString result, pending;
  bool inMatch = false;
  auto flush = [&] {
    if (pending.isEmpty()) return;
    // Escaping comes before the bold tags are added; the other way round would escape the tags
    // themselves.
    const QString escaped = pending.toHtmlEscaped();
    result += inMatch ? QStringLiteral("<b>") + escaped + QStringLiteral("</b>") : escaped;
    pending.clear();
  };
  for (QChar c : snippet) {
    if (c == u'[' || c == u']') {
      flush();
      inMatch = c == u'[';
    } else {
      pending += c;
    }
  }
  // Writes out the text after the last bracket, or the whole snippet if it has none.
  flush();
  return result;
}

// ---- Refresh: the rows and the search triggers.

void SidebarModel::refresh() {
  const auto& threads = state_.chats.threads();
  const int mode = static_cast<int>(state_.chats.workMode());
  // A change of the threads or of the work mode searches again at once.
  const bool rerun = (seenThreads_ && *seenThreads_ != threads) || (seenWorkMode_ && *seenWorkMode_ != mode);
  // Stored before the rows are rebuilt, so the refresh that follows a finished search sees no
  // change and does not start another search. On the first pass both are still unset and rerun is
  // false.
  seenThreads_ = threads;
  seenWorkMode_ = mode;
  watchAgents();
  const QString identity = listIdentity();
  if (identity != lastIdentity_) {
    collapsedProjects_.clear();  // the project groups open again in a rebuilt list
    lastIdentity_ = identity;
  }
  rows_.setRows(buildRows());
  // Read here so that their changes refresh too: the explainer sheet and the
  // project the "New Session" help names.
  (void)state_.agents.showAgentExplainer();
  (void)state_.flows().agent.currentProject();
  Q_EMIT changed();
  if (rerun) runSearch();
}

void SidebarModel::watchAgents() {
  // Each controller's running and waiting state redraws its row.
  const auto& agents = state_.agents.agents();
  // A watch is dropped once its agent has left the map, so an id that comes back later gets a new
  // one.
  std::erase_if(agentWatches_, [&](const auto& watch) { return !agents.contains(watch.first); });
  for (const auto& [id, controller] : agents) {
    // One watch for each id; a null controller is passed over and looked at again on the next
    // refresh.
    if (agentWatches_.contains(id) || !controller) continue;
    agentWatches_.emplace(id, controller->registrar().observe([this](std::string_view property) {
      // threadRow in buildRows() reads these two for the running and waiting badges; other
      // properties would cause needless rebuilds.
      if (property == "isRunning" || property == "pending") bridge_->refresh();
    }));
  }
}

// Builds the whole list afresh and leaves it to setRows() to find what changed. Navigation comes
// first, then a notice if there is one, then search results, chats or projects. A row's key must
// stay the same from one build to the next, or setRows() resets the model.
QList<QVariantMap> SidebarModel::buildRows() {
  QList<QVariantMap> rows;
  const QString selected = selectionKey();
  const auto now = std::chrono::system_clock::now();
  const auto& agents = state_.agents.agents();
  const auto& unseen = state_.agents.unseenFinishedSessions();

  auto threadRow = [&](const ChatThread& t, int indent) {
    QString badge;
    // Running goes before unseen: a running session with something pending shows waiting, other
    // running ones show running, and the unseen mark appears only while the session is not
    // running.
    if (auto found = agents.find(t.id); found != agents.end() && found->second && found->second->isRunning())
      badge = found->second->pending() ? QStringLiteral("waiting") : QStringLiteral("running");
    else if (unseen.contains(t.id))
      badge = QStringLiteral("unseen");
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
  // One queued, one running and one verifying job give a count of 3; jobs in other states add
  // nothing.
  for (const auto& job : state_.downloads.downloadJobs()) {
    using DownloadKit::DownloadState;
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
  // Settings and feedback have no selectable field, which reads as false, so moveSelection() steps
  // over them.
  rows.push_back({{"kind", "nav"}, {"key", "settings"}, {"title", "Settings"}});
  rows.push_back({{"kind", "feedback"}, {"key", "feedback"}, {"title", "Feedback"}});

  const bool code = state_.chats.workMode() == Orvane::WorkMode::code;
  const auto& projects = state_.chats.projects();
  if (code)
    if (const auto& notice = state_.agents.projectNotice())
      rows.push_back({{"kind", "notice"}, {"key", "notice"}, {"title", qtText(*notice)}});

  // Results take the place of the chats or projects below the navigation rows. Hit rows are not
  // selectable either; openHit() finds them by messageID.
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
      for (const auto& p : projects)
        if (std::ranges::any_of(hits_, [&](const auto& h) { return h.projectID == p.id; })) order.push_back(p.id);
      // With projects A and B listed and hits in C, B and C, the first pass gives B and this one
      // adds C once.
      for (const auto& h : hits_)
        if (h.projectID && std::ranges::find(order, *h.projectID) == order.end()) order.push_back(*h.projectID);
      for (const auto& id : order) {
        // When the project is no longer listed there is no name to show, and its hits appear under
        // the plain title Project.
        auto project = std::ranges::find_if(projects, [&](const auto& p) { return p.id == id; });
        rows.push_back(sectionHeader(QStringLiteral("results:") + idText(id),
                                     project != projects.end() ? qtText(project->name) : QStringLiteral("Project")));
        // Walks the hits again for each project, so they keep their search order within a group.
        for (const auto& h : hits_)
          if (h.projectID == id) rows.push_back(hitRow(h));
      }
    }
    return rows;
  }

  if (!code) {
    const auto chats = state_.chatThreads();
    // The Chats section below reads the last group, so groups() must return at least one group
    // even when there are no chats.
    const auto groups = ChatKit::ChatFolders::groups(chats);
    for (const auto& group : groups) {
      // A group without a name gets no folder row here; the last group is listed under Chats
      // instead.
      if (!group.name) continue;
      const QString name = qtText(*group.name);
      // The set holds the collapsed names, so a folder not seen before starts open.
      const bool expanded = !collapsedFolders_.contains(name);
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
    // Tests all the chats, not just those outside folders. When every chat is in a folder, the
    // Chats header stands without this text.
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
    // Looked up on disk at each rebuild. This form of exists() reports a failure through error
    // instead of throwing, so one bad path does not stop the whole list.
    const bool missing = !std::filesystem::exists(std::filesystem::path(p.rootPath), error);
    // The count stands in for hidden sessions: a collapsed project with 3 sessions shows 3, while
    // an expanded or empty one gets an empty value.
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
    if (sessions.empty()) rows.push_back(emptyText(QStringLiteral("noSessions:") + id, "No sessions"));
    for (const auto& s : sessions) rows.push_back(threadRow(s, 1));
  }
  const auto archived = state_.archivedSessions();
  if (!archived.empty()) {
    rows.push_back(sectionHeader("archived", "Archived"));
    for (const auto& t : archived) rows.push_back(threadRow(t, 0));
  }
  return rows;
}

QString SidebarModel::relativeTime(ChatKit::Date then, ChatKit::Date now) {
  using namespace std::chrono;
  // The units below round down, so 119 seconds is 1 minute ago. A time in the future gives a
  // negative number and reads as now.
  const auto seconds = duration_cast<std::chrono::seconds>(now - then).count();
  if (seconds < 60) return QStringLiteral("now");
  auto ago = [](long long n, const char* unit) {
    // A count of 1 can occur for minutes and hours; the yesterday, last week, last month and last
    // year cases take it out for the longer units.
    return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
  };
  if (seconds < 3600) return ago(seconds / 60, "minute");
  if (seconds < 86400) return ago(seconds / 3600, "hour");
  const auto days = seconds / 86400;
  if (days == 1) return QStringLiteral("yesterday");
  if (days < 7) return ago(days, "day");
  if (days < 14) return QStringLiteral("last week");
  // Reached from 14 to 29 days, so the result is 2 to 4 weeks: 20 / 7 gives 2.
  if (days < 30) return ago(days / 7, "week");
  if (days < 60) return QStringLiteral("last month");
  // Reached from 60 to 364 days, with 30 days to the month, so 364 days reads as 12 months ago.
  if (days < 365) return ago(days / 30, "month");
  if (days < 730) return QStringLiteral("last year");
  return ago(days / 365, "year");
}

// ---- Selection.

void SidebarModel::select(const QString& key) {
  if (key == "models") {
    state_.setSidebarSelection(Orvane::SidebarItem::models());
  } else if (key == "downloads") {
    state_.setSidebarSelection(Orvane::SidebarItem::downloads());
  } else if (key.startsWith("thread:")) {
    // Drops the 7 characters of "thread:" and ignores a rest that is no UUID. Other keys, such as
    // settings, match no branch and leave the selection as it is.
    if (auto id = UUID::parse(key.mid(7).toStdString())) state_.setSidebarSelection(Orvane::SidebarItem::thread(*id));
  }
}

void SidebarModel::moveSelection(int step) {
  std::vector<QString> keys;
  for (const auto& row : rows_.rows())
    if (row.value("selectable").toBool()) keys.push_back(row.value("key").toString());
  if (keys.empty()) return;
  // The selected thread may have no row, for instance in a collapsed project or during a search.
  // The start then lies just outside the list: a step of 1 from -1 gives the first row, and a step
  // of -1 from the size gives the last.
  auto at = std::ranges::find(keys, selectionKey());
  std::ptrdiff_t index =
      at == keys.end() ? (step > 0 ? -1 : static_cast<std::ptrdiff_t>(keys.size())) : std::distance(keys.begin(), at);
  // Stops at both ends without wrapping: with 5 keys, index 4 and step 1 give 5, which is held at
  // 4.
  index = std::clamp<std::ptrdiff_t>(index + step, 0, static_cast<std::ptrdiff_t>(keys.size()) - 1);
  select(keys[static_cast<std::size_t>(index)]);
}

void SidebarModel::deleteSelected() {
  const auto selection = state_.sidebarSelection();
  if (!selection || selection->kind != Orvane::SidebarItem::Kind::thread) return;
  for (const auto& t : state_.chats.threads())
    if (t.id == selection->threadID) {
      // This only opens the question; deleteThread() is called from confirmDialog(). The dialog
      // keeps a copy, so its texts do not depend on the list staying the same.
      dialogs_.deleting = t;
      Q_EMIT dialogChanged();
      return;
    }
}

// ---- Menus.

std::optional<ChatThread> SidebarModel::findThread(const QString& id) const {
  const auto uuid = UUID::parse(id.toStdString());
  if (!uuid) return std::nullopt;
  // Both lists are searched, so an id from an archived row resolves as well. The caller gets a
  // copy that outlives later changes to the lists.
  for (const auto* list : {&state_.chats.threads(), &state_.chats.archivedThreads()})
    for (const auto& t : *list)
      if (t.id == *uuid) return t;
  return std::nullopt;
}

std::optional<StoredProject> SidebarModel::findProject(const QString& id) const {
  const auto uuid = UUID::parse(id.toStdString());
  if (!uuid) return std::nullopt;
  for (const auto& p : state_.chats.projects())
    if (p.id == *uuid) return p;
  return std::nullopt;
}

QVariantList SidebarModel::threadMenu(const QString& threadID) const {
  const auto thread = findThread(threadID);
  if (!thread) return {};
  const QVariantList id{threadID};
  QVariantList items;
  if (!thread->archived) items << entry(thread->pinned ? "Unpin" : "Pin", "pin", id);
  items << entry(thread->archived ? "Unarchive" : "Archive", "archive", id);
  // Folders are offered for chats that are not archived; a thread with a project has its place
  // under that project.
  if (!thread->projectID && !thread->archived) {
    // Archived chats are added for their folder names, so a folder whose chats are all archived
    // can still be chosen.
    auto all = state_.chatThreads();
    const auto archived = state_.archivedChats();
    all.insert(all.end(), archived.begin(), archived.end());
    QVariantList folders;
    for (const auto& name : ChatKit::ChatFolders::names(all)) {
      // The tick belongs to the label alone; the argument carries the bare name, which perform()
      // hands to setFolder().
      const QString label = thread->folder == name ? QStringLiteral("✓ ") + qtText(name) : qtText(name);
      folders << entry(label, "file", {threadID, qtText(name)});
    }
    if (!folders.isEmpty()) folders << separator();
    folders << entry("New Folder…", "newFolder", id);
    if (thread->folder) folders << entry("Remove from Folder", "unfile", id);
    items << submenu("Move to Folder", folders);
  }
  items << separator() << entry("Rename…", "rename", id)
        << submenu("Export",
                   {entry("Markdown…", "export", {threadID, "markdown"}), entry("JSON…", "export", {threadID, "json"}),
                    entry("Web Page…", "export", {threadID, "html"}), entry("PDF…", "exportPDF", id)})
        << separator() << entry("Delete…", "delete", id, true);
  return items;
}

QVariantList SidebarModel::projectMenu(const QString& projectID) const {
  const QVariantList id{projectID};
  // The second argument is the private flag, which perform() reads with args.value(1).
  return {entry("New Session", "session", {projectID, false}),
          entry("New Private Session", "session", {projectID, true}),
          separator(),
          entry("Show in Files", "reveal", id),
          entry("Change Folder…", "changeFolder", id),
          entry("Rename…", "renameProject", id),
          separator(),
          entry("Remove Project…", "removeProject", id, true)};
}

QVariantList SidebarModel::folderMenu(const QString& name) const {
  return {entry("Rename Folder…", "renameFolder", {name}),
          entry("Remove Folder", "removeFolder", {name}, false, "The chats in it are kept")};
}

QVariantList SidebarModel::projectsMenu() const {
  QVariantList items;
  for (const auto& p : state_.chats.projects()) {
    const QString id = idText(p.id);
    items << submenu(qtText(p.name), {entry("New Session", "session", {id, false}),
                                      entry("New Private Session", "session", {id, true})});
  }
  if (!items.isEmpty()) items << separator();
  items << entry("Add Project…", "addProject") << entry("New Document Project", "documentProject");
  return items;
}

void SidebarModel::perform(const QString& action, const QVariantList& args) {
  // An id for the project and thread actions, a name for renameFolder and removeFolder. With no
  // arguments, value(0) gives an empty value, so addProject needs no special case.
  const QString first = args.value(0).toString();
  auto& main = state_.mainExecutor();
  if (action == "addProject") {
    state_.flows().agent.addProject();
    return;
  }
  if (action == "documentProject") {
    conc::spawn(main, state_.flows().agent.newWorkspace("Documents"));
    return;
  }
  // The folder actions are settled before the id lookups below, because their argument is a name
  // and not an id.
  if (action == "renameFolder") {
    folderName_ = first;
    dialogs_.renamingFolder = first.toStdString();
    Q_EMIT dialogChanged();
    return;
  }
  if (action == "removeFolder") {
    // Passing no new name removes the folder; the menu's help text tells the person that its chats
    // are kept.
    conc::spawn(main, state_.flows().chat.renameFolder(first.toStdString(), std::nullopt));
    return;
  }
  // An id that names a project ends in this block even if the action matches no branch, so the
  // code after it deals with threads.
  if (const auto project = findProject(first)) {
    if (action == "session") {
      conc::spawn(main, state_.flows().agent.startSession(*project, args.value(1).toBool()));
    } else if (action == "reveal") {
      state_.flows().agent.revealInFinder(*project);
    } else if (action == "changeFolder") {
      state_.flows().agent.changeProjectFolder(*project);
    } else if (action == "renameProject") {
      // Filled before the signal, so that the dialog's text field starts with the present name.
      newTitle_ = qtText(project->name);
      dialogs_.renamingProject = project;
      Q_EMIT dialogChanged();
    } else if (action == "removeProject") {
      // A single running session is enough to refuse the removal: the notice is set, which
      // buildRows() shows in code mode, and no question opens.
      for (const auto& session : state_.sessions(project->id)) {
        const auto& agents = state_.agents.agents();
        if (auto found = agents.find(session.id);
            found != agents.end() && found->second && found->second->isRunning()) {
          state_.agents.projectNotice.set(std::string(stopFirst));
          return;
        }
      }
      dialogs_.removingProject = project;
      Q_EMIT dialogChanged();
    }
    return;
  }
  const auto thread = findThread(first);
  if (!thread) return;
  if (action == "pin") {
    // Reverses the thread's present value, which may differ from the one the menu was drawn with.
    conc::spawn(main, state_.flows().chat.setPinned(thread->id, !thread->pinned));
  } else if (action == "archive") {
    conc::spawn(main, state_.flows().chat.setArchived(thread->id, !thread->archived));
  } else if (action == "file") {
    conc::spawn(main, state_.flows().chat.setFolder(thread->id, args.value(1).toString().toStdString()));
  } else if (action == "unfile") {
    conc::spawn(main, state_.flows().chat.setFolder(thread->id, std::nullopt));
  } else if (action == "newFolder") {
    // Emptied so that a name typed in an earlier folder dialog does not come back;
    // dialogCanConfirm() is false until a new one is entered.
    folderName_.clear();
    dialogs_.filing = thread;
    Q_EMIT dialogChanged();
  } else if (action == "rename") {
    newTitle_ = qtText(thread->title);
    dialogs_.renaming = thread;
    Q_EMIT dialogChanged();
  } else if (action == "export") {
    const auto format = OrvaneCore::fromRawValue<ChatKit::ChatExportFormat>(args.value(1).toString().toStdString());
    if (format) state_.flows().chat.exportChat(thread->id, *format);
  } else if (action == "exportPDF") {
    state_.flows().chat.exportChatAsPDF(thread->id);
  } else if (action == "delete") {
    dialogs_.deleting = thread;
    Q_EMIT dialogChanged();
  }
}

void SidebarModel::toggleFolder(const QString& name) {
  // erase() gives zero when the name was not collapsed, and it is then added. Collapsed folders
  // survive a change of mode or the start of a search, whereas refresh() clears collapsedProjects_
  // there.
  if (!collapsedFolders_.erase(name)) collapsedFolders_.insert(name);
  refresh();
}

void SidebarModel::toggleProject(const QString& projectID) {
  if (!collapsedProjects_.erase(projectID)) collapsedProjects_.insert(projectID);
  refresh();
}

void SidebarModel::dismissNotice() { state_.agents.projectNotice.set(std::nullopt); }

// ---- Dialogs.

QString SidebarModel::dialog() const {
  // The targets in dialogs_ alone decide which dialog is open; if several were set, the first in
  // this order would win. The text methods below dereference the target that belongs to the
  // returned name, so name and target must stay paired.
  if (dialogs_.renamingProject) return QStringLiteral("renameProject");
  if (dialogs_.removingProject) return QStringLiteral("removeProject");
  if (dialogs_.renaming) return QStringLiteral("renameThread");
  if (dialogs_.filing) return QStringLiteral("newFolder");
  if (dialogs_.renamingFolder) return QStringLiteral("renameFolder");
  if (dialogs_.deleting) return QStringLiteral("deleteThread");
  return {};
}

QString SidebarModel::dialogTitle() const {
  const QString open = dialog();
  if (open == "renameProject") return QStringLiteral("Rename Project");
  if (open == "removeProject") return QStringLiteral("Remove “%1”?").arg(qtText(dialogs_.removingProject->name));
  if (open == "renameThread")
    return workMode() == "code" ? QStringLiteral("Rename Session") : QStringLiteral("Rename Chat");
  if (open == "newFolder") return QStringLiteral("New Folder");
  if (open == "renameFolder") return QStringLiteral("Rename Folder");
  if (open == "deleteThread") return QStringLiteral("Delete “%1”?").arg(qtText(dialogs_.deleting->title));
  return {};
}

QString SidebarModel::dialogMessage() const {
  const QString open = dialog();
  if (open == "removeProject")
    return QStringLiteral(
        "Its sessions and checkpoints are removed from Orvane. The folder and its files are not touched.");
  if (open == "newFolder") return QStringLiteral("“%1” moves into the folder.").arg(qtText(dialogs_.filing->title));
  if (open == "deleteThread")
    return dialogs_.deleting->projectID
               ? QStringLiteral("The session and its checkpoints are removed. Files in the project are not changed.")
               : QStringLiteral("The chat and its attachments are removed. This can't be undone.");
  return {};
}

QString SidebarModel::dialogConfirm() const {
  const QString open = dialog();
  if (open == "renameProject" || open == "renameThread" || open == "renameFolder") return QStringLiteral("Rename");
  if (open == "removeProject") return QStringLiteral("Remove Project");
  if (open == "newFolder") return QStringLiteral("Move");
  if (open == "deleteThread")
    return dialogs_.deleting->projectID ? QStringLiteral("Delete Session") : QStringLiteral("Delete Chat");
  return {};
}

bool SidebarModel::dialogDestructive() const {
  const QString open = dialog();
  return open == "removeProject" || open == "deleteThread";
}

QString SidebarModel::dialogPlaceholder() const {
  const QString open = dialog();
  if (open == "renameThread") return QStringLiteral("Title");
  if (open == "renameProject" || open == "newFolder" || open == "renameFolder") return QStringLiteral("Name");
  return {};
}

QString SidebarModel::dialogText() const {
  const QString open = dialog();
  // Folder dialogs and title dialogs edit separate fields, and setDialogText() must choose between
  // them in the same way.
  return open == "newFolder" || open == "renameFolder" ? folderName_ : newTitle_;
}

void SidebarModel::setDialogText(const QString& text) {
  const QString open = dialog();
  QString& field = open == "newFolder" || open == "renameFolder" ? folderName_ : newTitle_;
  // Keeps a text field that is bound both ways from setting off another signal with the text it
  // was just given.
  if (field == text) return;
  field = text;
  Q_EMIT dialogChanged();
}

bool SidebarModel::dialogCanConfirm() const {
  const QString open = dialog();
  // A blank folder name cannot be confirmed. Titles and project names are not checked here, so a
  // blank one is passed on.
  if (open == "newFolder" || open == "renameFolder") return !blankOfSpacesAndTabs(folderName_);
  return !open.isEmpty();
}

void SidebarModel::closeDialogs() {
  // Clears the targets but not the two text fields, which perform() sets when it opens a dialog
  // that uses them.
  dialogs_ = {};
  Q_EMIT dialogChanged();
}

void SidebarModel::confirmDialog() {
  const QString open = dialog();
  // Also returns when no dialog is open, so a second confirm does nothing. With a blank folder
  // name the dialog stays open.
  if (!dialogCanConfirm()) return;
  auto& main = state_.mainExecutor();
  if (open == "renameProject") {
    state_.flows().agent.renameProject(dialogs_.renamingProject->id, newTitle_.toStdString());
  } else if (open == "removeProject") {
    state_.flows().agent.removeProject(*dialogs_.removingProject);
  } else if (open == "renameThread") {
    state_.flows().chat.renameThread(dialogs_.renaming->id, newTitle_.toStdString());
  } else if (open == "newFolder") {
    conc::spawn(main, state_.flows().chat.setFolder(dialogs_.filing->id, folderName_.toStdString()));
  } else if (open == "renameFolder") {
    conc::spawn(main, state_.flows().chat.renameFolder(*dialogs_.renamingFolder, folderName_.toStdString()));
  } else if (open == "deleteThread") {
    state_.flows().chat.deleteThread(dialogs_.deleting->id);
  }
  // Comes last because the branches above read their target from dialogs_.
  closeDialogs();
}

void SidebarModel::cancelDialog() { closeDialogs(); }

// ---- Header and navigation block.

void SidebarModel::newChat(bool isPrivate) {
  conc::spawn(state_.mainExecutor(), state_.flows().chat.newChat(isPrivate, std::nullopt));
}

void SidebarModel::newSession() { state_.flows().agent.startCoding(); }

void SidebarModel::openSettings() {
  if (state_.openSettingsWindow) state_.openSettingsWindow();
}

QUrl SidebarModel::feedbackURL(std::optional<FeedbackKind> kind) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(QString::fromLatin1(feedbackHost));
  url.setPath(QStringLiteral("/orvane/feedback"));
  // Tests point the page elsewhere; only an http or https address counts.
  if (const char* configured = std::getenv("ORVANE_FEEDBACK_URL")) {
    const QUrl given(QString::fromUtf8(configured));
    // A value with another scheme or without a host is passed over and the built-in address stays.
    // An accepted one loses its query and fragment, so the type added below is the only query
    // item.
    if (given.isValid() && (given.scheme() == QLatin1String("https") || given.scheme() == QLatin1String("http")) &&
        !given.host().isEmpty())
      url = given.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  }
  if (kind) {
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("type"), *kind == FeedbackKind::feature   ? QStringLiteral("feature")
                                               : *kind == FeedbackKind::problem ? QStringLiteral("problem")
                                                                                : QStringLiteral("other"));
    url.setQuery(query);
  }
  return url;
}

void SidebarModel::openFeedback(const QString& kind) {
  // Text other than feature or problem counts as other, so a page opened from here carries a type
  // in its address.
  const auto k = kind == "feature"   ? FeedbackKind::feature
                 : kind == "problem" ? FeedbackKind::problem
                                     : FeedbackKind::other;
  actions_.openURL(feedbackURL(k));
}

}  // namespace OrvaneViews
