// The memory page: the memory switch and its explanation, the budget and
// retention pickers, the list of memories (through the store's full-text
// search, reloaded whenever the memory version or the search text changes)
// with the inline editor of one memory, adding a memory by hand, the usage
// counts and the two delete confirmations. Every change goes through the
// root state's memory change, which raises the version and so reloads the
// list; the page never edits its own copy of a memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>

#include <ChatKit/records/UUID.hpp>
#include <ChatKit/memory/MemoryItem.hpp>

#include <Orvane/Views/qt/KeyedRows.hpp>
#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class MemoryFlow;
}

namespace OrvaneViews {

class MemorySettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // The rows apart from the page's map, keyed by the memory's id: they
  // change only with the list or the open editor, and in place, so a memory
  // noted by a chat while another is in edit keeps the editor and its focus.
  Q_PROPERTY(OrvaneViews::KeyedRows* rows READ rows CONSTANT)

 public:
  // The most memories one load lists.
  static constexpr std::int64_t listLimit = 500;

  // Every change goes through the memory flow.
  MemorySettingsModel(Orvane::AppState& state, Orvane::MemoryFlow& memory, QObject* parent = nullptr);
  ~MemorySettingsModel() override;

  // The switch, the two pickers (their choice indexes).
  Q_INVOKABLE void setMemoryEnabled(bool on);
  Q_INVOKABLE void chooseBudget(int index);
  Q_INVOKABLE void chooseRetention(int index);

  // The search text as typed; every change reloads the list.
  Q_INVOKABLE void setQuery(const QString& query);
  Q_INVOKABLE void setNewText(const QString& text);
  // Stores the typed text, trimmed, as a global fact and empties the field.
  Q_INVOKABLE void add();

  Q_INVOKABLE void askDeleteAll();
  Q_INVOKABLE void confirmDeleteAll();
  Q_INVOKABLE void dismissDeleteAll();

  // The rows' actions, by the memory's id text.
  Q_INVOKABLE void togglePin(const QString& id);
  Q_INVOKABLE void chooseKind(const QString& id, int index);
  Q_INVOKABLE void edit(const QString& id);
  Q_INVOKABLE void setEditText(const QString& text);
  Q_INVOKABLE void save(const QString& id);
  Q_INVOKABLE void cancelEdit();
  Q_INVOKABLE void askDelete(const QString& id);
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void dismissDelete();

  KeyedRows* rows() { return &rows_; }

  // Whether a read of the store is still running, an older superseded one included.
  bool loading() const { return loadsRunning_ > 0; }
  const std::vector<ChatKit::MemoryItem>& items() const { return items_; }
  const ChatKit::MemoryStats& stats() const { return stats_; }
  // The texts under a memory's text: where it came from, its scope, its uses.
  static QString detailLine(const ChatKit::MemoryItem& item, std::chrono::system_clock::time_point now);

 protected:
  QVariantMap compute() override;

 private:
  void load(const std::string& key);
  // The rows of the loaded list with the open editor; built once per load
  // or editor change rather than at every change of the page.
  void rebuildRows();
  const ChatKit::MemoryItem* itemWithID(const QString& id) const;

  Orvane::MemoryFlow& memory_;
  std::vector<ChatKit::MemoryItem> items_;
  KeyedRows rows_{QStringLiteral("id")};
  ChatKit::MemoryStats stats_;
  std::string query_;
  QString newText_;
  std::optional<OrvaneCore::UUID> editing_;
  QString editText_;
  bool confirmDeleteAll_ = false;
  std::optional<ChatKit::MemoryItem> pendingDelete_;

  // The version and search text of the newest load; only its answer is kept.
  std::optional<std::string> loadKey_;
  std::uint64_t loadGeneration_ = 0;
  int loadsRunning_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneViews
