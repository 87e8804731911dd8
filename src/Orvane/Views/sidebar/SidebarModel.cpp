/*
 * Keeps the sidebar's state in step with the application state and turns input from QML into calls
 * on the chat and agent flows. State changes arrive through the bridge and lead to refresh, which
 * rebuilds the rows. A typed query passes through setQuery, a debounce timer and runSearch, and
 * its hits come back in searchFinished, which refreshes again. Timer and search callbacks can
 * outlive the model, so they check the alive_ flag or a QPointer before touching it, and counters
 * weed out timers and results that have been overtaken.
 */
#include <Orvane/Views/sidebar/SidebarModel.hpp>

#include <QDesktopServices>
#include <QPointer>
#include <QUrlQuery>

#include <algorithm>
#include <cstdlib>

#include <conc/TaskHandle.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/sidebar/SidebarText.hpp>

namespace OrvaneViews {

namespace {

using ChatKit::ChatThread;
using ChatKit::StoredProject;
using OrvaneCore::UUID;

// The wait after the latest change of the query before a search starts.
constexpr auto searchPause = std::chrono::milliseconds(150);
// Used for both the help text and the default page address, so the two agree.
constexpr const char* feedbackHost = "orvane.app";

// The task holds the state, which owns the chat flow, while it searches.
conc::Task<void> searchInto([[maybe_unused]] std::shared_ptr<Orvane::AppState> state, Orvane::ChatFlow& chat,
                            QPointer<SidebarModel> model, std::weak_ptr<bool> alive, std::string query,
                            std::uint64_t serial,
                            std::function<void(std::uint64_t, std::vector<ChatKit::SearchHit>)> done) {
  // Apart from the chat flow, the arguments are taken by value, since the coroutine goes on after
  // runSearch has returned and its locals are gone.
  auto hits = co_await chat.searchChats(std::move(query));
  // The model may have been destroyed during the wait, so this has to come before done, which
  // calls into it.
  if (alive.expired() || !model) co_return;
  done(serial, std::move(hits));
}

}  // namespace

using sidebar::blankOfSpacesAndTabs;
using sidebar::idText;

// ---- The model.

SidebarModel::SidebarModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agent, Actions actions,
                           QObject* parent)
    : QObject(parent), state_(state), chat_(chat), agentFlow_(agent), actions_(std::move(actions)) {
  // openFeedback calls this without a check, so it must be set from here on.
  if (!actions_.openURL) actions_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // The bridge must exist before agents are watched, because the observers set up in watchAgents
  // call bridge_->refresh().
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
  // The search task starts when the sidebar is first shown.
  scheduleSearch();
}

SidebarModel::~SidebarModel() {
  // Stops a timer that is still waiting. A callback already posted to the main executor is caught
  // by its own alive check.
  if (debounceTimer_) state_.clock().cancel(debounceTimer_);
}

QString SidebarModel::workMode() const {
  return state_.chats.workMode() == Orvane::WorkMode::code ? QStringLiteral("code") : QStringLiteral("chat");
}

// Tells apart the four lists made from two modes and searching or not. In code mode the query "ab"
// gives "code-true", and "abc" gives the same, so typing on doesn't count as a new list.
QString SidebarModel::listIdentity() const {
  return workMode() + (isSearching() ? QStringLiteral("-true") : QStringLiteral("-false"));
}

// The texts must equal the row keys that buildRows makes, since rows are marked selected and found
// by moveSelection by comparing the two. No selection gives an empty string, which matches no row.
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
  const auto project = agentFlow_.currentProject();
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
  // Taken before query_ changes, to be compared afterwards. Only entering or leaving search mode
  // redraws at once; other edits keep the present hits until the new ones arrive.
  const QString identity = listIdentity();
  query_ = query;
  Q_EMIT queryChanged();
  if (identity != listIdentity()) refresh();
  scheduleSearch();
}

void SidebarModel::scheduleSearch() {
  // A newer keystroke replaces the waiting search.
  if (debounceTimer_) state_.clock().cancel(debounceTimer_);
  // Cancelling can't recall a callback that has already been posted. Such a callback carries an
  // older number, say 7 when the counter stands at 8, and gives up.
  const auto generation = ++debounceGeneration_;
  std::weak_ptr<bool> alive = alive_;
  QPointer<SidebarModel> self(this);
  conc::Executor* main = &state_.mainExecutor();
  debounceTimer_ = state_.clock().schedule(state_.clock().now() + searchPause, [alive, self, main, generation] {
    // The timer callback only posts, so the model is read and changed on the main executor.
    main->post([alive, self, generation] {
      if (alive.expired() || !self || self->debounceGeneration_ != generation) return;
      // Zero means that no timer is waiting, which keeps later code from cancelling one that has
      // already fired.
      self->debounceTimer_ = 0;
      self->runSearch();
    });
  });
}

void SidebarModel::runSearch() {
  // The number identifies this search, so that searchFinished can tell whether a newer one has
  // started since. Call this directly to search without the pause.
  const auto serial = ++latestSearch_;
  ++pendingSearches_;
  QPointer<SidebarModel> self(this);
  // shared_from_this requires the state to be owned by a shared_ptr; otherwise it throws.
  conc::spawn(state_.mainExecutor(), searchInto(state_.shared_from_this(), chat_, self, alive_, query_.toStdString(),
                                                serial, [self](std::uint64_t s, std::vector<ChatKit::SearchHit> hits) {
                                                  if (self) self->searchFinished(s, std::move(hits));
                                                }));
}

void SidebarModel::searchFinished(std::uint64_t serial, std::vector<ChatKit::SearchHit> hits) {
  // Counted down before the check below, so a search whose hits are dropped still counts as
  // finished. If 4 and 5 are running and 4 ends last, its hits are discarded but the count still
  // returns to 0.
  --pendingSearches_;
  // Only the most recently started search assigns: an earlier, slower one
  // never replaces newer results.
  if (serial != latestSearch_) return;
  hits_ = std::move(hits);
  refresh();
}

void SidebarModel::openHit(const QString& messageID) {
  // The id is looked up in the current hits, so a click on a row whose hit has since been replaced
  // does nothing.
  for (const auto& hit : hits_)
    if (idText(hit.messageID) == messageID) {
      chat_.openSearchHit(hit);
      return;
    }
}

// Collects plain runs and writes each one out at a bracket or at the end. "a [b<c] d" becomes "a
// <b>b&lt;c</b> d". The brackets themselves are dropped, and a "[" that is never closed makes the
// rest bold.
QString SidebarModel::styledSnippet(const QString& snippet) {
  QString result, pending;
  bool inMatch = false;
  auto flush = [&] {
    if (pending.isEmpty()) return;
    // Each run is escaped before the tags go round it, so markup in a message shows as text while
    // the bold tags still work.
    const QString escaped = pending.toHtmlEscaped();
    result += inMatch ? QStringLiteral("<b>") + escaped + QStringLiteral("</b>") : escaped;
    pending.clear();
  };
  for (QChar c : snippet) {
    if (c == u'[' || c == u']') {
      // The run so far must be written before inMatch changes, or it would get the style of the
      // next one.
      flush();
      inMatch = c == u'[';
    } else {
      pending += c;
    }
  }
  flush();
  return result;
}
// ---- Selection.

void SidebarModel::select(const QString& key) {
  if (key == "models") {
    state_.setSidebarSelection(Orvane::SidebarItem::models());
  } else if (key == "downloads") {
    state_.setSidebarSelection(Orvane::SidebarItem::downloads());
  } else if (key.startsWith("thread:")) {
    // 7 is the length of "thread:". An id that can't be parsed leaves the selection as it was.
    if (auto id = UUID::parse(key.mid(7).toStdString())) state_.setSidebarSelection(Orvane::SidebarItem::thread(*id));
  }
}

void SidebarModel::moveSelection(int step) {
  std::vector<QString> keys;
  // Taken from the rows on show, so the keys move in visible order and pass over threads inside
  // collapsed groups.
  for (const auto& row : rows_.rows())
    if (row.value("selectable").toBool()) keys.push_back(row.value("key").toString());
  if (keys.empty()) return;
  auto at = std::ranges::find(keys, selectionKey());
  // When the selection isn't among the rows, the start lies just outside the list: with 5 rows, +1
  // goes from -1 to 0, the first, and -1 goes from 5 to 4, the last.
  std::ptrdiff_t index =
      at == keys.end() ? (step > 0 ? -1 : static_cast<std::ptrdiff_t>(keys.size())) : std::distance(keys.begin(), at);
  // Clamping stops the selection at either end instead of wrapping round.
  index = std::clamp<std::ptrdiff_t>(index + step, 0, static_cast<std::ptrdiff_t>(keys.size()) - 1);
  select(keys[static_cast<std::size_t>(index)]);
}

void SidebarModel::deleteSelected() {
  const auto selection = state_.sidebarSelection();
  if (!selection || selection->kind != Orvane::SidebarItem::Kind::thread) return;
  // Archived threads are kept in another list, so with one of them selected no dialog opens.
  for (const auto& t : state_.chats.threads())
    if (t.id == selection->threadID) {
      dialogs_.deleting = t;
      Q_EMIT dialogChanged();
      return;
    }
}
// ---- Header and navigation block.

void SidebarModel::newChat(bool isPrivate) {
  conc::spawn(state_.mainExecutor(), chat_.newChat(isPrivate, std::nullopt));
}

void SidebarModel::newSession() { agentFlow_.startCoding(); }

void SidebarModel::openSettings() {
  // The hook may be unset, in which case the button does nothing.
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
    // A value that fails any of these tests is ignored and the default page stays.
    if (given.isValid() && (given.scheme() == QLatin1String("https") || given.scheme() == QLatin1String("http")) &&
        !given.host().isEmpty())
      url = given.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  }
  // Set last, so the type is the whole query: one that came with the configured address was
  // stripped above.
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
  // Any text other than the two known ones counts as other.
  const auto k = kind == "feature"   ? FeedbackKind::feature
                 : kind == "problem" ? FeedbackKind::problem
                                     : FeedbackKind::other;
  actions_.openURL(feedbackURL(k));
}

}  // namespace OrvaneViews

#include "moc_SidebarModel.cpp"
