// Importing chat export files through the open panel into the real chat
// store: the files one after another, the newest imported chat selected, the
// count or the last failure reported, and the size limit on sparse files.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/import/ChatImporter.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/chat/ChatImport.hpp>

#include "ChatFlowFixture.hpp"
#include "ScriptedFilePanel.hpp"

namespace {

using namespace chatflowtest;
using EngineKit::ChatRole;

// Builds small chat exports in two formats, writes them to a temporary folder and imports them
// through the flow, checking what lands in the store, which chat is selected and which message is
// shown. The helpers return JSON text, and ImportFixture turns that text into files and puts a
// scripted panel in place of the open panel. Tests either queue the panel's answers before calling
// importChats() and then pump the main executor until an outcome shows, or pass paths straight to
// the other overload and run it to its end. Dates fall in March 2024.
OrvaneCore::Date day(int d) { return std::chrono::sys_days{std::chrono::year{2024} / 3 / d} + std::chrono::hours(9); }

// This application's JSON export of one chat.
std::string exported(const std::string& title, OrvaneCore::Date when,
                     const std::vector<std::pair<ChatRole, std::string>>& messages) {
  // The thread comes first because each message below carries its id.
  ChatKit::ChatThread thread(UUID::random(), title, when);
  std::vector<ChatKit::StoredMessage> stored;
  for (const auto& [role, text] : messages) {
    // The size is read before the new message goes in, so it serves as both index and minute
    // offset: the first message gets 0 and the time `when`, the second gets 1 and a time one
    // minute later.
    stored.emplace_back(UUID::random(), thread.id, static_cast<std::int64_t>(stored.size()), role, text, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        when + std::chrono::minutes(stored.size()));
  }
  const auto bytes = ChatKit::ChatExporter::json(thread, stored, {});
  return std::string(bytes.begin(), bytes.end());
}

// One conversation of a Claude conversations.json.
std::string claude(const std::string& name, int d, const std::vector<std::pair<std::string, std::string>>& messages) {
  // Starting from an explicit array keeps `chat_messages` a list even when there are no messages;
  // a default json value would be null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [sender, text] : messages) list.push_back({{"sender", sender}, {"text", text}});
  // The day is pasted after a fixed "0", so `d` must be a single digit from 1 to 9; 10 would give
  // "2024-03-010".
  return nlohmann::json{
      {"name", name}, {"created_at", "2024-03-0" + std::to_string(d) + "T09:00:00Z"}, {"chat_messages", list}}
      .dump();
}

// The base fixture is built first, so `folder` and `state` are ready when `in` is initialized and
// the constructor installs the panel. The fixture and the state share the panel, which lets a test
// queue answers and read the recorded requests.
struct ImportFixture : ChatFlowFixture {
  std::shared_ptr<filepaneltest::ScriptedFilePanel> panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  fs::path in = folder.path() / "in";

  ImportFixture() {
    fs::create_directories(in);
    state->filePanel = panel;
  }
  fs::path write(const std::string& name, const std::string& text) {
    sys::writeFileAtomically(in / name, text);
    return in / name;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& t : store->threads(ChatKit::ThreadScope::all(), true)) out.push_back(t.title);
    // Sorted so that expectations don't depend on the order in which the store lists threads.
    std::ranges::sort(out);
    return out;
  }
};

TEST(ChatImport, TwoFilesImportTheChatsOfTheFirstAndReportTheSecond) {
  ImportFixture f;
  // The newest chat stands in the middle of the file, so selecting the first or the last one
  // imported would fail the title check below.
  const auto chats = "[" + claude("first", 1, {{"human", "hi"}, {"assistant", "hello"}}) + "," +
                     claude("newest", 3, {{"human", "later"}}) + "," +
                     claude("middle", 2, {{"human", "then"}, {"assistant", "ok"}}) + "]";
  const auto exportFile = f.write("conversations.json", chats);
  // The explicit length keeps the NUL bytes in the string; without it the text would end after its
  // fifth byte.
  const auto archive = f.write("export.zip", std::string("PK\x03\x04\x14\0\0\0", 8) + "conversations.json");
  f.panel->openAnswers.push_back({exportFile, archive});
  // Another screen and another work mode are set beforehand, so the checks at the end prove that
  // the import itself goes back to the chat.
  f.state->chats.screen.set(Orvane::SidebarItem::models());
  f.state->chats.workMode.set(Orvane::WorkMode::code);

  f.state->flows().chat.importChats();
  // Nothing is pumped before this check: the panel must have been asked by the time importChats()
  // returns.
  ASSERT_EQ(f.panel->opens.size(), 1u);
  const auto& request = f.panel->opens[0];
  EXPECT_EQ(request.title, "Import Chats");
  EXPECT_EQ(request.message,
            "Choose a chat export: conversations.json from ChatGPT or Claude, an LM Studio "
            "conversation, or a chat exported from Orvane as JSON.");
  EXPECT_TRUE(request.allowsMultipleSelection);
  EXPECT_EQ(request.allowedTypes, (std::vector{Orvane::PanelFileType{"application/json", {"json"}}}));
  // The second file's failure is the signal to wait for. Files go one after another, so the first
  // file's chats have been handled by then.
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->status.status().has_value(); }));

  EXPECT_EQ(f.titles(), (std::vector<std::string>{"first", "middle", "newest"}));
  EXPECT_EQ(f.state->chats.threads().size(), 3u);
  const auto selected = f.store->thread(*f.state->chats.selectedChatID());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->title, "newest");
  EXPECT_EQ(f.store->messages(selected->id).front().content, "later");
  EXPECT_EQ(f.state->chats.screen(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::chat);
  EXPECT_EQ(f.statusText(), "export.zip isn't a JSON file. Unzip the export first and choose conversations.json.");
  // Three chats came in, yet no count is announced: the failure is reported instead of the
  // "Imported ... chats." notice.
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
}

TEST(ChatImport, OutcomesOfSingleFiles) {
  const struct {
    std::string name;
    // Byte positions in the messages count from 0. In latin1.json, 14 ASCII characters precede the
    // bad byte, so it is at 14. The text of cut.json is 65 bytes long, so its early end is
    // reported at 65.
    std::string text;
    // Each row expects either a notice for success or a status for failure, with the other empty.
    // Both are compared, so a message sent to the wrong place fails too.
    std::optional<std::string> notice;
    std::optional<std::string> status;
  } cases[] = {
      {"one.json", exported("one", day(1), {{ChatRole::user, "a"}, {ChatRole::assistant, "b"}}), "Imported 1 chat.",
       std::nullopt},
      {"two.json", "[" + claude("a", 1, {{"human", "a"}}) + "," + claude("b", 2, {{"human", "b"}}) + "]",
       "Imported 2 chats.", std::nullopt},
      {"empty.json", exported("blank", day(1), {{ChatRole::user, "  "}, {ChatRole::assistant, ""}}), std::nullopt,
       "empty.json has no conversations with text in them."},
      {"other.json", R"({"conversations": []})", std::nullopt,
       "other.json isn't a chat export Orvane can read. ChatGPT, Claude, LM Studio and Orvane JSON exports work."},
      {"newer.json", R"({"schemaVersion": 2, "thread": {}, "messages": []})", std::nullopt,
       "newer.json isn't a chat export Orvane can read. ChatGPT, Claude, LM Studio and Orvane JSON exports work."},
      {"future.json",
       R"({"schema_version": 2, "thread": {"title": "t"}, "messages": [{"role": "user", "content": "hi"}]})",
       std::nullopt,
       "future.json was exported by a newer version of Orvane (export version 2). Update Orvane to import it."},
      {"latin1.json",
       R"([{"name": "caf)"
       "\xE9"
       R"(", "chat_messages": [{"sender": "human", "text": "hi"}]}])",
       std::nullopt, "latin1.json isn't valid JSON: a byte that isn't UTF-8 text (at byte 14)."},
      {"cut.json", R"([{"name": "a", "chat_messages": [{"sender": "human", "text": "a"})", std::nullopt,
       "cut.json isn't valid JSON: it ends early, as if cut short (at byte 65)."},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps the notice, status and stored chats of one case out of
    // the next.
    ImportFixture f;
    f.run(f.state->flows().chat.importChats({f.write(c.name, c.text)}));
    EXPECT_EQ(f.state->agents.agentNotice(), c.notice) << c.name;
    EXPECT_EQ(f.statusText(), c.status) << c.name;
  }
}

TEST(ChatImport, MissingFilesAndACancelledPanel) {
  ImportFixture f;
  f.state->flows().chat.importChats();  // cancelled
  // The condition never holds, so this pumps for the full 100 ms and gives an unwanted import time
  // to show itself.
  f.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(f.panel->opens.size(), 1u);
  EXPECT_FALSE(f.state->status.status());
  EXPECT_FALSE(f.state->agents.agentNotice());
  EXPECT_TRUE(f.titles().empty());

  // A read error is passed on as it is, after the file's name.
  f.run(f.state->flows().chat.importChats({f.in / "gone.json"}));
  const auto text = f.statusText();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("gone.json couldn't be read: ")) << *text;
  // Only part of the system's error text is matched; the rest of its wording is left open.
  EXPECT_NE(text->find("No such file"), std::string::npos) << *text;
}

// One Claude conversations.json of `chats` chats of `messages` messages each.
std::string largeExport(int chats, int messages) {
  std::string out = "[";
  for (int c = 0; c < chats; ++c) {
    std::vector<std::pair<std::string, std::string>> list;
    for (int m = 0; m < messages; ++m) list.emplace_back(m % 2 ? "assistant" : "human", "m" + std::to_string(m));
    // The remainder keeps the day between 1 and 9, as claude() needs: chat 8 gets day 9 and chat 9
    // starts again at day 1.
    out += (c ? "," : "") + claude("chat " + std::to_string(c), 1 + c % 9, list);
  }
  return out + "]";
}

TEST(ChatImport, TheSheetFollowsTheImportAndCancelEndsItBetweenChats) {
  ImportFixture f;
  // Every state the sheet shows, in order.
  std::vector<std::optional<Orvane::ChatImportProgress>> shown;
  const auto token = f.state->registrar().observe([&](std::string_view property) {
    if (property == "chatImport") shown.push_back(f.state->chats.chatImport());
  });
  f.run(f.state->flows().chat.importChats({f.write("conversations.json", largeExport(2, 600))}));
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.front(), (Orvane::ChatImportProgress{.fileName = "conversations.json"}));
  std::vector<std::size_t> messages;
  // Leaves out the closed sheet and the states where the file is still being read, so only the
  // storing phase is compared.
  for (const auto& p : shown)
    if (p && !p->reading) messages.push_back(p->messages);
  // The count runs on across chats and is shown after 500 messages of a chat and at its end: 500
  // and 600 for the first, then 600 + 500 = 1,100 and 1,200 for the second.
  EXPECT_EQ(messages, (std::vector<std::size_t>{0, 500, 600, 1'100, 1'200}));
  EXPECT_EQ(shown.back(), std::nullopt);
  EXPECT_EQ(f.state->agents.agentNotice(), "Imported 2 chats.");
  EXPECT_EQ(f.state->chats.threads().size(), 2u);

  // Cancel while the file is still read: nothing of it is stored. The cancel
  // is posted when the sheet first shows the file, so it reaches the main
  // executor before the read's result can, however fast the read is.
  ImportFixture g;
  bool stoppingShown = false;
  const auto cancelOnShow = g.state->registrar().observe([&](std::string_view property) {
    // Once `stopping` is set, further changes of the sheet post no more cancels.
    if (property != "chatImport" || !g.state->chats.chatImport() || g.state->chats.chatImport()->stopping) return;
    g.main.post([&] {
      g.state->flows().chat.cancelChatImport();
      // Read right after the cancel in the same task, so the sheet must show that it is stopping
      // at once, before the import has ended.
      stoppingShown = g.state->chats.chatImport() && g.state->chats.chatImport()->stopping;
    });
  });
  g.panel->openAnswers.push_back({g.write("second.json", largeExport(3, 10))});
  g.state->flows().chat.importChats();
  // The sheet is also absent before the import begins, so its absence alone would not prove the
  // end; the notice must be there too.
  ASSERT_TRUE(g.pumpUntil([&] { return !g.state->chats.chatImport() && g.state->agents.agentNotice(); }));
  EXPECT_TRUE(stoppingShown);
  EXPECT_EQ(g.state->agents.agentNotice(), "Import stopped.");
  EXPECT_TRUE(g.titles().empty());
}

TEST(ChatImport, TheSizeLimitComesFromTheFileSystemFirst) {
  ImportFixture f;
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    const auto file = f.in / name;
    // resize_file needs an existing file. Growing an empty one sets the size without writing half
    // a gigabyte of data.
    std::ofstream(file).close();
    fs::resize_file(file, size);
    return file;
  };
  // One byte over: refused by its size alone.
  f.run(f.state->flows().chat.importChats({sparse("big.json", ChatKit::ChatImporter::maxFileBytes + 1)}));
  EXPECT_EQ(f.statusText(), "big.json is too large to import (the limit is 512 MB).");
  // Exactly the limit: read, and then found not to be JSON.
  f.run(f.state->flows().chat.importChats({sparse("limit.json", ChatKit::ChatImporter::maxFileBytes)}));
  // The grown part reads as zero bytes, which can't begin a JSON text. Getting this message
  // instead of the size message shows that the limit itself is still allowed.
  EXPECT_EQ(f.statusText(), "limit.json isn't a JSON file. Unzip the export first and choose conversations.json.");
}

}  // namespace
