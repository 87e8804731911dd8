// The import of a large chat export: a Claude conversations.json of 1,000
// chats of 100 messages each (100,000 messages) read by the chat importer and
// stored by the chat store in a database file, the way the application's
// import runs, while another thread sends a message every 20 ms into a chat
// of its own and records how long the longest of those waited.
//
//   ChatKit_chat_import_bench [chats] [messages-per-chat]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <ChatKit/import/ChatImporter.hpp>
#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>

#include <BenchTiming.hpp>

namespace fs = std::filesystem;
using benchsupport::Clock;

namespace {

// Builds the JSON by hand, which works without escaping because the texts contain no quotes or
// backslashes. A comma goes before each element except the first, so zero chats still give a valid
// empty array. Senders alternate, starting with human at even positions.
std::string exportText(int chats, int perChat) {
  std::string out = "[";
  for (int c = 0; c < chats; ++c) {
    if (c > 0) out += ',';
    out += "{\"uuid\":\"" + std::to_string(c) + "\",\"name\":\"Chat " + std::to_string(c) +
           "\",\"created_at\":\"2024-05-01T10:00:00Z\",\"chat_messages\":[";
    for (int m = 0; m < perChat; ++m) {
      if (m > 0) out += ',';
      out += std::string("{\"sender\":\"") + (m % 2 == 0 ? "human" : "assistant") +
             "\",\"created_at\":\"2024-05-01T10:00:00Z\",\"text\":\"Message " + std::to_string(m) + " of chat " +
             std::to_string(c) +
             ": a paragraph of ordinary length, long enough to look like a real turn of a conversation.\"}";
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const int chats = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int perChat = argc > 2 ? std::atoi(argv[2]) : 100;
  const fs::path folder = fs::temp_directory_path() / ("orvane-import-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "conversations.json";
  {
    // The inner block frees the export text before the import starts, so it does not add to the
    // memory in use while the file is read and stored.
    const std::string text = exportText(chats, perChat);
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  auto db = ChatKit::ChatMigrations::openDatabase(folder / "orvane.sqlite");
  ChatKit::ChatStore store(std::make_unique<ChatKit::PersistentChatStore>(db),
                           std::make_unique<ChatKit::EphemeralChatStore>(), true,
                           ChatKit::AttachmentStore(folder / "attachments", folder / "private"));
  // The sender writes to a chat of its own, so its waits come from sharing the store with the
  // import and not from working on the same chat.
  const auto other = store.createThread(false, std::nullopt, std::nullopt, "Meanwhile");

  // Only this flag is shared while both threads run, hence the atomic. The two plain variables
  // below are written by the sender alone, and main reads them after join, which orders those
  // accesses.
  std::atomic<bool> done = false;
  double longestWait = 0;
  int sent = 0;
  std::thread sender([&] {
    while (!done) {
      const auto start = Clock::now();
      store.appendMessage(EngineKit::ChatRole::user, "sent during the import", other.id);
      // The wait covers the append alone and not the pause after it. Messages therefore start 20
      // ms plus their own wait apart, and an import of 2 s sees at most about 100 of them.
      longestWait = std::max(longestWait, benchsupport::secondsSince(start));
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto started = Clock::now();
  const auto result = ChatKit::ChatImporter::importFile(file);
  const double read = benchsupport::secondsSince(started);
  const auto storing = Clock::now();
  const auto threads = store.importChats(result.chats);
  const double stored = benchsupport::secondsSince(storing);
  // This must come before join, since the sender leaves its loop only when it sees the flag; it
  // may first finish a pause of 20 ms.
  done = true;
  sender.join();

  std::size_t messages = 0;
  for (const auto& chat : result.chats) messages += chat.messages.size();
  // The total is taken here, after the join and the counting, so it can be slightly more than
  // reading and storing together. Sizes are in decimal megabytes, and the chat count comes from
  // what the store returned.
  std::printf("%.1f MB export, %zu chats, %zu messages: read %.2f s, stored %.2f s, total %.2f s\n",
              static_cast<double>(fs::file_size(file)) / 1e6, threads.size(), messages, read, stored,
              benchsupport::secondsSince(started));
  std::printf("a message sent meanwhile waited at most %.3f s (%d sent)\n", longestWait, sent);
  fs::remove_all(folder);
  return 0;
}
