// Files given to a waiting chat message, read with real files into the real
// chat store.
#include <fstream>

#include <ChatKit/threads/ChatQueue.hpp>

#include "ChatFlowFixture.hpp"
#include "support/PictureFiles.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace {

using namespace chatflowtest;
using ChatKit::StoredAttachment;

struct QueuedFilesFixture : ChatFlowFixture {
  UUID thread;
  fs::path files = folder.path() / "files";

  // The shift gives 32 GiB in bytes; the ull suffix matters because the same shift on a 32-bit int
  // would overflow.
  QueuedFilesFixture() : ChatFlowFixture(false, false, chatflowtest::hardwareWith(32ull << 30)) {
    state->flows().chat.installChatTurnCalls();
    const auto model = useStandIn({});
    StorageKit::LocalModel entry;
    entry.id = model.request.modelID.rawValue();
    entry.capabilities.vision = true;
    entry.capabilities.documents = true;
    state->models.libraryModels.set({entry});
    state->models.engineCapabilities.set(
        {{OrvaneCore::EngineID::llamaCpp, EngineKit::EngineCapabilities{EngineKit::EngineCapabilities::vision}}});
    state->queues.chatQueueOn = true;
    run(state->flows().launch.restoreChatQueue());
    thread = selectNewChat().id;
    fs::create_directories(files);
  }
  // An empty folder argument means the fixture's own. The parent is created first because an
  // ofstream does not make missing folders and would fail without an error here.
  fs::path picture(const std::string& name, const fs::path& in = {}) {
    const fs::path file = (in.empty() ? files : in) / name;
    fs::create_directories(file.parent_path());
    const auto png = TestSupport::pngFile(20, 12);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed out.
    std::ofstream(file, std::ios::binary) << std::string(png.begin(), png.end());
    return file;
  }
  fs::path document(const std::string& name, const std::string& text) {
    std::ofstream(files / name) << text;
    return files / name;
  }
  // Takes the new id from the back of the list, so it relies on the added message being the last
  // one of the selected chat.
  UUID queue(const std::string& text, std::vector<StoredAttachment> attachments = {}) {
    state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add(text, std::move(attachments), thread); });
    return state->flows().chat.queuedChats().back().id;
  }
  // An unknown id and a message without files both give an empty list; a test that must tell them
  // apart looks at queuedChats() as well.
  std::vector<StoredAttachment> attachmentsOf(const UUID& item) {
    for (const auto& i : state->flows().chat.queuedChats())
      if (i.id == item) return i.attachments;
    return {};
  }
  // Without an item the files go to the message being edited, if there is one. The ASSERT leaves
  // only this helper, so after a timeout the calling test still goes on.
  void readAndWait(std::vector<fs::path> list, std::optional<UUID> item) {
    state->flows().chat.attachFilesToQueuedChat(std::move(list), item);
    ASSERT_TRUE(pumpUntil([&] { return state->tasks.attachTasks().empty(); }));
  }
  // Gives nothing both when no status is shown and when the status shown is not an error.
  std::optional<std::string> statusText() const {
    const auto& item = state->status.status();
    if (!item || !item->errorValue()) return std::nullopt;
    return item->errorValue()->message();
  }
};

TEST(QueuedChatFiles, WithoutAnEditNothingHappensAndADropOnAMessageWorks) {
  QueuedFilesFixture f;
  const auto item = f.queue("waiting");
  f.readAndWait({f.document("a.txt", "alpha")}, std::nullopt);
  EXPECT_TRUE(f.attachmentsOf(item).empty());
  EXPECT_TRUE(f.store->attachments(f.thread).empty());

  f.readAndWait({f.document("b.txt", "beta")}, item);
  ASSERT_EQ(f.attachmentsOf(item).size(), 1u);
  EXPECT_EQ(f.attachmentsOf(item)[0].filename, "b.txt");
  EXPECT_EQ(f.store->attachments(f.thread).size(), 1u);
  // The file belongs to the waiting message alone; the draft in the composer gains nothing.
  EXPECT_TRUE(f.state->composer.composerAttachments().empty());
  // The waiting message's file is in the queue file too.
  EXPECT_EQ(ChatKit::ChatQueue::load(f.state->chatQueueURL()).items(f.thread).at(0).attachments.size(), 1u);
}

TEST(QueuedChatFiles, ThreePicturesOntoAMessageHoldingTwo) {
  QueuedFilesFixture f;
  const auto item = f.queue("pictures");
  // Opening the edit is what gives the calls below, which name no item, their target.
  f.state->flows().chat.editQueuedChat(item);
  f.readAndWait({f.picture("1.png"), f.picture("2.png")}, std::nullopt);
  ASSERT_EQ(f.attachmentsOf(item).size(), 2u);
  // Two pictures are held, so 3.png and 4.png fill the limit of four and 5.png is refused. The
  // refusal ends the whole run, which is why the document after it is not attached either.
  f.readAndWait({f.picture("3.png"), f.picture("4.png"), f.picture("5.png"), f.document("after.txt", "never read")},
                std::nullopt);
  EXPECT_EQ(f.attachmentsOf(item).size(), 4u);
  EXPECT_EQ(f.statusText(), "You can attach up to 4 images to one message.");
  EXPECT_EQ(f.store->attachments(f.thread).size(), 4u);
  EXPECT_EQ(f.state->composer.attachmentsBeingRead(), 0);
}

TEST(QueuedChatFiles, RemovingTheMessageWhileItsFilesAreReadStopsQuietly) {
  QueuedFilesFixture f;
  const auto item = f.queue("going away");
  // Starting at 2 shows that a stopped run takes back only its own share of the counter: it must
  // end at 2 again, not at 0.
  f.state->composer.attachmentsBeingRead.set(2);  // another task reads two files
  // Removes the message as soon as a.txt has reached it and before b.txt is read. After the
  // removal attachmentsOf() is empty, so the size test also keeps the observer from removing
  // twice.
  auto watch = f.state->registrar().observe([&](std::string_view p) {
    if (p == "chatQueue" && f.attachmentsOf(item).size() == 1) f.state->flows().chat.removeQueuedChat(item);
  });
  f.readAndWait({f.document("a.txt", "alpha"), f.document("b.txt", "beta")}, item);
  EXPECT_TRUE(f.state->flows().chat.queuedChats().empty());
  EXPECT_FALSE(f.state->status.status());
  EXPECT_EQ(f.state->composer.attachmentsBeingRead(), 2);
  // The removed message's file is deleted; the second file was never read.
  EXPECT_TRUE(f.pumpUntil([&] { return f.store->attachments(f.thread).empty(); }, 5s));
}

TEST(QueuedChatFiles, TakingTheOnlyFileOffLeavesAnEmptyMessageUntilTheEditEnds) {
  QueuedFilesFixture f;
  const auto placeholder = f.queue("placeholder");
  // Reading through a placeholder yields an attachment that really is in the store, so its later
  // deletion can be observed.
  f.readAndWait({f.document("only.txt", "only")}, placeholder);
  // A message of one file and no text.
  const auto file = f.attachmentsOf(placeholder).at(0);
  f.state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) {
    q.removeAll(f.thread);
    q.add("", {file}, f.thread);
  });
  const auto only = f.state->flows().chat.queuedChats().at(0).id;
  f.state->flows().chat.removeAttachmentFromQueuedChat(file.id);  // no edit: nothing
  EXPECT_EQ(f.attachmentsOf(only).size(), 1u);
  f.state->flows().chat.editQueuedChat(only);
  f.state->composer.attachmentNotes.set({{file.id, "note"}});
  // With the edit open the same call now works, and it has to clear the note kept under the file's
  // id too.
  f.state->flows().chat.removeAttachmentFromQueuedChat(file.id);
  ASSERT_EQ(f.state->flows().chat.queuedChats().size(), 1u);
  EXPECT_TRUE(f.state->flows().chat.queuedChats()[0].isEmpty());
  EXPECT_TRUE(f.state->composer.attachmentNotes().empty());
  EXPECT_TRUE(f.pumpUntil([&] { return f.store->attachments(f.thread).empty(); }, 5s));
  // Ending the edit returns false here, and the message, with neither text nor file, leaves the
  // queue.
  EXPECT_FALSE(f.state->flows().chat.finishEditingQueuedChat(std::nullopt));
  EXPECT_TRUE(f.state->flows().chat.queuedChats().empty());
}

TEST(QueuedChatFiles, PastedPicturesAreDeletedAfterReading) {
  QueuedFilesFixture f;
  const auto item = f.queue("with a paste");
  // What sets this picture apart is its folder: it lies among the pasted pictures instead of the
  // fixture's own files.
  const auto pasted = f.picture("paste.png", f.state->pastedPictures().folder);
  f.readAndWait({pasted}, item);
  EXPECT_EQ(f.attachmentsOf(item).size(), 1u);
  EXPECT_FALSE(fs::exists(pasted));
  // Refused (no such message): deleted as well.
  const auto refused = f.picture("paste2.png", f.state->pastedPictures().folder);
  f.readAndWait({refused}, UUID::random());
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
