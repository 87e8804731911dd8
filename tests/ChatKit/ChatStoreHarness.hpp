// A chat store over a real database file and an in-memory backend in a
// temporary folder, with direct handles on both backends so that tests can
// see where a record went and arrange records the store would not write.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <ChatKit/store/ChatStore.hpp>

#include "ChatStoreFixtures.hpp"

namespace ChatKitTests {

struct StoreHarness {
  TempDir dir;
  std::filesystem::path appFolder = dir.path / "Orvane";
  std::optional<sql::Database> db;
  ChatKit::PersistentChatStore* persistent = nullptr;  // owned by the store
  ChatKit::EphemeralChatStore* ephemeral = nullptr;    // owned by the store
  std::unique_ptr<ChatKit::ChatStore> store;

  explicit StoreHarness(bool withDatabase = true, bool historyEnabled = true) {
    std::unique_ptr<ChatKit::PersistentChatStore> p;
    if (withDatabase) {
      db = ChatKit::ChatMigrations::openDatabase(appFolder / "orvane.sqlite");
      p = std::make_unique<ChatKit::PersistentChatStore>(*db);
      persistent = p.get();
    }
    auto e = std::make_unique<ChatKit::EphemeralChatStore>();
    ephemeral = e.get();
    store = std::make_unique<ChatKit::ChatStore>(
        std::move(p), std::move(e), historyEnabled,
        ChatKit::AttachmentStore(appFolder / "attachments", dir.path / "tmp" / "Orvane-private-attachments"));
  }

  ChatKit::ChatStore& operator*() { return *store; }
  ChatKit::ChatStore* operator->() { return store.get(); }

  bool inDatabase(const ChatKit::UUID& id) const { return persistent && persistent->thread(id).has_value(); }
  bool inMemory(const ChatKit::UUID& id) const { return ephemeral->thread(id).has_value(); }

  // Changes a thread where it lives, bypassing the store's rules.
  template <class F>
  void edit(const ChatKit::UUID& id, F change) {
    ChatKit::ChatStoreBackend& b = inMemory(id) ? static_cast<ChatKit::ChatStoreBackend&>(*ephemeral) : *persistent;
    auto t = b.thread(id).value();
    change(t);
    b.updateThread(t);
  }
};

// Dates read back from the database are exact to about a microsecond.
inline bool near(ChatKit::Date a, ChatKit::Date b) { return std::chrono::abs(a - b) < std::chrono::milliseconds(1); }

}  // namespace ChatKitTests
