// Exporting a chat through the save panel into real files, with the real chat
// store: the proposed names and titles, Markdown with its pictures folder,
// whole JSON and web pages, PDF bytes from a renderer, failures and the
// usage event.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/records/MessagePart.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/desktop/PDFRenderer.hpp>
#include <Orvane/desktop/SafeFileName.hpp>

#include "ChatFlowFixture.hpp"
#include "ChatKit/ImageFixtures.hpp"
#include "ScriptedFilePanel.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace {

using namespace chatflowtest;
using ChatKit::ChatExportFormat;
using EngineKit::ChatRole;

// Binary mode keeps the bytes as written, so PDF and JSON contents compare exactly. A file that
// can't be opened gives an empty string rather than an exception, so a missing export shows up as
// a failed comparison.
std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page is recorded before the failure is thrown, so a failing render still leaves its HTML in
// the list. The pointer has no default: whoever builds the renderer must set it before render()
// runs, and the list must outlive the renderer.
struct FakeRenderer : Orvane::PDFRenderer {
  std::vector<std::string>* pages;
  bool fails = false;
  std::vector<std::uint8_t> render(const std::string& html) override {
    pages->push_back(html);
    if (fails) throw std::runtime_error("the page failed to load");
    const std::string pdf = "%PDF-1.4 drawn";
    return {pdf.begin(), pdf.end()};
  }
};

// The panel is shared with the app state: a test queues the paths to "choose" in saveAnswers and
// reads back in saves what was asked of the panel. Targets lie in the out folder, apart from the
// source pictures, so its listing shows just what the exports left there.
struct ExportFixture : ChatFlowFixture {
  std::shared_ptr<filepaneltest::ScriptedFilePanel> panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  fs::path out = folder.path() / "out";
  std::vector<std::string> pages;
  // Read when a renderer is made, so a change takes effect from the next PDF export on.
  bool rendererFails = false;

  ExportFixture() {
    fs::create_directories(out);
    state->filePanel = panel;
    // The lambda keeps a pointer to this fixture and hands out the address of its page list, so
    // the fixture must stay where it was built for as long as the state may ask for a renderer.
    state->makePDFRenderer = [this] {
      auto renderer = std::make_unique<FakeRenderer>();
      renderer->pages = &pages;
      renderer->fails = rendererFails;
      return renderer;
    };
  }

  // A stored chat with a user message carrying a picture and a reply.
  ChatKit::ChatThread chatWithPicture(const std::string& title, bool isPrivate = false) {
    // The thread comes first because importing the picture needs its id, and the message then
    // carries the imported attachment rather than the source path. The closing reload brings the
    // new chat into the flow's lists; an export of an id missing from them opens no panel.
    auto thread = store->createThread(isPrivate, std::nullopt, std::nullopt, title);
    const fs::path picture = folder.path() / "pictures" / "cat.png";
    ChatKitTests::writePNG(picture, 4, 4);
    auto attachment = store->importAttachment(picture, thread.id).attachment;
    store->appendMessage(ChatRole::user, "look at this", thread.id, std::nullopt, std::nullopt,
                         {ChatKit::MessagePart(attachment)});
    store->appendMessage(ChatRole::assistant, "a small cat", thread.id);
    run(state->flows().chat.reloadThreads());
    return thread;
  }

  // Runs the main executor until the export's task has had time to end.
  void settle() {
    // The condition is never true, so this pumps for the full 200 ms. Tests call it before
    // checking that something did not happen, so that a late write, event or error has a chance to
    // appear.
    pumpUntil([] { return false; }, 200ms);
  }
};

TEST(ChatExport, SafeFileNamesOfTitles) {
  // These are 60 + 20 + 1 + 19 = 100 characters but 101 bytes, as the accented letter takes two.
  // The name is cut after 80 characters, so the accented letter, the 81st, is the first to go and
  // isn't split into half a sequence.
  const std::string hundred = std::string(60, 'a') + std::string(20, 'b') + "\xC3\xA9" + std::string(19, 'c');
  const struct {
    std::string title;
    std::string name;
  } cases[] = {
      {"Notes: 2024/05\\notes", "Notes- 2024-05-notes"},
      {"a//b", "a--b"},
      {"/", "-"},
      {"", "Chat"},
      {"  spaced  ", "  spaced  "},
      {hundred, std::string(60, 'a') + std::string(20, 'b')},
      // A character of several code points counts once.
      {std::string(79, 'x') + "e\xCC\x81z", std::string(79, 'x') + "e\xCC\x81"},
  };
  // In the last case the 79 x's and the "e" with its combining accent make 80 characters, so the
  // accent stays and the "z" goes, although the kept name has 82 bytes. The title is printed on
  // failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(Orvane::safeFileName(c.title), c.name) << c.title;
}

TEST(ChatExport, PanelsProposeTheNameAndTitleTheChatOrSession) {
  ExportFixture f;
  const auto chat = f.chatWithPicture("Notes: 2024/05\\notes");
  const auto project = f.store->createProject("P", (f.folder.path() / "p").string());
  const auto session = f.store->startSession(project, "ask", false, std::nullopt, "a//b").first;
  // The helper's own reload ran before the session existed, so a second one is needed for the
  // session to be found by id.
  f.run(f.state->flows().chat.reloadThreads());

  // No answers are queued, so the three panels end as cancelled while their requests are still
  // recorded.
  f.state->flows().chat.exportChat(chat.id, ChatExportFormat::markdown);
  f.state->flows().chat.exportChat(session.id, ChatExportFormat::json);
  f.state->flows().chat.exportChatAsPDF(chat.id);
  ASSERT_EQ(f.panel->saves.size(), 3u);
  EXPECT_EQ(f.panel->saves[0].title, "Export Chat");
  EXPECT_EQ(f.panel->saves[0].proposedName, "Notes- 2024-05-notes.md");
  EXPECT_EQ(f.panel->saves[0].allowedTypes, (std::vector{Orvane::PanelFileType{"text/markdown", {"md"}}}));
  EXPECT_TRUE(f.panel->saves[0].canCreateFolders);
  EXPECT_EQ(f.panel->saves[1].title, "Export Session");
  // Both slashes become dashes one for one, and the extension is added after the title has been
  // made into a file name.
  EXPECT_EQ(f.panel->saves[1].proposedName, "a--b.json");
  EXPECT_EQ(f.panel->saves[2].proposedName, "Notes- 2024-05-notes.pdf");
  EXPECT_EQ(f.panel->saves[2].allowedTypes, (std::vector{Orvane::PanelFileType{"application/pdf", {"pdf"}}}));
  // Cancelled panels wrote nothing and said nothing.
  f.settle();
  // The folder and the usage events are checked only after the wait above, since a wrongly started
  // export would finish later than the call that began it.
  EXPECT_TRUE(fs::is_empty(f.out));
  EXPECT_FALSE(f.state->status.status());
  EXPECT_TRUE(f.telemetry->features.empty());

  // An id that neither list holds opens no panel.
  f.state->flows().chat.exportChat(UUID::random(), ChatExportFormat::html);
  // The count stays at the three panels opened before, for the PDF path as well as for the other
  // formats.
  f.state->flows().chat.exportChatAsPDF(UUID::random());
  EXPECT_EQ(f.panel->saves.size(), 3u);
}

TEST(ChatExport, WritesEachFormatWholeWithThePictures) {
  ExportFixture f;
  const auto chat = f.chatWithPicture("Cat");
  // Answers are used in the order the panels open, so this list must match the order of the four
  // exports below.
  for (const char* name : {"Cat.md", "Cat.json", "Cat.html", "Cat.pdf"}) f.panel->saveAnswers.push_back(f.out / name);
  f.state->flows().chat.exportChat(chat.id, ChatExportFormat::markdown);
  f.state->flows().chat.exportChat(chat.id, ChatExportFormat::json);
  f.state->flows().chat.exportChat(chat.id, ChatExportFormat::html);
  f.state->flows().chat.exportChatAsPDF(chat.id);
  // One event per export is expected, and the files are read straight after this wait, so the flow
  // has to report the event only once the file is written.
  ASSERT_TRUE(f.pumpUntil([&] { return f.telemetry->features.size() == 4; }));
  EXPECT_EQ(f.telemetry->features, std::vector<std::string>(4, "export"));
  EXPECT_FALSE(f.state->status.status());

  // Markdown refers to the picture copied into "Cat files".
  const auto markdown = fileText(f.out / "Cat.md");
  EXPECT_NE(markdown.find("a small cat"), std::string::npos);
  ASSERT_TRUE(fs::is_directory(f.out / "Cat files"));
  const auto copied = fs::directory_iterator(f.out / "Cat files")->path();
  EXPECT_EQ(copied.extension(), ".jpg");  // stored as JPEG
  // The folder takes its name from the chosen file, "Cat.md" giving "Cat files", and the space
  // must be written as %20 for the Markdown link to hold.
  EXPECT_NE(markdown.find("](Cat%20files/" + copied.filename().string() + ")"), std::string::npos);

  const auto json = nlohmann::json::parse(fileText(f.out / "Cat.json"));
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["thread"]["title"], "Cat");
  EXPECT_EQ(json["messages"].size(), 2u);

  const auto html = fileText(f.out / "Cat.html");
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  EXPECT_NE(html.find("</html>"), std::string::npos);
  // The web page carries the picture inside itself as a data address, so it needs no folder beside
  // it.
  EXPECT_NE(html.find("data:image/jpeg;base64,"), std::string::npos);

  // The PDF is drawn from the page with its picture inside.
  ASSERT_EQ(f.pages.size(), 1u);
  // A single recorded page also shows that the HTML export does not go through the renderer.
  EXPECT_NE(f.pages[0].find("data:image/jpeg;base64,"), std::string::npos);
  EXPECT_EQ(fileText(f.out / "Cat.pdf"), "%PDF-1.4 drawn");
}

TEST(ChatExport, PrivateAndArchivedChats) {
  ExportFixture f;
  const auto hidden = f.chatWithPicture("Secret", true);
  const auto old = f.chatWithPicture("Old");
  // Archiving happens in the store alone; the reload that follows takes the chat out of the normal
  // list. The check after it makes sure the later export really has to find the chat elsewhere.
  f.store->setArchived(old.id, true);
  f.run(f.state->flows().chat.reloadThreads());
  ASSERT_TRUE(std::ranges::none_of(f.state->chats.threads(), [&](const auto& t) { return t.id == old.id; }));

  f.panel->saveAnswers = {f.out / "secret.json", f.out / "secret.pdf", f.out / "old.md"};
  f.state->flows().chat.exportChat(hidden.id, ChatExportFormat::json);
  f.state->flows().chat.exportChatAsPDF(hidden.id);
  f.state->flows().chat.exportChat(old.id, ChatExportFormat::markdown);
  // This waits for one file only. The settling after it gives the two private exports time to end
  // and a wrongly sent usage event time to arrive.
  ASSERT_TRUE(f.pumpUntil([&] { return fs::exists(f.out / "old.md"); }));
  f.settle();
  // The private chat's files are written without a usage event.
  EXPECT_TRUE(fs::exists(f.out / "secret.json"));
  EXPECT_TRUE(fs::exists(f.out / "secret.pdf"));
  // Three exports ran and one event is expected: the archived chat's.
  EXPECT_EQ(f.telemetry->features, std::vector<std::string>{"export"});
  EXPECT_NE(fileText(f.out / "old.md").find("# Old"), std::string::npos);
}

TEST(ChatExport, AFailedWriteShowsOneErrorAndLeavesWhatStoodThere) {
  ExportFixture f;
  const auto chat = f.chatWithPicture("Cat");
  // A folder with a file in it stands where each export should go: the
  // rename over it fails.
  for (const char* name : {"taken.json", "taken.pdf"}) {
    fs::create_directories(f.out / name);
    sys::writeFileAtomically(f.out / name / "keep.txt", "kept");
  }
  // This target is an ordinary file that could be replaced, so its old content survives only if
  // the failed render stops the export before the write.
  sys::writeFileAtomically(f.out / "before.pdf", "earlier PDF");

  // One export with a fresh status. The announcements are cleared again after the status is reset,
  // because the reset may announce itself and would then be counted with the error.
  const auto exportOnce = [&](const fs::path& to, bool pdf) {
    f.announced.clear();
    f.state->status.status.set(std::nullopt);
    f.announced.clear();
    f.panel->saveAnswers.push_back(to);
    if (pdf)
      f.state->flows().chat.exportChatAsPDF(chat.id);
    else
      f.state->flows().chat.exportChat(chat.id, ChatExportFormat::json);
    EXPECT_TRUE(f.pumpUntil([&] { return f.state->status.status().has_value(); }));
    // The first error has been seen by now; waiting longer lets a second announcement arrive and
    // break the count of one.
    f.settle();
    EXPECT_EQ(f.announced["status"], 1);
    const auto text = f.statusText();
    EXPECT_TRUE(text && text->starts_with("The chat couldn't be exported: ")) << text.value_or("");
  };
  exportOnce(f.out / "taken.json", false);
  exportOnce(f.out / "taken.pdf", true);
  // From here on new renderers throw, and the message after the fixed prefix is the text of their
  // exception.
  f.rendererFails = true;
  exportOnce(f.out / "before.pdf", true);
  EXPECT_EQ(*f.statusText(), "The chat couldn't be exported: the page failed to load");

  EXPECT_EQ(fileText(f.out / "taken.json" / "keep.txt"), "kept");
  EXPECT_EQ(fileText(f.out / "taken.pdf" / "keep.txt"), "kept");
  EXPECT_EQ(fileText(f.out / "before.pdf"), "earlier PDF");
  // No temporary file stays beside the targets.
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. The list must hold just the three entries made
  // above, so a leftover under another name fails the test.
  for (const auto& entry : fs::directory_iterator(f.out)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"before.pdf", "taken.json", "taken.pdf"}));
  EXPECT_TRUE(f.telemetry->features.empty());

  // A thread that is gone by the time the store reads it.
  f.store->deleteThread(chat.id);
  // The thread was deleted in the store without a reload, so the flow still knows the id and opens
  // the panel; the failure comes afterwards. The format here is JSON in spite of the file's
  // extension.
  exportOnce(f.out / "gone.md", false);
  EXPECT_FALSE(fs::exists(f.out / "gone.md"));
}

}  // namespace
