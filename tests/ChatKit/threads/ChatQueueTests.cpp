// The chat queue: adding, editing, taking and pruning waiting messages, and
// its file.
#include <gtest/gtest.h>

#include <ChatKit/threads/ChatQueue.hpp>
#include <sys/FileUtil.hpp>

#include <fstream>

#include "support/TempDirectory.hpp"

namespace {

using ChatKit::ChatQueue;
using ChatKit::StoredAttachment;
using ChatKit::UUID;

// Drives a ChatQueue through its public calls and checks the waiting items it holds per thread:
// which texts and attachments it accepts, what taking, pruning and merging leave behind, and when
// a thread's entry disappears. The in-memory tests build up a queue, note the ids of items while
// they are still in it, and read the list again after a change. The file tests save below a
// temporary folder and compare the bytes or the queue loaded back. This helper gives each
// attachment a random id but the same name and size, so attachments differ by id, thread and kind.
StoredAttachment queuedAttachment(const UUID& thread, StoredAttachment::Kind kind = StoredAttachment::Kind::image) {
  StoredAttachment a;
  a.id = UUID::random();
  a.threadID = thread;
  a.kind = kind;
  a.filename = "pic.png";
  a.mime = "image/png";
  a.bytes = 10;
  a.path = thread.uuidString() + "/pic.png";
  return a;
}

const ChatQueue::Keep keepAll = [](const UUID&, const std::vector<ChatQueue::Item>&) { return true; };

TEST(ChatQueue, AddingEditingAndTaking) {
  ChatQueue queue;
  UUID thread = UUID::random();
  // Blank text without an attachment is refused, and the refusal must not leave an empty entry for
  // the thread behind.
  EXPECT_FALSE(queue.add(" \n\t\n ", {}, thread));
  EXPECT_TRUE(queue.threads().empty());
  // An attachment is enough to make an item; its blank text is stored trimmed to nothing.
  EXPECT_TRUE(queue.add("  \n", {queuedAttachment(thread)}, thread));
  EXPECT_EQ(queue.items(thread)[0].text, "");
  // Trimming touches the two ends of the text; the space that begins the inner line stays.
  EXPECT_TRUE(queue.add("\n\nHello\n there\n\n", {}, thread));
  EXPECT_EQ(queue.items(thread)[1].text, "Hello\n there");
  while (queue.items(thread).size() < ChatQueue::limit) ASSERT_TRUE(queue.add("more", {}, thread));
  // The loop above stops at the limit of ten, so this add is the first one over it.
  EXPECT_FALSE(queue.add("eleventh", {}, thread));

  auto withText = queue.items(thread)[1].id;
  auto withPicture = queue.items(thread)[0].id;
  // An edit may not leave an item with neither text nor attachment. The same blank text is
  // accepted for the picture item, because its attachment still counts as content.
  EXPECT_FALSE(queue.edit(withText, "  ", thread));
  EXPECT_EQ(queue.items(thread)[1].text, "Hello\n there");
  EXPECT_TRUE(queue.edit(withPicture, " ", thread));
  EXPECT_FALSE(queue.edit(withText, "x", UUID::random()));

  // Emptied while being edited, the item stays; takeNext skips it.
  auto picture = queue.items(thread)[0].attachments[0].id;
  EXPECT_TRUE(queue.removeAttachment(picture, withPicture, thread, true));
  EXPECT_TRUE(queue.items(thread)[0].isEmpty());
  auto next = queue.takeNext(thread);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, withText);
  // Ten items were waiting; takeNext dropped the emptied picture item and handed out the text
  // item, which leaves 10 - 2 = 8. The add below makes it the nine that removeAll returns.
  EXPECT_EQ(queue.items(thread).size(), 8u);
  EXPECT_TRUE(queue.add("room again", {}, thread));

  // Emptied without keepingEmpty, the item goes; the last one takes the entry.
  UUID other = UUID::random();
  queue.add("", {queuedAttachment(other)}, other);
  auto only = queue.items(other)[0];
  EXPECT_TRUE(queue.removeAttachment(only.attachments[0].id, only.id, other, false));
  EXPECT_FALSE(queue.threads().count(other));
  EXPECT_EQ(queue.removeAll(thread).size(), 9u);
  EXPECT_TRUE(queue.threads().empty());
}

// Of three picture items and one text item, the first two are emptied but kept. One call to
// takeNext must discard both and return the third, leaving just the fourth.
TEST(ChatQueue, TakeNextDropsEmptyItemsOnItsWay) {
  ChatQueue queue;
  UUID thread = UUID::random();
  for (int i = 0; i < 3; ++i) queue.add("", {queuedAttachment(thread)}, thread);
  queue.add("fourth", {}, thread);
  for (int i = 0; i < 2; ++i) {
    auto item = queue.items(thread)[i];
    // Keeping the emptied item in place holds the positions steady, so index i still finds the
    // next picture item on the second pass.
    queue.removeAttachment(item.attachments[0].id, item.id, thread, true);
  }
  auto third = queue.items(thread)[2].id;
  EXPECT_EQ(queue.takeNext(thread)->id, third);
  EXPECT_EQ(queue.items(thread).size(), 1u);

  // With nothing but emptied items there is no next message, and clearing them out removes the
  // thread's entry too.
  ChatQueue blanks;
  blanks.add("", {queuedAttachment(thread)}, thread);
  auto item = blanks.items(thread)[0];
  blanks.removeAttachment(item.attachments[0].id, item.id, thread, true);
  EXPECT_EQ(blanks.takeNext(thread), std::nullopt);
  EXPECT_TRUE(blanks.threads().empty());
}

TEST(ChatQueue, AddingAttachmentsToAWaitingItem) {
  ChatQueue queue;
  UUID thread = UUID::random();
  queue.add("look", {}, thread);
  auto item = queue.items(thread)[0].id;
  std::vector<StoredAttachment> six;
  for (int i = 0; i < 6; ++i) six.push_back(queuedAttachment(thread));
  six.push_back(six[0]);  // the same id twice
  // Images stop at four per item, so the first four of the list are returned as added and the rest
  // are turned away.
  EXPECT_EQ(queue.addAttachments(six, item, thread), std::vector<StoredAttachment>(six.begin(), six.begin() + 4));
  auto document = queuedAttachment(thread, StoredAttachment::Kind::document);
  // The limit of four images does not stop a document. The next check also uses a document, so its
  // refusal comes from the foreign thread and not from the image limit.
  EXPECT_EQ(queue.addAttachments({document}, item, thread).size(), 1u);
  EXPECT_TRUE(
      queue.addAttachments({queuedAttachment(UUID::random(), StoredAttachment::Kind::document)}, item, thread).empty());
  EXPECT_TRUE(queue.addAttachments({}, item, thread).empty());
  EXPECT_EQ(queue.items(thread)[0].attachments.size(), 5u);
}

TEST(ChatQueue, PruningAndMerging) {
  ChatQueue queue;
  UUID kept = UUID::random(), gone = UUID::random();
  auto known = queuedAttachment(kept), unknown = queuedAttachment(kept), foreign = queuedAttachment(gone);
  queue.add("", {known, unknown}, kept);
  queue.add("", {unknown}, kept);
  queue.add("", {foreign}, kept);  // another thread's attachment, in this thread's item
  queue.add("hi", {}, gone);
  auto copy = queue;
  // The callback names the attachments that still exist. The first item keeps one of its two, the
  // second loses its sole attachment and goes, and the third goes although its id is listed,
  // because its attachment belongs to another thread.
  queue.prune({kept}, [&](const UUID&) { return std::set<UUID>{known.id, foreign.id}; });
  ASSERT_EQ(queue.items(kept).size(), 1u);
  EXPECT_EQ(queue.items(kept)[0].attachments, std::vector<StoredAttachment>{known});
  EXPECT_FALSE(queue.threads().count(gone));
  copy.prune({}, [](const UUID&) { return std::set<UUID>{}; });
  EXPECT_TRUE(copy.threads().empty());

  ChatQueue restored, current;
  UUID thread = UUID::random();
  for (int i = 0; i < 8; ++i) restored.add("old " + std::to_string(i), {}, thread);
  for (int i = 0; i < 5; ++i) current.add("new " + std::to_string(i), {}, thread);
  // Merged items go in front of those already waiting, and the limit cuts the end: eight old ones
  // plus the first two new ones make ten, so "new 2" to "new 4" are lost.
  current.merge(restored);
  auto merged = current.items(thread);
  ASSERT_EQ(merged.size(), 10u);
  EXPECT_EQ(merged[0].text, "old 0");
  EXPECT_EQ(merged[7].text, "old 7");
  EXPECT_EQ(merged[9].text, "new 1");
  current.merge(restored);  // items already held are not added twice
  EXPECT_EQ(current.items(thread), merged);
}

struct QueueFileTest : ::testing::Test {
  TestSupport::TempDirectory folder;
  // Declared after folder because its initializer reads it. The "data" folder does not exist at
  // first, so save has to create it.
  std::filesystem::path file = folder.path() / "data" / "chat-queue.json";
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // test loads it.
    std::ofstream(file) << text;
  }
};

TEST_F(QueueFileTest, SavingIsStableAndKeepsPrivateThreadsOut) {
  ChatQueue queue;
  UUID a = *UUID::parse("0000000b-0000-4000-8000-000000000000"),
       b = *UUID::parse("0000000A-0000-4000-8000-000000000000");
  auto attachment = queuedAttachment(a);
  attachment.extractedTextPath = "x.txt";
  queue.add("first", {attachment}, a);
  queue.add("second", {}, b);
  queue.save(file, keepAll);
  auto bytes = *sys::readFileIfExists(file);
  // Chats are sorted by thread id, so the file opens with thread b, whose item has no attachments,
  // although a was added first.
  EXPECT_EQ(bytes.find(R"({"chats":[{"items":[{"attachments":[],"id":")"), 0u);
  EXPECT_LT(bytes.find("0000000A-"), bytes.find("0000000B-"));
  EXPECT_NE(bytes.find(R"("attachments":[{"bytes":10,"extractedTextPath":"x.txt","filename":"pic.png","id":")"),
            std::string::npos);
  EXPECT_NE(bytes.find(R"(","kind":"image","mime":"image/png","path":")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("threadID":")" + a.uuidString()), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(R"(-000000000000"}],"version":1})"));  // the last chat ends with its thread
  queue.save(file, keepAll);
  EXPECT_EQ(*sys::readFileIfExists(file), bytes);
  EXPECT_EQ(ChatQueue::load(file), queue);

  // Only private threads left: the file goes and none is written.
  auto onlyPublic = [&](const UUID& t, const std::vector<ChatQueue::Item>&) { return t == UUID::random(); };
  // The callback compares with a fresh random id, so it turns down both threads.
  queue.save(file, onlyPublic);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(QueueFileTest, ReadingForgivesTheVersionButNothingMissing) {
  const std::string thread = "0000000A-0000-4000-8000-000000000000";
  auto items = [](int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i)
      out += std::string(i == from ? "" : ",") + R"({"attachments":[],"id":"00000000-0000-4000-8000-0000000000)" +
             (i < 10 ? "0" : "") + std::to_string(i) + R"(","text":"m)" + std::to_string(i) + R"("})";
    return out;
  };
  // Two entries name the same thread, with six and seven items. They are joined in order and cut
  // to the limit, so m0 to m9 remain of thirteen.
  writeFile(R"({"version":7,"chats":[{"thread":")" + thread + R"(","items":[)" + items(0, 6) + R"(]},{"thread":")" +
            thread + R"(","items":[)" + items(6, 7) + R"(]}]})");
  auto queue = ChatQueue::load(file);
  auto list = queue.items(*UUID::parse(thread));
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0].text, "m0");
  EXPECT_EQ(list[9].text, "m9");

  // The item has no "attachments" key. Loading then gives an empty queue, whereas decode itself
  // throws on bad content.
  writeFile(R"({"version":1,"chats":[{"thread":")" + thread + R"(","items":[{"id":")" + thread +
            R"(","text":"x"}]}]})");
  EXPECT_EQ(ChatQueue::load(file), ChatQueue{});
  EXPECT_THROW(ChatQueue::decode("{}"), OrvaneCore::DecodingError);
  EXPECT_EQ(ChatQueue::load(folder.path() / "missing.json"), ChatQueue{});
}

TEST_F(QueueFileTest, AFailedSaveThrowsAndLeavesNoPartOfAFile) {
  ChatQueue queue;
  UUID thread = UUID::random();
  queue.add("waiting", {}, thread);
  // Something that a file cannot replace stands at the location.
  std::filesystem::create_directories(file / "inside");
  EXPECT_THROW(queue.save(file, keepAll), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left beside it
}

}  // namespace
