/*
 * Serves the memory page from a loaded copy of the store's answers. compute() builds the page's
 * map and, when the memory version or the search text has moved on, starts a read on the shared
 * pool; the answer returns on the main executor, replaces the items and counts, and refreshes the
 * page. Row actions look the memory up in that copy and send the change through the memory flow,
 * so the copy stays as it is until the next load. The members belong to the main executor, and
 * only store calls run elsewhere.
 */
#include <Orvane/Views/datasettings/MemorySettingsModel.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <utility>

#include <AgentKit/agents/DefinitionText.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/RelativeDate.hpp>

namespace OrvaneViews {

namespace {

using ChatKit::MemoryItem;
using ChatKit::MemoryKind;
using ChatKit::MemoryStore;

// The pickers and the page exchange positions in these arrays, so compute()'s labels and the
// choose methods must use the same order: budget index 3 is labelled "1000 tokens" and stores
// 1000. Retention 0 is the entry labelled "Never".
constexpr std::array<std::int64_t, 6> memoryBudgetChoices{200, 400, 600, 1000, 1500, 2000};
constexpr std::array<std::int64_t, 5> memoryRetentionChoices{0, 30, 90, 180, 365};

// The kinds in the picker's order with their titles.
QString memoryKindTitle(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::profile: return QStringLiteral("About you");
    case MemoryKind::fact: return QStringLiteral("Fact");
    case MemoryKind::episode: return QStringLiteral("Event");
  }
  // Reached only by a value that matches no case. Leaving out a default lets a compiler warn when
  // a new kind has no title.
  return {};
}

// A stored value that is not among the choices gives -1 rather than the nearest entry: in the
// budgets 600 gives 2, while 700 gives -1.
template <std::size_t N>
int memoryChoiceIndex(const std::array<std::int64_t, N>& choices, std::int64_t value) {
  const auto found = std::find(choices.begin(), choices.end(), value);
  return found == choices.end() ? -1 : static_cast<int>(found - choices.begin());
}

// The store's calls block on the database: they run on the shared pool,
// and the memory change they belong to goes on on the main executor.
conc::Task<void> onMemoryStorePool(std::shared_ptr<MemoryStore> store, std::function<void(MemoryStore&)> operation) {
  // The store and the operation are parameters by value, so the coroutine's frame keeps both alive
  // across the hop, after the caller has returned.
  co_await conc::hopTo(conc::globalExecutor());
  operation(*store);
}

// One memory change through the memory flow: a failure goes to the status
// line, and the version is raised either way. Nothing without a store.
void runMemoryChange(Orvane::AppState& state, Orvane::MemoryFlow& memory, std::function<void(MemoryStore&)> operation) {
  if (!state.services().memories) return;
  Orvane::MemoryFlow::MemoryChange change = [operation = std::move(operation)](std::shared_ptr<MemoryStore> store) {
    return onMemoryStorePool(std::move(store), operation);
  };
  // The handle is dropped and the operations capture ids and values, not the model, so a change
  // can finish after the page is gone.
  conc::spawn(state.mainExecutor(), memory.changeMemories(std::move(change)));
}

}  // namespace

// Watching starts in this body rather than in the base constructor, where a virtual call would not
// yet reach compute() and the members it reads would not exist.
MemorySettingsModel::MemorySettingsModel(Orvane::AppState& state, Orvane::MemoryFlow& memory, QObject* parent)
    : SettingsPageModel(state, parent), memory_(memory) {
  startWatching();
}

// Loads still under way share this flag, so an answer arriving later sees false and leaves the
// dead model alone. This needs the destructor to run where the answers do, on the main executor.
MemorySettingsModel::~MemorySettingsModel() { *alive_ = false; }

// Joins only the parts that apply. A memory added by hand for an agent named Writer and used 3
// times starts "Added by you · Agent Writer · used 3×", followed by the last use if one is
// recorded. A scope that cannot be parsed, or is neither agent nor project, adds nothing.
QString MemorySettingsModel::detailLine(const MemoryItem& item, std::chrono::system_clock::time_point now) {
  QStringList parts{item.sourceSession ? QStringLiteral("From a chat") : QStringLiteral("Added by you")};
  if (const auto scope = ChatKit::MemoryScope::fromStoredText(item.scope)) {
    if (const auto* agent = std::get_if<ChatKit::MemoryScope::Agent>(&scope->value()))
      parts.append(QStringLiteral("Agent ") + qtText(agent->name));
    else if (std::holds_alternative<ChatKit::MemoryScope::Project>(scope->value()))
      parts.append(QStringLiteral("This project only"));
  }
  if (item.useCount > 0) parts.append(QStringLiteral("used %1\u00D7").arg(item.useCount));
  if (item.lastUsedAt) parts.append(QStringLiteral("last ") + localRelativeDate(*item.lastUsedAt, now));
  return parts.join(QStringLiteral(" \u00B7 "));
}

QVariantMap MemorySettingsModel::compute() {
  auto& settings = state_.settings();
  const bool history = settings.historyEnabled();
  const bool power = settings.isPowerMode();

  // The list follows the version and the search text as typed.
  const std::string key = std::to_string(state_.memory.memoryVersion()) + "|" + query_;
  // load() stores the key at once, so when its answer refreshes the page the keys match and no
  // further load starts. The version is a number and comes first, so no search text can make two
  // different pairs collide: version 7 with "a|b" gives "7|a|b".
  if (key != loadKey_) load(key);

  QStringList budgets;
  for (const auto tokens : memoryBudgetChoices) budgets.append(QStringLiteral("%1 tokens").arg(tokens));
  QStringList retentions;
  for (const auto days : memoryRetentionChoices)
    retentions.append(days == 0 ? QStringLiteral("Never") : QStringLiteral("%1 days").arg(days));
  QStringList kinds;
  for (const auto kind : ChatKit::allMemoryKinds) kinds.append(memoryKindTitle(kind));

  QString chatsRead = QString::number(stats_.extractions);
  if (stats_.extractionFailures >= 1) chatsRead += QStringLiteral(" (%1 failed)").arg(stats_.extractionFailures);

  // The byte count is raised to at least zero before the unsigned cast, because -1 would otherwise
  // become 18446744073709551615. The delete message is built from the copy in pendingDelete_, so
  // its wording holds even if a load drops that row meanwhile.
  return {
      {"memoryOn", settings.memoryActive()},
      {"toggleEnabled", history},
      {"explanation", history
                          ? QStringLiteral("After a chat goes quiet, a model on this computer notes facts about "
                                           "you, such as the tools you use. New chats start with the ones that "
                                           "matter. Private chats never read or add memories.")
                          : QStringLiteral("Memory needs chat history. Turn on Save chat history in General first.")},
      {"showBudget", power},
      {"budgetChoices", budgets},
      {"budgetIndex", memoryChoiceIndex(memoryBudgetChoices, settings.memoryBudget())},
      {"retentionChoices", retentions},
      {"retentionIndex", memoryChoiceIndex(memoryRetentionChoices, settings.memoryRetentionDays())},
      {"listHeader", QStringLiteral("What Orvane remembers (%1)").arg(stats_.items)},
      {"query", qtText(query_)},
      {"kindChoices", kinds},
      {"emptyText", !items_.empty()  ? QString()
                    : query_.empty() ? QStringLiteral("Nothing yet.")
                                     : QStringLiteral("No memory matches.")},
      {"newText", newText_},
      {"addEnabled", !AgentKit::DefinitionText::trimSpacesAndTabs(newText_.toStdString()).empty()},
      {"editText", editText_},
      {"pinnedCount", QString::number(stats_.pinned)},
      {"profileCount", QString::number(stats_.profile)},
      {"recallsText", QString::number(stats_.recalls) + QStringLiteral(" times")},
      {"chatsReadText", chatsRead},
      {"sizeText",
       qtText(OrvaneCore::ByteSize::formatFile(static_cast<std::uint64_t>(std::max<std::int64_t>(stats_.bytes, 0))))},
      {"deleteAllEnabled", stats_.items > 0},
      {"confirmingDeleteAll", confirmDeleteAll_},
      {"pendingDelete", pendingDelete_.has_value()},
      {"pendingDeleteMessage", pendingDelete_
                                   ? QStringLiteral("\u201C") + qtText(pendingDelete_->text) +
                                         QStringLiteral("\u201D won't be added to chats again. Your chats are kept.")
                                   : QString()},
  };
}

// Reads items_ and editing_, so callers must update those first. The kindIndex is a position in
// allMemoryKinds, the same index chooseKind() takes back.
void MemorySettingsModel::rebuildRows() {
  // One moment serves all rows, and the relative dates keep this wording until the next rebuild.
  const auto now = std::chrono::system_clock::now();
  QList<QVariantMap> rows;
  for (const auto& item : items_) {
    const auto kind = std::find(std::begin(ChatKit::allMemoryKinds), std::end(ChatKit::allMemoryKinds), item.kind);
    rows.append({
        {"id", qtText(item.id.uuidString())},
        {"text", qtText(item.text)},
        {"detail", detailLine(item, now)},
        {"pinned", item.pinned},
        {"pinSymbol", item.pinned ? QStringLiteral("pin.fill") : QStringLiteral("pin")},
        {"pinLabel", item.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin")},
        {"pinHelp", item.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin: always add this to chats")},
        {"kindIndex", static_cast<int>(kind - std::begin(ChatKit::allMemoryKinds))},
        {"editing", editing_ == item.id},
        {"deleteLabel", QStringLiteral("Delete ") + qtText(item.text)},
    });
  }
  rows_.setRows(std::move(rows));
}

// Starts a read and returns without waiting. Fast typing can leave several running: with
// generations 4 and 5 under way, the answer of 4 only lowers loadsRunning_, whichever finishes
// first, and the answer of 5 is shown.
void MemorySettingsModel::load(const std::string& key) {
  // Set before the store check, so that without a store the same key does not come back here at
  // every compute().
  loadKey_ = key;
  const auto store = state_.services().memories;
  // Without a store the list and the counts keep their values.
  if (!store) return;
  const auto generation = ++loadGeneration_;
  ++loadsRunning_;
  auto& main = state_.mainExecutor();
  // The pool work uses only its captured copies and the executor, and passes `this` on without
  // touching it, since the model may be destroyed while the store is being read.
  conc::globalExecutor().post([this, alive = alive_, store, query = query_, generation, &main] {
    std::vector<MemoryItem> items;
    ChatKit::MemoryStats stats;
    // A failed read shows an empty list or zero counts; the next load tries again.
    try {
      items = store->search(query, listLimit);
    } catch (const std::exception&) {}
    // A separate try, so that a search that throws does not cost the page its counts.
    try {
      stats = store->stats();
    } catch (const std::exception&) {}
    main.post([this, alive, generation, items = std::move(items), stats]() mutable {
      // Must come first, because everything below touches members of the model.
      if (!*alive) return;
      --loadsRunning_;
      // Only the newest load's answer is shown.
      if (generation != loadGeneration_) return;
      items_ = std::move(items);
      stats_ = stats;
      rebuildRows();
      refresh();
    });
  });
}

// The pointer leads into items_ and is valid only until a load replaces that vector, so callers
// copy what a later change needs. Text that is not a UUID and an id no longer listed both give
// null, which the row actions treat as nothing to do.
const MemoryItem* MemorySettingsModel::itemWithID(const QString& id) const {
  const auto uuid = OrvaneCore::UUID::parse(id.toStdString());
  if (!uuid) return nullptr;
  const auto found =
      std::find_if(items_.begin(), items_.end(), [&](const MemoryItem& item) { return item.id == *uuid; });
  return found == items_.end() ? nullptr : &*found;
}

void MemorySettingsModel::setMemoryEnabled(bool on) { state_.settings().memoryEnabled.set(on); }

// An index outside the choices, such as the -1 that compute() reports for an unlisted value,
// leaves the setting as it is.
void MemorySettingsModel::chooseBudget(int index) {
  if (index >= 0 && index < static_cast<int>(memoryBudgetChoices.size()))
    state_.settings().memoryBudget.set(memoryBudgetChoices[static_cast<std::size_t>(index)]);
}

void MemorySettingsModel::chooseRetention(int index) {
  if (index >= 0 && index < static_cast<int>(memoryRetentionChoices.size()))
    state_.settings().memoryRetentionDays.set(memoryRetentionChoices[static_cast<std::size_t>(index)]);
}

// Starts no load itself: the refresh makes compute() see a new key, and that triggers the read.
void MemorySettingsModel::setQuery(const QString& query) {
  query_ = query.toStdString();
  refresh();
}

// Refreshes at each change because addEnabled depends on the typed text.
void MemorySettingsModel::setNewText(const QString& text) {
  newText_ = text;
  refresh();
}

// Text that trims to nothing is not stored and stays in the field. Otherwise the field is emptied
// at once, without waiting for the store.
void MemorySettingsModel::add() {
  const auto text = OrvaneCore::TextUnits::trimmedText(newText_.toStdString());
  if (text.empty()) return;
  memory_.addMemory(text, MemoryKind::fact);
  newText_.clear();
  refresh();
}

// Only opens the confirmation; the store is untouched until confirmDeleteAll().
void MemorySettingsModel::askDeleteAll() {
  if (stats_.items == 0) return;
  confirmDeleteAll_ = true;
  refresh();
}

void MemorySettingsModel::confirmDeleteAll() {
  confirmDeleteAll_ = false;
  runMemoryChange(state_, memory_, [](MemoryStore& store) { store.deleteAll(); });
  refresh();
}

void MemorySettingsModel::dismissDeleteAll() {
  confirmDeleteAll_ = false;
  refresh();
}

// The target state is the opposite of the loaded copy's and is fixed at the press, so two presses
// before the reload both ask for the same value.
void MemorySettingsModel::togglePin(const QString& id) {
  const auto* item = itemWithID(id);
  if (!item) return;
  runMemoryChange(state_, memory_,
                  [id = item->id, pinned = !item->pinned](MemoryStore& store) { store.setPinned(id, pinned); });
}

void MemorySettingsModel::chooseKind(const QString& id, int index) {
  const auto* item = itemWithID(id);
  if (!item || index < 0 || index >= static_cast<int>(std::size(ChatKit::allMemoryKinds))) return;
  const auto kind = ChatKit::allMemoryKinds[index];
  // Choosing the current kind again would only raise the version and cause a needless reload.
  if (kind == item->kind) return;
  runMemoryChange(state_, memory_, [id = item->id, kind](MemoryStore& store) { store.setKind(id, kind); });
}

void MemorySettingsModel::edit(const QString& id) {
  const auto* item = itemWithID(id);
  if (!item) return;
  // Always the memory's current text; another open editor closes unsaved.
  editText_ = qtText(item->text);
  editing_ = item->id;
  rebuildRows();
  refresh();
}

void MemorySettingsModel::setEditText(const QString& text) {
  // The field shows what is typed; nothing else on the page depends on it.
  editText_ = text;
}

// Closes the editor whatever happens next. An unknown id, text that trims to nothing or unchanged
// text then writes nothing; a real edit shows the old text in its row until the reload brings the
// new one.
void MemorySettingsModel::save(const QString& id) {
  const auto text = OrvaneCore::TextUnits::trimmedText(editText_.toStdString());
  editing_.reset();
  rebuildRows();
  refresh();
  const auto* item = itemWithID(id);
  if (!item || text.empty() || text == item->text) return;
  memory_.editMemoryText(item->id, text);
}

// The typed text stays in editText_ until the next edit() overwrites it.
void MemorySettingsModel::cancelEdit() {
  editing_.reset();
  rebuildRows();
  refresh();
}

void MemorySettingsModel::askDelete(const QString& id) {
  const auto* item = itemWithID(id);
  if (!item) return;
  // A copy rather than a pointer into items_, so the open confirmation survives a reload.
  pendingDelete_ = *item;
  refresh();
}

void MemorySettingsModel::confirmDelete() {
  if (!pendingDelete_) return;
  // Copied out first, because reset() destroys the item that holds it.
  const auto id = pendingDelete_->id;
  pendingDelete_.reset();
  runMemoryChange(state_, memory_, [id](MemoryStore& store) { store.remove(id); });
  refresh();
}

void MemorySettingsModel::dismissDelete() {
  pendingDelete_.reset();
  refresh();
}

}  // namespace OrvaneViews

#include "moc_MemorySettingsModel.cpp"
