/*
 * Checks the store as a whole: where a thread is kept, how threads are listed, filed, forked,
 * imported and deleted, and how attachments are tied to them. A new thread goes to the database or
 * to memory depending on the database, the history switch and the caller's wish, and later calls
 * follow the thread to its place whatever the switch then says. Two fixtures build on this: one
 * makes threads with chosen dates and flags, the other adds source files to import. Tests often
 * write to a backend directly to set up states, then check what the store makes of them.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/threads/ChatFolders.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include "../ChatStoreHarness.hpp"
#include "../ImageFixtures.hpp"
#include "support/PdfWriter.hpp"

namespace fs = std::filesystem;
using ChatKit::ChatStore;
using ChatKit::ChatStoreError;
using ChatKit::ChatThread;
using ChatKit::MessagePart;
using ChatKit::StoredMessage;
using ChatKit::ThreadSampling;
using ChatKit::ThreadScope;
using ChatKit::UUID;
using EngineKit::ChatRole;

namespace ChatKitTests {
namespace {

// Returns the ChatStoreError thrown by f for comparison by value. When f throws nothing, it
// records a failure and returns a filler error so that the test can run on.
template <class F>
ChatStoreError storeErrorOf(F f) {
  try {
    f();
  } catch (const ChatStoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no ChatStoreError thrown";
  return ChatStoreError::threadNotFound(UUID());
}

// Reduces a listing to its titles, keeping the order, which is what the listing tests compare.
std::vector<std::string> titles(const std::vector<ChatThread>& threads) {
  std::vector<std::string> out;
  for (const auto& t : threads) out.push_back(t.title);
  return out;
}

// Construction and routing.

TEST(ChatStoreConstruction, CheckpointFoldersDefaultBesideTheSavedRoot) {
  // A null first argument means there is no database. Both checkpoint folders default to siblings
  // of the saved attachment root, the private one too, although the private attachments lie
  // elsewhere.
  ChatStore store(nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), true,
                  ChatKit::AttachmentStore("/b/attachments", "/tmp/private"));
  EXPECT_EQ(store.checkpointsRoot(), fs::path("/b/checkpoints"));
  EXPECT_EQ(store.privateCheckpointsRoot(), fs::path("/b/private-checkpoints"));

  ChatStore given(nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), false,
                  ChatKit::AttachmentStore("/b/attachments", "/tmp/private"), fs::path("/x/cp"), fs::path("/y/pcp"));
  EXPECT_EQ(given.checkpointsRoot(), fs::path("/x/cp"));
  EXPECT_EQ(given.privateCheckpointsRoot(), fs::path("/y/pcp"));
  EXPECT_FALSE(given.historyEnabled());
  // Constructing a store must not create folders; the paths here are plain values.
  EXPECT_FALSE(fs::exists("/b"));
}

// One row of the routing table: whether there is a database, whether history is on, what the
// caller asks for, and what must come out.
struct RoutingCase {
  bool database;
  bool history;
  bool askPrivate;
  bool expectPrivate;
};

class ChatStoreRouting : public ::testing::TestWithParam<RoutingCase> {};

// A thread is private if there is no database, if history is off or if privacy was asked for. The
// flag on the record and the backend holding it must agree, so each is checked on its own.
TEST_P(ChatStoreRouting, NewThreadIsPrivateAndInMemoryExactlyWhenItMustBe) {
  const RoutingCase& c = GetParam();
  StoreHarness h(c.database, c.history);
  ChatThread t = h->createThread(c.askPrivate, "model", "prompt", "Title");
  EXPECT_EQ(t.isPrivate, c.expectPrivate);
  EXPECT_EQ(h.inMemory(t.id), c.expectPrivate);
  EXPECT_EQ(h.inDatabase(t.id), !c.expectPrivate);
  EXPECT_EQ(t.kind, "main");
  EXPECT_EQ(t.createdAt, t.updatedAt);
  EXPECT_EQ(t.modelID, "model");
  // The thread is found again, and written where it lives.
  h->renameThread(t.id, "Renamed");
  EXPECT_EQ(h->thread(t.id)->title, "Renamed");
}

// Only the first row leads to the database: all three conditions have to be right at once.
INSTANTIATE_TEST_SUITE_P(Table, ChatStoreRouting,
                         ::testing::Values(RoutingCase{true, true, false, false}, RoutingCase{true, true, true, true},
                                           RoutingCase{true, false, false, true}, RoutingCase{true, false, true, true},
                                           RoutingCase{false, true, false, true}, RoutingCase{false, true, true, true},
                                           RoutingCase{false, false, false, true}));

TEST(ChatStoreHistory, SwitchingMovesNothingAndSavedThreadsStayWritable) {
  StoreHarness h;
  ChatThread saved = h->createThread(false, std::nullopt, std::nullopt, "Saved");
  h->setHistoryEnabled(false);
  EXPECT_FALSE(h->historyEnabled());
  ChatThread offChat = h->createThread(false, std::nullopt, std::nullopt, "Off");
  EXPECT_TRUE(offChat.isPrivate);
  EXPECT_TRUE(h.inMemory(offChat.id));

  // The listing still joins both backends with history off: one saved thread and one in memory.
  EXPECT_EQ(h->threads(ThreadScope::all(), false).size(), 2u);
  h->renameThread(saved.id, "Saved renamed");
  EXPECT_EQ(h.persistent->thread(saved.id)->title, "Saved renamed");

  h->setHistoryEnabled(true);
  // Switching history back on does not promote the thread; it stays in memory, and so do later
  // changes to it.
  EXPECT_TRUE(h.inMemory(offChat.id));
  EXPECT_FALSE(h.inDatabase(offChat.id));
  h->renameThread(offChat.id, "Still in memory");
  EXPECT_EQ(h.ephemeral->thread(offChat.id)->title, "Still in memory");

  h->setHistoryEnabled(false);
  h->deleteThread(saved.id);
  EXPECT_FALSE(h.inDatabase(saved.id));
}

TEST(ChatStoreHistory, UnknownThreadIsLookedUpInTheDatabaseAndReportedMissing) {
  StoreHarness h;
  UUID unknown = UUID::random();
  // Reading an unknown thread gives an empty result, while changing one throws.
  EXPECT_EQ(h->thread(unknown), std::nullopt);
  EXPECT_EQ(storeErrorOf([&] { h->renameThread(unknown, "x"); }), ChatStoreError::threadNotFound(unknown));
  // A thread that only the in-memory backend holds, without the store having
  // created it there, is not its business: the database answers for it.
  h.ephemeral->insertThread(makeThread(unknown));
  EXPECT_EQ(h->thread(unknown), std::nullopt);
}

TEST(ChatStoreProjects, BackendForProjectPrefersTheDatabase) {
  StoreHarness h;
  UUID both = UUID::random(), memoryOnly = UUID::random();
  h.persistent->insertProject(makeProject(both, "/p/both"));
  h.ephemeral->insertProject(makeProject(both, "/p/both"));
  h.ephemeral->insertProject(makeProject(memoryOnly, "/p/memory"));
  // If both backends hold the project, the database wins. A project found in neither gives a null
  // backend, so callers have to check for it.
  EXPECT_EQ(h->backend(both), h.persistent);
  EXPECT_EQ(h->backend(memoryOnly), h.ephemeral);
  EXPECT_EQ(h->backend(UUID::random()), nullptr);

  StoreHarness noDatabase(false);
  noDatabase.ephemeral->insertProject(makeProject(memoryOnly, "/p/memory"));
  EXPECT_EQ(noDatabase->backend(memoryOnly), noDatabase.ephemeral);
}

// Thread operations.

class ChatStoreThreads : public ::testing::Test {
 protected:
  StoreHarness h;

  // Creates the thread through the store, so that routing applies, then edits the record directly:
  // the setters never change updatedAt, and archiving through the store would clear the pin. It is
  // read again at the end, since the first copy is out of date by then.
  ChatThread make(const std::string& title, bool isPrivate, double updated, bool pinned = false,
                  bool archived = false) {
    ChatThread t = h->createThread(isPrivate, std::nullopt, std::nullopt, title);
    h.edit(t.id, [&](ChatThread& x) {
      x.updatedAt = at(updated);
      x.pinned = pinned;
      x.archived = archived;
    });
    return h->thread(t.id).value();
  }

  // Appends with a chosen date to whichever backend holds the thread, because the store's own
  // append takes no date. Seq numbers follow the order of the calls, starting at 0 in each thread.
  StoredMessage append(const UUID& thread, ChatRole role, std::string content, double created,
                       std::vector<MessagePart> parts = {}, std::optional<std::string> toolCallID = std::nullopt) {
    StoredMessage m = makeMessage(thread, std::move(content), created, role);
    m.partsJSON = StoredMessage::encodeParts(parts);
    m.toolCallID = std::move(toolCallID);
    auto& backend = h.inMemory(thread) ? static_cast<ChatKit::ChatStoreBackend&>(*h.ephemeral) : *h.persistent;
    return backend.appendMessage(m);
  }
};

TEST_F(ChatStoreThreads, ListingJoinsBothBackendsPinnedFirstThenNewest) {
  make("old", false, 100);
  // The dates are out of order on purpose, with one old pinned thread and two threads tied at 200,
  // so that each sorting rule decides at least one place.
  make("new private", true, 300);
  make("pinned old", false, 50, true);
  make("tie saved", false, 200);
  make("tie private", true, 200);
  make("archived", false, 400, false, true);
  ChatThread coding = make("coding", false, 500);
  UUID project = UUID::random();
  h.persistent->insertProject(makeProject(project, "/code"));
  h.edit(coding.id, [&](ChatThread& t) { t.projectID = project; });

  // Pinned comes first despite its date of 50, the rest run from newest to oldest, and in the tie
  // the saved thread precedes the private one. The chats scope leaves out threads that belong to a
  // project.
  EXPECT_THAT(titles(h->threads(ThreadScope::chats(), false)),
              testing::ElementsAre("pinned old", "new private", "tie saved", "tie private", "old"));
  // With archived threads included they are sorted in by date like the others: 400 falls between
  // 500 and 300.
  EXPECT_THAT(
      titles(h->threads(ThreadScope::all(), true)),
      testing::ElementsAre("pinned old", "coding", "archived", "new private", "tie saved", "tie private", "old"));
  EXPECT_THAT(titles(h->threads(ThreadScope::project(project), false)), testing::ElementsAre("coding"));
}

TEST_F(ChatStoreThreads, ArchivingUnpinsAndTheArchiveIgnoresPinning) {
  ChatThread a = make("a", false, 100, true);
  ChatThread b = make("b", true, 200);
  h->setArchived(a.id, true);
  h->setArchived(b.id, true);
  h->setPinned(a.id, true);  // pinned while archived
  // Listed by date, 200 before 100, although a is pinned.
  EXPECT_THAT(titles(h->archivedThreads(ThreadScope::all())), testing::ElementsAre("b", "a"));
  h->setArchived(a.id, false);
  ChatThread back = h->thread(a.id).value();
  EXPECT_FALSE(back.archived);
  EXPECT_TRUE(back.pinned);
  // The pin is cleared at the moment of archiving. That is why the pin set during the archive
  // survived above, while this second round loses it.
  h->setArchived(a.id, true);
  h->setArchived(a.id, false);
  EXPECT_FALSE(h->thread(a.id)->pinned);
}

TEST_F(ChatStoreThreads, SettersChangeOnlyTheirFieldAndNeverUpdatedAt) {
  ChatThread t = make("t", false, 123);
  // Titles and prompts are stored exactly as given, outer blanks included; trimming is left to the
  // caller.
  h->renameThread(t.id, "  spaced  ");
  h->setModel(t.id, "m1");
  h->setPinned(t.id, true);
  h->setReasoningLevel(t.id, "whatever");
  h->setSystemPrompt(t.id, "  keep my blanks \n");
  ChatThread after = h->thread(t.id).value();
  EXPECT_EQ(after.title, "  spaced  ");
  EXPECT_EQ(after.modelID, "m1");
  EXPECT_TRUE(after.pinned);
  EXPECT_EQ(after.reasoningLevel, "whatever");
  EXPECT_EQ(after.systemPrompt, "  keep my blanks \n");
  EXPECT_EQ(after.updatedAt, at(123));

  // A prompt made up of nothing but white space counts as none.
  h->setSystemPrompt(t.id, "  \n");
  h->setModel(t.id, std::nullopt);
  after = h->thread(t.id).value();
  EXPECT_EQ(after.systemPrompt, std::nullopt);
  EXPECT_EQ(after.modelID, std::nullopt);

  h->setSampling(t.id, ThreadSampling{0.5, 0.9, 100});
  // Each call replaces the whole set, so the 0.9 from before is gone and not merged. Values beyond
  // the limits are pulled back: 3.0 to 2.0 and 500000 to 131072.
  h->setSampling(t.id, ThreadSampling{3.0, std::nullopt, 500000});
  EXPECT_EQ(h->thread(t.id)->sampling(), (ThreadSampling{2.0, std::nullopt, 131072}));

  UUID missing = UUID::random();
  // Every operation on a missing thread must report that thread's id, including those that would
  // otherwise have nothing to change.
  for (auto op : std::vector<std::function<void()>>{
           [&] { h->setModel(missing, "m"); }, [&] { h->setSystemPrompt(missing, "p"); },
           [&] { h->setPinned(missing, true); }, [&] { h->setArchived(missing, true); },
           [&] { h->setReasoningLevel(missing, "low"); }, [&] { h->setSampling(missing, {}); },
           [&] { h->setFolder(missing, "f"); }, [&] { h->forkThread(missing, 0); }})
    EXPECT_EQ(storeErrorOf(op), ChatStoreError::threadNotFound(missing));
}

TEST_F(ChatStoreThreads, FilingCleansTheNameAndTakesAnExistingSpelling) {
  ChatThread a = make("a", false, 1), b = make("b", true, 2), c = make("c", false, 3);
  // Line breaks turn into spaces and the outer blanks are trimmed, which leaves "Work Notes".
  h->setFolder(a.id, std::string("  Work\nNotes\r\n "));
  EXPECT_EQ(h->thread(a.id)->folder, "Work Notes");
  h->setFolder(a.id, std::string("Work"));
  // Names are compared without regard to case or accents, so this one matches the "Work" already
  // in use and takes its spelling.
  h->setFolder(b.id, std::string("WÖRK"));  // a private chat takes the saved one's spelling
  EXPECT_EQ(h->thread(b.id)->folder, "Work");
  EXPECT_TRUE(h.inMemory(b.id));
  // The name is cut to 40 characters, which leaves 39 x and a space; trimming after the cut
  // removes the space. Trimming only before it would leave a blank at the end.
  h->setFolder(c.id, std::string(39, 'x') + " " + std::string(10, 'y'));  // 50 characters, the 40th a space
  EXPECT_EQ(h->thread(c.id)->folder, std::string(39, 'x'));
  h->setFolder(c.id, std::string(" \n\t "));
  EXPECT_EQ(h->thread(c.id)->folder, std::nullopt);
  h->setFolder(c.id, std::nullopt);
  EXPECT_EQ(h->thread(c.id)->folder, std::nullopt);

  UUID project = UUID::random();
  h.persistent->insertProject(makeProject(project, "/code"));
  h.edit(c.id, [&](ChatThread& t) { t.projectID = project; });
  // A thread in a project cannot be filed: the call is ignored without an error and the folder
  // stays empty.
  EXPECT_NO_THROW(h->setFolder(c.id, std::string("Work")));
  EXPECT_EQ(h->thread(c.id)->folder, std::nullopt);
  EXPECT_EQ(h->thread(a.id)->updatedAt, at(1));
}

TEST_F(ChatStoreThreads, FilingTakesTheSpellingOfTheFirstChatInListOrder) {
  ChatThread older = make("older", false, 1), pinned = make("pinned", true, 0, true), c = make("c", false, 5);
  // Set directly, because setFolder would turn the second spelling into the first.
  h.edit(older.id, [](ChatThread& t) { t.folder = "work"; });
  h.edit(pinned.id, [](ChatThread& t) { t.folder = "Work"; });  // listed first: pinned
  // "work" belongs to the newer of the two by date, but the pinned thread is listed first and its
  // spelling decides.
  h->setFolder(c.id, std::string("WORK"));
  EXPECT_EQ(h->thread(c.id)->folder, "Work");
}

TEST_F(ChatStoreThreads, RenamingAFolderRewritesEverySpellingInBothBackends) {
  ChatThread a = make("a", false, 1), b = make("b", true, 2), c = make("c", false, 3, false, true);
  ChatThread other = make("other", false, 4);
  h.edit(a.id, [](ChatThread& t) { t.folder = "work"; });
  h.edit(b.id, [](ChatThread& t) { t.folder = "Work"; });
  // Older spellings with outer blanks still belong to the folder, and so do archived threads.
  h.edit(c.id, [](ChatThread& t) { t.folder = " Work "; });
  h.edit(other.id, [](ChatThread& t) { t.folder = "Home"; });
  // Three threads change; the one already in "Home" is not counted. From here on all four share
  // that folder.
  EXPECT_EQ(h->renameFolder("Work", std::string("Home")), 3u);
  for (const auto& id : {a.id, b.id, c.id}) EXPECT_EQ(h->thread(id)->folder, "Home");
  EXPECT_EQ(h->renameFolder("home", std::string("Home")), 0u);  // already exactly that
  EXPECT_EQ(h->renameFolder("Home", std::string(" \n")), 4u);   // cleans to nothing: unfiled
  EXPECT_EQ(h->thread(other.id)->folder, std::nullopt);
  // No thread is filed any more, so there is nothing to match and the count is 0.
  EXPECT_EQ(h->renameFolder("Home", std::nullopt), 0u);
}

TEST(ChatFolders, NamesAndGroups) {
  // Builds one thread per folder name, in the given order, so that the groups can be compared by
  // index.
  auto filed = [](std::vector<std::optional<std::string>> folders) {
    std::vector<ChatThread> threads;
    for (auto& f : folders) {
      ChatThread t(UUID::random(), "t", at(1));
      t.folder = std::move(f);
      threads.push_back(std::move(t));
    }
    return threads;
  };
  namespace F = ChatKit::ChatFolders;
  const auto threads = filed({"Folder 10", "work", std::string("   "), "Alpha", "Work", "folder 2", std::nullopt});
  // Sorting ignores case and reads digits as numbers, so 2 comes before 10. "work" and "Work" are
  // one folder under the spelling met first, and the blank name is none at all.
  EXPECT_EQ(F::names(threads), (std::vector<std::string>{"Alpha", "folder 2", "Folder 10", "work"}));
  const auto groups = F::groups(threads);
  // Four named groups, plus the group without a name at the end. Threads keep their listing order
  // within a group.
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[3].id(), "folder:work");
  EXPECT_EQ(groups[3].threads, (std::vector<ChatThread>{threads[1], threads[4]}));
  EXPECT_EQ(groups[4].name, std::nullopt);
  EXPECT_EQ(groups[4].threads, (std::vector<ChatThread>{threads[2], threads[6]}));  // blank and none

  const auto empty = F::groups({});
  // The unfiled group is there even with no threads, so the result is never an empty list.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].id(), "unfiled");
  EXPECT_TRUE(empty[0].threads.empty());

  EXPECT_TRUE(F::sameFolder("Wörk", "work"));
  EXPECT_FALSE(F::sameFolder("Work", "Works"));
  // Each line-break character becomes its own space, so a carriage return and a line feed give
  // two.
  EXPECT_EQ(F::normalize(std::string("a\r\nb")), "a  b");
  EXPECT_EQ(F::normalize(std::string("a\u2028b")), "a b");
  EXPECT_EQ(F::normalize(std::string(41, 'a')), std::string(40, 'a'));
}

TEST(StoredMessage, FirstTokenTextInTheCLocale) {
  StoredMessage m = makeMessage(UUID::random(), "x");
  EXPECT_EQ(m.firstTokenText(), std::nullopt);
  // A negative time counts as not measured, whereas zero is a valid time and shows as 0.00 s.
  m.firstTokenMs = -1;
  EXPECT_EQ(m.firstTokenText(), std::nullopt);
  // Below 10 seconds there are two decimals, from there on none. The choice is made on the
  // milliseconds before rounding: 9999 is still under the limit and prints as 10.00, while 10000
  // prints as 10.
  for (auto [ms, text] : std::vector<std::pair<std::int64_t, std::string>>{{9'999, "10.00 s to first token"},
                                                                           {10'000, "10 s to first token"},
                                                                           {0, "0.00 s to first token"},
                                                                           {840, "0.84 s to first token"},
                                                                           {12'400, "12 s to first token"}}) {
    m.firstTokenMs = ms;
    EXPECT_EQ(m.firstTokenText(), text) << ms;
  }
}

// A fork copies the conversation, not all of its records: tool calls need their result inside the
// copied range, and results need their call. Titles, dates and ids are adapted, while sampling and
// folder are taken over.
TEST_F(ChatStoreThreads, ForkKeepsAnsweredToolCallsOnly) {
  ChatThread src = make("Source", false, 10);
  h->setSampling(src.id, ThreadSampling{0.7, std::nullopt, 64});
  h->setFolder(src.id, std::string("Work"));
  EngineKit::ChatToolCall answeredCall("call-1", {"read", "{}"});
  EngineKit::ChatToolCall lateCall("call-2", {"write", "{}"});
  MessagePart picture = MessagePart::image({UUID::random(), "p.png"});
  append(src.id, ChatRole::system, "system", 20);
  append(src.id, ChatRole::user, "question", 21, {picture});                             // seq 1
  append(src.id, ChatRole::assistant, "", 22, {MessagePart::toolCall(answeredCall)});    // seq 2
  append(src.id, ChatRole::tool, "result", 23, {}, "call-1");                            // seq 3
  append(src.id, ChatRole::tool, "stray", 24, {}, "call-9");                             // seq 4
  append(src.id, ChatRole::assistant, "let me", 25, {MessagePart::toolCall(lateCall)});  // seq 5
  append(src.id, ChatRole::assistant, "", 26, {MessagePart::toolCall(lateCall)});        // seq 6
  append(src.id, ChatRole::tool, "late", 27, {}, "call-2");                              // seq 7

  // The cut at 6 leaves out the result at seq 7, so call-2 is unanswered. The message at seq 5
  // keeps its text and loses the call; the one at seq 6 has no text either and is dropped whole.
  ChatThread fork = h->forkThread(src.id, 6);
  EXPECT_EQ(fork.title, "Source (fork)");
  EXPECT_FALSE(fork.isPrivate);
  EXPECT_TRUE(h.inDatabase(fork.id));
  EXPECT_EQ(fork.sampling(), (ThreadSampling{0.7, std::nullopt, 64}));
  EXPECT_EQ(fork.folder, "Work");
  // The date of the last message that was kept, seq 5, and not that of the source thread or of the
  // cut.
  EXPECT_EQ(fork.updatedAt, at(25));

  auto messages = h.persistent->messages(fork.id);
  // Out of the seven messages up to the cut, the system message, the stray result and the emptied
  // message at seq 6 are missing.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].content, "question");
  EXPECT_EQ(messages[0].partsJSON, std::nullopt);  // the picture stays behind
  EXPECT_EQ(messages[1].toolCalls(), std::vector{answeredCall});
  EXPECT_EQ(messages[2].content, "result");
  EXPECT_EQ(messages[3].content, "let me");
  EXPECT_TRUE(messages[3].toolCalls().empty());  // its reply lies after the cut
  EXPECT_EQ(messages[3].createdAt, at(25));
  // Copies must have ids of their own, since messages are looked up by id.
  for (const auto& source : h->messages(src.id))
    for (const auto& copy : messages) EXPECT_NE(copy.id, source.id);
}

TEST_F(ChatStoreThreads, ForkBeforeEveryMessageIsEmptyAndDatedNow) {
  ChatThread src = make("Source", false, 10);
  append(src.id, ChatRole::user, "hello", 20);
  auto before = std::chrono::system_clock::now();
  // A cut of -1 lies before seq 0. With no message to take a date from, the fork is dated by the
  // clock.
  ChatThread fork = h->forkThread(src.id, -1);
  EXPECT_TRUE(h->thread(fork.id).has_value());
  EXPECT_TRUE(h.persistent->messages(fork.id).empty());
  // The added millisecond allows for a date held less finely than the clock reads.
  EXPECT_GE(fork.updatedAt + std::chrono::milliseconds(1), before);
}

TEST_F(ChatStoreThreads, ForkPrivacyFollowsTheSourceAndTheHistorySwitch) {
  ChatThread privateSource = make("p", true, 10);
  // A fork of a private thread stays private even with history on, so private text cannot slip
  // into the database this way.
  EXPECT_TRUE(h->forkThread(privateSource.id, 0).isPrivate);
  ChatThread saved = make("s", false, 10);
  EXPECT_FALSE(h->forkThread(saved.id, 0).isPrivate);
  h->setHistoryEnabled(false);
  ChatThread fork = h->forkThread(saved.id, 0);
  EXPECT_TRUE(fork.isPrivate);
  EXPECT_TRUE(h.inMemory(fork.id));
}

// Each message takes its own date, but never one earlier than the message before it; a missing
// date takes over the previous one, or the chat's date at the start.
TEST_F(ChatStoreThreads, ImportDatesNeverGoBackwards) {
  ChatKit::ImportedChat chat{"Imported",
                             at(1000),
                             "Be brief.",
                             {{ChatRole::user, "first", std::nullopt},
                              {ChatRole::assistant, "second", at(2000)},
                              {ChatRole::user, "third", at(1500)},
                              {ChatRole::assistant, "fourth", std::nullopt}}};
  ChatThread t = h->importChat(chat);
  EXPECT_TRUE(h.inDatabase(t.id));
  EXPECT_EQ(t.title, "Imported");
  EXPECT_EQ(t.systemPrompt, "Be brief.");
  EXPECT_EQ(t.createdAt, at(1000));
  EXPECT_EQ(t.updatedAt, at(2000));
  std::vector<ChatKit::Date> times;
  for (const auto& m : h.persistent->messages(t.id)) times.push_back(m.createdAt);
  // The first message has no date and gets the chat's 1000. The third says 1500 and is raised to
  // 2000, and the undated fourth stays at 2000, which also becomes the thread's updatedAt.
  EXPECT_THAT(times, testing::ElementsAre(at(1000), at(2000), at(2000), at(2000)));

  h->setHistoryEnabled(false);
  auto before = std::chrono::system_clock::now();
  ChatThread undated = h->importChat({"Undated", std::nullopt, std::nullopt, {{ChatRole::user, "hi", std::nullopt}}});
  EXPECT_TRUE(undated.isPrivate);
  auto messages = h.ephemeral->messages(undated.id);
  ASSERT_EQ(messages.size(), 1u);
  // With no date anywhere the import uses one reading of the clock for thread and message alike.
  EXPECT_EQ(messages[0].createdAt, undated.createdAt);
  EXPECT_GE(undated.createdAt, before);
}

TEST_F(ChatStoreThreads, DeleteRemovesRecordsAttachmentFolderAndCheckpointFolders) {
  for (bool isPrivate : {false, true}) {
    ChatThread t = make("t", isPrivate, 10);
    auto imported = h->importAttachment(
        [&] {
          fs::path p = h.dir.path / "src" / "note.txt";
          writeFile(p, "note");
          return p;
        }(),
        t.id);
    auto& backend = isPrivate ? static_cast<ChatKit::ChatStoreBackend&>(*h.ephemeral) : *h.persistent;
    auto session = makeSession(t.id, 5);
    // The session is added to the backend directly; its checkpoint folder is written by hand
    // below, so that deleting the thread has one to find.
    backend.addSession(session);
    const fs::path& cpRoot = isPrivate ? h->privateCheckpointsRoot() : h->checkpointsRoot();
    fs::path sessionFolder = cpRoot / session.id.uuidString();
    writeFile(sessionFolder / "0" / "manifest.json", "{}");
    fs::path threadFolder = h->files().root(isPrivate) / t.id.uuidString();
    // Confirms that the attachment really lies in the folder whose removal is tested next.
    ASSERT_TRUE(fs::exists(threadFolder / fs::path(imported.attachment.path).filename()));

    h->deleteThread(t.id);
    EXPECT_FALSE(h.inDatabase(t.id) || h.inMemory(t.id));
    EXPECT_FALSE(fs::exists(threadFolder));
    EXPECT_FALSE(fs::exists(sessionFolder));
    // Only the session's own folder may go, not the root it shares with other threads.
    EXPECT_TRUE(fs::exists(cpRoot));
    h->deleteThread(t.id);  // gone already, and its folder too: still fine
  }
}

// Attachments through the store.

class ChatStoreAttachments : public ChatStoreThreads {
 protected:
  // Writes a small text file to import from, in a folder apart from the store's own roots.
  fs::path source(const std::string& name, const std::string& text) {
    fs::path p = h.dir.path / "src" / name;
    writeFile(p, text);
    return p;
  }
  fs::path picture() {
    fs::path p = h.dir.path / "src" / "pic.png";
    fs::create_directories(p.parent_path());
    writePNG(p, 8, 8);
    return p;
  }
  // A scan: a first page without text, whose recognition reports progress,
  // and a page with text of its own.
  fs::path scan() {
    fs::path p = h.dir.path / "src" / "scan.pdf";
    // The first page has a size but no text, and the second has text at a given position.
    TestSupport::PdfPage blank, text;
    blank.width = 100;
    blank.height = 50;
    text.text(72, 700, 12, "A page of ordinary text");
    writeFile(p, TestSupport::pdfFile({blank, text}));
    return p;
  }
};

TEST_F(ChatStoreAttachments, ImportGoesUnderTheRootOfTheThreadsKind) {
  ChatThread saved = make("s", false, 1), inMemory = make("p", true, 1);
  auto a = h->importAttachment(source("a.txt", "A"), saved.id).attachment;
  auto b = h->importAttachment(picture(), inMemory.id).attachment;
  EXPECT_EQ(b.kind, ChatKit::StoredAttachment::Kind::image);
  // The stored path is relative to a root, and the thread's kind decides which root that is.
  EXPECT_EQ(h->fileURL(a), h->files().savedRoot() / a.path);
  EXPECT_EQ(h->fileURL(b), h->files().privateRoot() / b.path);
  EXPECT_TRUE(fs::exists(*h->fileURL(b)));
  EXPECT_EQ(h->attachments(saved.id), std::vector{a});
  EXPECT_EQ(h->attachments(inMemory.id), std::vector{b});
  EXPECT_EQ(h.persistent->attachments(saved.id), std::vector{a});

  StoreHarness noDatabase(false);
  // Asked for as saved, but without a database the thread is private, so its file belongs under
  // the private root.
  ChatThread t = noDatabase->createThread(false, std::nullopt, std::nullopt, "t");
  auto c = noDatabase->importAttachment(source("c.txt", "C"), t.id).attachment;
  EXPECT_TRUE(fs::exists(noDatabase->files().privateRoot() / c.path));
}

TEST_F(ChatStoreAttachments, ImportIntoAnUnknownThreadWritesNothing) {
  UUID unknown = UUID::random();
  EXPECT_EQ(storeErrorOf([&] { h->importAttachment(source("a.txt", "A"), unknown); }),
            ChatStoreError::threadNotFound(unknown));
  // The thread is checked before any file is copied; even the root folder has not been created.
  EXPECT_FALSE(fs::exists(h->files().savedRoot()));
}

TEST_F(ChatStoreAttachments, ThreadDeletedWhileTheImportRunsLeavesNoFiles) {
  for (bool isPrivate : {false, true}) {
    ChatThread t = make("t", isPrivate, 1);
    // The progress callback runs on the import's worker while the store is
    // free: the thread is deleted in the middle of the import.
    auto progress = [&](int, int) { h->deleteThread(t.id); };
    // Once the import is done, the store has to notice that the thread is gone, report it as
    // missing and remove what was written meanwhile, or the files would belong to no one.
    EXPECT_EQ(storeErrorOf([&] { h->importAttachment(scan(), t.id, true, {}, progress); }),
              ChatStoreError::threadNotFound(t.id));
    EXPECT_FALSE(fs::exists(h->files().root(isPrivate) / t.id.uuidString())) << isPrivate;
  }
}

TEST_F(ChatStoreAttachments, CancelledImportFailsWithoutARecord) {
  ChatThread t = make("t", false, 1);
  conc::CancellationToken cancel;
  // Cancelling from the progress callback makes sure that the import is already under way when it
  // is stopped.
  auto progress = [&](int, int) { cancel.cancel(); };
  EXPECT_THROW(h->importAttachment(scan(), t.id, true, {}, progress, cancel), conc::CancellationError);
  EXPECT_TRUE(h->attachments(t.id).empty());
}

TEST_F(ChatStoreAttachments, DeletionTouchesOnlyTheNamedThreadsAttachments) {
  ChatThread t = make("t", false, 1), other = make("o", false, 1);
  auto keep = h->importAttachment(source("keep.txt", "K"), t.id).attachment;
  auto drop = h->importAttachment(source("drop.txt", "D"), t.id).attachment;
  auto foreign = h->importAttachment(source("foreign.txt", "F"), other.id).attachment;
  // The list mixes an attachment of this thread, one of another thread and an unknown id. The last
  // two are skipped without an error, so the other thread keeps its record and file.
  h->deleteAttachments({drop.id, foreign.id, UUID::random()}, t.id);
  EXPECT_EQ(h->attachments(t.id), std::vector{keep});
  EXPECT_EQ(h->attachments(other.id), std::vector{foreign});
  EXPECT_FALSE(fs::exists(*h->fileURL(drop)));
  // The text extracted on import is a second file of its own and has to be deleted with the
  // original.
  EXPECT_FALSE(fs::exists(h->files().savedRoot() / *drop.extractedTextPath));
  EXPECT_TRUE(fs::exists(*h->fileURL(foreign)));
  h->deleteAttachment(keep.id, t.id);
  EXPECT_TRUE(h->attachments(t.id).empty());
}

}  // namespace
}  // namespace ChatKitTests
