// The contract of the chat store backends, run on both implementations. Where
// they knowingly differ the expectation comes from BackendDifferences.
#include <ChatKit/store/ChatStoreBackend.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ChatStoreFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using EngineKit::ChatRole;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// Runs one set of expectations against a persistent and an in-memory chat store, both reached
// through ChatStoreBackend. The typed fixture holds a backend for the running test and offers
// helpers that append messages, read back the live ones and check which error a call throws. Where
// the stores differ on purpose, a test branches on a flag of BackendDifferences, so a difference
// that no flag covers fails for one of them. Most checks read the state back after a call, also
// after a failed one, to show that nothing was half written. This first test covers error equality
// by case and id, on which the error helpers rely.
TEST(ChatStoreErrorValue, EqualByCaseAndID) {
  EXPECT_EQ(ChatStoreError::threadNotFound(threadA), ChatStoreError::threadNotFound(threadA));
  EXPECT_FALSE(ChatStoreError::threadNotFound(threadA) == ChatStoreError::messageNotFound(threadA));
  EXPECT_FALSE(ChatStoreError::projectNotFound(threadA) == ChatStoreError::projectNotFound(threadB));
  std::hash<ChatStoreError> hash;
  EXPECT_EQ(hash(ChatStoreError::projectRootInUse(projectP)), hash(ChatStoreError::projectRootInUse(projectP)));
  // Unequal values are not bound to have unequal hashes, but this pair shares the id, so it shows
  // that the case goes into the hash as well.
  EXPECT_NE(hash(ChatStoreError::threadNotFound(threadA)), hash(ChatStoreError::messageNotFound(threadA)));
}

// GoogleTest builds a new fixture object for every test, so no test sees the records of another.
// As the fixture is a template, its members are reached through this-> inside the tests.
template <class Backend>
class ChatStoreContract : public ::testing::Test {
 protected:
  // Must stay declared before store: members are initialised in the order of declaration, and
  // store is a reference into this object.
  Backend backend;
  ChatStoreBackend& store = backend.store;
  const BackendDifferences& differs = Backend::differs;

  // Appends messages with the given contents and returns them as stored.
  std::vector<StoredMessage> append(const UUID& threadID, std::initializer_list<const char*> contents,
                                    double created = 200) {
    std::vector<StoredMessage> out;
    // The returned copy is kept instead of the one passed in, because it carries the seq that the
    // store assigned.
    for (const char* content : contents) out.push_back(store.appendMessage(makeMessage(threadID, content, created)));
    return out;
  }

  // The numbers come in the order in which the store lists the messages and are not sorted here,
  // so comparing with ElementsAre checks the listing order too.
  std::vector<std::int64_t> liveSeqs(const UUID& threadID) {
    std::vector<std::int64_t> out;
    for (const auto& m : store.messages(threadID)) out.push_back(m.seq);
    return out;
  }

  std::vector<std::string> liveContents(const UUID& threadID) {
    std::vector<std::string> out;
    for (const auto& m : store.messages(threadID)) out.push_back(m.content);
    return out;
  }

  // A set drops the ranking and counts a message once however often it is hit, so tests using this
  // helper compare which messages match, not their order. Tests that care about the limit call
  // search directly.
  std::set<UUID> hitMessages(std::string_view query, const ThreadScope& scope = ThreadScope::all(),
                             std::int64_t limit = 50) {
    std::set<UUID> out;
    for (const auto& hit : store.search(query, scope, limit)) out.insert(hit.messageID);
    return out;
  }

  // Catches only ChatStoreError. An exception of another type passes through and fails the test,
  // so a database error cannot pass for the store's own.
  template <class F>
  void expectStoreError(F&& call, ChatStoreError expected) {
    try {
      call();
      ADD_FAILURE() << "no error thrown";
    } catch (const ChatStoreError& e) {
      EXPECT_EQ(e, expected);
    }
  }

  // A missing record reported either as the store's error or as the
  // database's record-not-found error, as the table says.
  template <class F>
  void expectMissing(F&& call, bool storeError, ChatStoreError expected) {
    if (storeError)
      expectStoreError(call, expected);
    else
      EXPECT_THROW(call(), sql::RecordNotFound);
  }
};

using Backends = ::testing::Types<PersistentBackend, EphemeralBackend>;
// Without this class GoogleTest would number the typed suites, and a failure would not say which
// store it came from.
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Whatever is not the persistent backend is called Ephemeral, so a third type in the list
    // would need a branch of its own here.
    return std::is_same_v<T, PersistentBackend> ? "Persistent" : "Ephemeral";
  }
};
TYPED_TEST_SUITE(ChatStoreContract, Backends, BackendNames);

TYPED_TEST(ChatStoreContract, ThreadsAreStoredListedLatestFirstAndDeletedWithEverythingTheyHold) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA, "A", 100));
  store.insertThread(makeThread(threadB, "B", 300));
  // Inserted as A, B, C with the times 100, 300 and 200: neither the order of insertion nor its
  // reverse gives the expected B, C, A.
  UUID threadC = UUID::random();
  store.insertThread(makeThread(threadC, "C", 200));
  EXPECT_EQ(store.thread(threadA), makeThread(threadA, "A", 100));
  EXPECT_EQ(store.thread(UUID::random()), std::nullopt);

  std::vector<std::string> titles;
  for (const auto& t : store.allThreads()) titles.push_back(t.title);
  EXPECT_THAT(titles, ElementsAre("B", "C", "A"));

  // The time stays at 100 and the stored thread must equal this record in full, so an update
  // writes updatedAt as given and does not stamp it.
  ChatThread renamed = makeThread(threadA, "Renamed", 100);
  renamed.pinned = true;
  renamed.temperature = 0.5;
  store.updateThread(renamed);
  EXPECT_EQ(store.thread(threadA), renamed);

  // Everything filed under B goes with it; A keeps its own.
  this->append(threadB, {"one", "two"});
  // Archives from seq 1 on, so "two" is archived and "one" stays live, and the delete has both
  // kinds to remove. The messages list shows only live ones; that "two" has gone too is seen from
  // nextSeq falling back to 0.
  store.archiveMessages(threadB, 1, at(500));
  store.addAttachment(makeAttachment(threadB, "b.txt"));
  auto session = makeSession(threadB, 50);
  store.addSession(session);
  // A checkpoint hangs on the session and not directly on the thread, so this record tests the
  // second level of the delete.
  store.addCheckpoint(makeCheckpoint(session.id, 1));
  this->append(threadA, {"kept"});
  store.deleteThread(threadB);
  store.deleteThread(UUID::random());  // unknown: no error
  EXPECT_EQ(store.thread(threadB), std::nullopt);
  EXPECT_THAT(store.messages(threadB), IsEmpty());
  EXPECT_EQ(store.nextSeq(threadB), 0);  // archived messages went too
  EXPECT_THAT(store.attachments(threadB), IsEmpty());
  EXPECT_THAT(store.sessions(threadB), IsEmpty());
  EXPECT_THAT(store.checkpoints(session.id), IsEmpty());
  EXPECT_THAT(this->liveContents(threadA), ElementsAre("kept"));
}

// A thread can enter the store in two ways, by insertThread and together with its first session by
// startSession. Both must treat the private flag alike.
TYPED_TEST(ChatStoreContract, PrivateFlagIsKeptOnlyWhereTheTableSaysSo) {
  ChatThread priv = makeThread(threadA);
  priv.isPrivate = true;
  this->store.insertThread(priv);
  ChatThread session = makeThread(threadB);
  session.isPrivate = true;
  this->store.startSession(session, makeSession(threadB, 1));
  EXPECT_EQ(this->store.thread(threadA)->isPrivate, this->differs.keepsPrivateFlag);
  EXPECT_EQ(this->store.thread(threadB)->isPrivate, this->differs.keepsPrivateFlag);
  EXPECT_EQ(this->store.sessions(threadB).size(), 1u);
}

// A failed update must not create the record it was meant to change, so the lists are read
// afterwards whichever way the failure was reported.
TYPED_TEST(ChatStoreContract, UpdatesOfMissingRecordsFailAsTheTableSays) {
  auto& store = this->store;
  this->expectMissing([&] { store.updateThread(makeThread(threadA)); }, this->differs.missingUpdateIsStoreError,
                      ChatStoreError::threadNotFound(threadA));
  this->expectMissing([&] { store.updateProject(makeProject(projectP, "/p")); },
                      this->differs.missingUpdateIsStoreError, ChatStoreError::projectNotFound(projectP));
  store.insertThread(makeThread(threadA));
  auto session = makeSession(threadA, 1);
  // Sessions have a flag of their own: a store may pass over the update of an unknown session in
  // silence. In both cases no session may appear.
  if (this->differs.missingSessionUpdateThrows)
    EXPECT_THROW(store.updateSession(session), sql::RecordNotFound);
  else
    EXPECT_NO_THROW(store.updateSession(session));
  EXPECT_THAT(store.sessions(threadA), IsEmpty());
  EXPECT_EQ(store.thread(threadA), makeThread(threadA));
  EXPECT_THAT(store.allProjects(), IsEmpty());
}

// Numbering: the store assigns seq, archived messages count, deleted live
// numbers at the top are given again.
TYPED_TEST(ChatStoreContract, SequenceNumbersCountArchivedMessages) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  EXPECT_EQ(store.nextSeq(threadA), 0);
  // An unknown thread gets the same answer as an empty one, so nextSeq cannot be used to learn
  // whether a thread exists.
  EXPECT_EQ(store.nextSeq(UUID::random()), 0);
  auto first = this->append(threadA, {"zero", "one"});
  EXPECT_EQ(first[0].seq, 0);
  EXPECT_EQ(first[1].seq, 1);

  // Archiving from seq 0 takes both messages. The next number is still 2, one above the highest
  // archived seq; numbering by live messages alone would give 0 again and clash with an archived
  // one.
  store.archiveMessages(threadA, 0, at(300));
  EXPECT_THAT(store.messages(threadA), IsEmpty());
  EXPECT_EQ(store.nextSeq(threadA), 2);
  EXPECT_EQ(store.appendMessage(makeMessage(threadA, "two")).seq, 2);

  // Ten archived (0..9) and none live: the next is 10.
  store.insertThread(makeThread(threadB));
  for (int i = 0; i < 10; ++i) store.appendMessage(makeMessage(threadB, "m"));
  // After this no live message is left in the thread, so the number 10 can only come from the
  // archived ones.
  store.archiveMessages(threadB, 0, at(300));
  EXPECT_EQ(store.nextSeq(threadB), 10);
  EXPECT_EQ(store.appendMessage(makeMessage(threadB, "m")).seq, 10);
}

TYPED_TEST(ChatStoreContract, DeletingLiveMessagesLeavesArchivedOnesAndFreesTopNumbers) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  auto m = this->append(threadA, {"0", "1", "2", "3", "4", "5"});
  // The bound is included: 3, 4 and 5 go, the highest seq left is 2, and the next append gets 3
  // again.
  store.deleteMessages(threadA, 3);
  EXPECT_THAT(this->liveSeqs(threadA), ElementsAre(0, 1, 2));
  EXPECT_EQ(store.appendMessage(makeMessage(threadA, "3 again")).seq, 3);

  // Archive 2 and 3; deleting everything live from 0 keeps them, so their
  // numbers stay taken.
  store.archiveMessages(threadA, 2, at(300));
  EXPECT_THAT(this->liveSeqs(threadA), ElementsAre(0, 1));
  // Only 0 and 1 are live here and are deleted. The archived 2 and 3 remain, so the next number is
  // 3 + 1 = 4.
  store.deleteMessages(threadA, 0);
  EXPECT_THAT(store.messages(threadA), IsEmpty());
  EXPECT_EQ(store.nextSeq(threadA), 4);

  // By id: only live messages of the named thread; unknown ids and an empty list do nothing.
  store.insertThread(makeThread(threadB));
  auto b = this->append(threadB, {"b0", "b1", "b2"});
  auto a = this->append(threadA, {"a4"});
  // Of the four ids only b[0] is a live message of thread B. a[0] lives in thread A, m[2] is
  // archived there, and the random one is unknown; these three are passed over without an error.
  store.deleteMessages(std::vector<UUID>{b[0].id, a[0].id, UUID::random(), m[2].id}, threadB);
  store.deleteMessages(std::vector<UUID>{}, threadB);
  EXPECT_THAT(this->liveContents(threadB), ElementsAre("b1", "b2"));
  EXPECT_THAT(this->liveContents(threadA), ElementsAre("a4"));
  // a4 took seq 4 and is still there, so the next number is 5.
  EXPECT_EQ(store.nextSeq(threadA), 5);
}

TYPED_TEST(ChatStoreContract, MovingAMessageToTheEndListsItLast) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  store.insertThread(makeThread(threadB));
  auto m = this->append(threadA, {"a", "b", "c"});
  auto other = this->append(threadB, {"x"});

  // The highest seq is 2, so "a" moves from 0 to 3. The others are not renumbered, and 0 stays a
  // gap.
  EXPECT_EQ(store.moveMessageToEnd(m[0].id, threadA), 3);
  EXPECT_THAT(this->liveContents(threadA), ElementsAre("b", "c", "a"));
  EXPECT_THAT(this->liveSeqs(threadA), ElementsAre(1, 2, 3));

  // The last message: the in-memory store numbers without the moved message.
  std::int64_t again = store.moveMessageToEnd(m[0].id, threadA);
  // "a" is already last with seq 3. A store that counts it takes 3 + 1 = 4; one that leaves it out
  // sees 2 as the highest and gives 3 again. The listed order is the same for both.
  EXPECT_EQ(again, this->differs.moveCountsMovedMessage ? 4 : 3);
  EXPECT_THAT(this->liveContents(threadA), ElementsAre("b", "c", "a"));

  // An archived number above it is never reused, by either store.
  store.archiveMessages(threadA, 2, at(300));  // archives "c" and "a"
  EXPECT_THAT(this->liveContents(threadA), ElementsAre("b"));
  // "b" must land above the archived "a", whose seq is the value in again. That makes 5 or 4,
  // depending on the store.
  EXPECT_EQ(store.moveMessageToEnd(m[1].id, threadA), again + 1);

  // For this call an archived message counts as missing, and so does a message of another thread.
  // Both stores agree here, so no flag is asked.
  this->expectStoreError([&] { store.moveMessageToEnd(m[2].id, threadA); }, ChatStoreError::messageNotFound(m[2].id));
  this->expectStoreError([&] { store.moveMessageToEnd(other[0].id, threadA); },
                         ChatStoreError::messageNotFound(other[0].id));
  EXPECT_THAT(this->liveContents(threadB), ElementsAre("x"));
}

TYPED_TEST(ChatStoreContract, AppendingMovesThreadTimeButNeverLowersTheProjects) {
  auto& store = this->store;
  // An append to an unknown thread must not create the thread or leave a message behind, which the
  // next two checks read back.
  this->expectStoreError([&] { store.appendMessage(makeMessage(threadA, "lost")); },
                         ChatStoreError::threadNotFound(threadA));
  EXPECT_THAT(store.allThreads(), IsEmpty());
  EXPECT_EQ(store.nextSeq(threadA), 0);

  store.insertProject(makeProject(projectP, "/code/p", 1000));
  store.insertThread(makeThread(threadA, "A", 1000, projectP));
  // The message is older than its thread and project, which both stand at 1000. The thread takes
  // the time of the message even though that moves it back to 400, while the project keeps the
  // later time.
  auto stored = store.appendMessage(makeMessage(threadA, "early", 400));
  EXPECT_EQ(stored.seq, 0);
  EXPECT_EQ(stored.content, "early");
  EXPECT_EQ(store.thread(threadA)->updatedAt, at(400));
  EXPECT_EQ(store.project(projectP)->updatedAt, at(1000));
  // Now the message is newer than both, so thread and project move to 2000 together.
  store.appendMessage(makeMessage(threadA, "late", 2000));
  EXPECT_EQ(store.thread(threadA)->updatedAt, at(2000));
  EXPECT_EQ(store.project(projectP)->updatedAt, at(2000));
}

TYPED_TEST(ChatStoreContract, MessageFieldsChangeByIDAndKeepTheirPlace) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  store.insertThread(makeThread(threadB));
  auto m = this->append(threadA, {"draft", "second"});

  // finishMessage: unset stats fields keep the stored values; no reason is kept.
  StoredMessage withStats = m[0];
  // Empty stats replace the content and nothing else. The three calls build on one another, and
  // the expected record is put together by hand and compared only after the last.
  store.finishMessage(m[0].id, "only content", TurnStats{});
  TurnStats outOnly;
  outOnly.tokensOut = 12;
  outOnly.finishReason = "length";
  // Sets tokensOut to 12. The next call leaves that field unset, and the 12 must survive it. The
  // finish reason is given here but has no place in the expected message.
  store.finishMessage(m[0].id, "final", outOnly);
  TurnStats more;
  more.tokensIn = 3;
  more.reasoning = "thought";
  more.firstTokenMs = 40;
  store.finishMessage(m[0].id, "final", more);
  withStats.content = "final";
  withStats.tokensOut = 12;
  withStats.tokensIn = 3;
  withStats.reasoning = "thought";
  withStats.firstTokenMs = 40;
  EXPECT_EQ(store.messages(threadA)[0], withStats);

  store.setParts(R"([{"type":"x"}])", m[1].id);
  RunSummary summary{at(100), 13000, 2, 1};
  store.setRunSummary(summary, m[1].id);
  EXPECT_EQ(store.messages(threadA)[1].partsJSON, R"([{"type":"x"}])");
  EXPECT_EQ(store.messages(threadA)[1].runSummary, summary);
  // Clearing both values must bring back the message exactly as it was first stored, which also
  // shows that the two setters change no other field.
  store.setParts(std::nullopt, m[1].id);
  store.setRunSummary(std::nullopt, m[1].id);
  EXPECT_EQ(store.messages(threadA)[1], m[1]);

  // updateMessage keeps the stored seq and thread.
  StoredMessage moved = m[1];
  moved.seq = 77;
  moved.threadID = threadB;
  moved.content = "edited";
  moved.compactedInto = "X";
  // The record asks for seq 77 in thread B. Content and compactedInto are taken over, but the
  // message stays in thread A at seq 1, so an update cannot be used to move or renumber it.
  store.updateMessage(moved);
  StoredMessage expected = moved;
  expected.seq = 1;
  expected.threadID = threadA;
  EXPECT_EQ(store.messages(threadA)[1], expected);
  EXPECT_THAT(store.messages(threadB), IsEmpty());

  UUID unknown = UUID::random();
  this->expectStoreError([&] { store.finishMessage(unknown, "x", std::nullopt); },
                         ChatStoreError::messageNotFound(unknown));
  this->expectStoreError([&] { store.setRunSummary(summary, unknown); }, ChatStoreError::messageNotFound(unknown));
  // This message has an id that was not stored, although its thread exists, so the error must name
  // the message and not the thread.
  StoredMessage stranger = makeMessage(threadA, "x");
  this->expectStoreError([&] { store.updateMessage(stranger); }, ChatStoreError::messageNotFound(stranger.id));
  if (this->differs.setPartsThrowsForUnknownID)
    this->expectStoreError([&] { store.setParts("[]", unknown); }, ChatStoreError::messageNotFound(unknown));
  else
    EXPECT_NO_THROW(store.setParts("[]", unknown));
}

TYPED_TEST(ChatStoreContract, ArchivedMessagesAreReachedByIDOnlyWhereTheTableSaysSo) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  auto m = this->append(threadA, {"live", "archived"});
  store.archiveMessages(threadA, 1, at(300));
  UUID id = m[1].id;
  // The calls are collected as functions so that one loop can put them through the same branch.
  // They capture by reference and are run before the test returns, while the id and messages still
  // exist.
  std::vector<std::function<void()>> calls{
      [&] { store.finishMessage(id, "x", std::nullopt); },
      [&] {
        store.setRunSummary(RunSummary{at(1), 1, 0, 0}, id);
      },
      [&] {
        StoredMessage edited = m[1];
        // m[1] was returned before the archiving, so its copy has no archive time. Without this
        // line the update could write the message back as a live one, and the last check of the
        // test would find it.
        edited.archivedAt = at(300);
        edited.content = "edited";
        store.updateMessage(edited);
      },
      [&] { store.setParts("[]", id); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The calls have no names, so the index in the trace tells which of them failed.
    SCOPED_TRACE(i);
    if (this->differs.reachesArchivedByID)
      EXPECT_NO_THROW(calls[i]());
    else
      this->expectStoreError(calls[i], ChatStoreError::messageNotFound(id));
  }
  // Either way the archived message stays out of the live list.
  EXPECT_THAT(this->liveContents(threadA), ElementsAre("live"));
}

TYPED_TEST(ChatStoreContract, CompactionMarksHoldTheSummaryIDInUpperCase) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  store.insertThread(makeThread(threadB));
  auto m = this->append(threadA, {"a", "b", "summary"});
  auto other = this->append(threadB, {"x"});
  UUID summary = m[2].id;

  // An empty list of ids is allowed and changes nothing, just as for clearCompacted further down.
  store.markCompacted({}, summary, threadA);
  // The thread argument limits the call: the message of thread B and the unknown id are left out
  // without an error, and the two of thread A are marked.
  store.markCompacted({m[0].id, m[1].id, other[0].id, UUID::random()}, summary, threadA);
  auto live = store.messages(threadA);
  EXPECT_EQ(live[0].compactedInto, summary.uuidString());
  EXPECT_EQ(live[1].compactedInto, summary.uuidString());
  EXPECT_EQ(live[2].compactedInto, std::nullopt);
  EXPECT_EQ(store.messages(threadB)[0].compactedInto, std::nullopt);  // another thread's message

  store.clearCompacted({}, threadA);
  store.clearCompacted({m[0].id}, threadA);
  // The list is a copy taken earlier, so it has to be read again to see the cleared mark. Only "a"
  // was named, so "b" must keep its summary id.
  live = store.messages(threadA);
  EXPECT_EQ(live[0].compactedInto, std::nullopt);
  EXPECT_EQ(live[1].compactedInto, summary.uuidString());
}

TYPED_TEST(ChatStoreContract, ProjectsAreFoundByIDAndRootAndDeletedWithTheirThreads) {
  auto& store = this->store;
  UUID other = UUID::random();
  store.insertProject(makeProject(projectP, "/code/p", 100));
  store.insertProject(makeProject(other, "/code/other", 200));
  EXPECT_EQ(store.project(projectP), makeProject(projectP, "/code/p", 100));
  // The explicit std::string picks the lookup by root path; the calls with a UUID pick the one by
  // id.
  EXPECT_EQ(store.project(std::string("/code/other"))->id, other);
  EXPECT_EQ(store.project(std::string("/code/none")), std::nullopt);
  EXPECT_EQ(store.project(UUID::random()), std::nullopt);
  std::vector<UUID> order;
  for (const auto& p : store.allProjects()) order.push_back(p.id);
  // The project updated at 200 comes before the one at 100, although it was inserted second.
  EXPECT_THAT(order, ElementsAre(other, projectP));

  StoredProject renamed = makeProject(projectP, "/code/p", 100);
  renamed.name = "Renamed";
  renamed.allowCoding = false;
  store.updateProject(renamed);
  EXPECT_EQ(store.project(projectP), renamed);

  UUID plain = UUID::random();
  UUID otherThread = UUID::random();
  // One thread in the project to be deleted, one in no project and one in another project: only
  // the first may go, along with its messages.
  store.insertThread(makeThread(threadA, "in P", 100, projectP));
  store.insertThread(makeThread(plain, "plain"));
  store.insertThread(makeThread(otherThread, "in other", 100, other));
  this->append(threadA, {"gone"});
  store.deleteProject(projectP);
  // Deleting an unknown project is no error and removes nothing.
  store.deleteProject(UUID::random());
  EXPECT_EQ(store.project(projectP), std::nullopt);
  EXPECT_EQ(store.thread(threadA), std::nullopt);
  EXPECT_THAT(store.messages(threadA), IsEmpty());
  EXPECT_NE(store.thread(plain), std::nullopt);
  EXPECT_NE(store.thread(otherThread), std::nullopt);
  EXPECT_NE(store.project(other), std::nullopt);
}

TYPED_TEST(ChatStoreContract, UniquenessIsEnforcedOnlyByTheDatabase) {
  auto& store = this->store;
  store.insertProject(makeProject(projectP, "/same"));
  auto twin = makeProject(UUID::random(), "/same");
  store.insertThread(makeThread(threadA, "first"));
  auto session = makeSession(threadA, 1);
  store.addSession(session);
  store.addCheckpoint(makeCheckpoint(session.id, 1, "one"));
  // The same three clashes are tried on both stores: two projects with one root path, two threads
  // with one id, and two checkpoints with one seq in a session.
  if (this->differs.enforcesUniqueness) {
    EXPECT_THROW(store.insertProject(twin), sql::ConstraintError);
    EXPECT_THROW(store.insertThread(makeThread(threadA, "second")), sql::ConstraintError);
    EXPECT_THROW(store.addCheckpoint(makeCheckpoint(session.id, 1, "again")), sql::ConstraintError);
    // A refused insert must leave the first record as it was, hence the title check as well as the
    // counts.
    EXPECT_EQ(store.allProjects().size(), 1u);
    EXPECT_EQ(store.thread(threadA)->title, "first");
    EXPECT_EQ(store.checkpoints(session.id).size(), 1u);
  } else {
    store.insertProject(twin);
    // Without the constraint a second thread with the same id takes the place of the first,
    // whereas the twin project and the repeated checkpoint are kept beside the earlier ones.
    store.insertThread(makeThread(threadA, "second"));
    store.addCheckpoint(makeCheckpoint(session.id, 1, "again"));
    EXPECT_EQ(store.allProjects().size(), 2u);
    EXPECT_EQ(store.thread(threadA)->title, "second");
    EXPECT_EQ(store.checkpoints(session.id).size(), 2u);
  }
}

TYPED_TEST(ChatStoreContract, RootPathsCompareAsTheTableSays) {
  // "Café" with a precomposed é, looked up with e + combining acute.
  this->store.insertProject(makeProject(projectP, "/code/Caf\u00e9"));
  // The two spellings look alike but differ in their bytes: é is one code point in the stored path
  // and two in the one looked up. A comparison byte by byte finds nothing; one that follows
  // Unicode equivalence finds the project.
  bool found = this->store.project(std::string("/code/Cafe\u0301")).has_value();
  EXPECT_EQ(found, this->differs.rootPathsAsUnicode);
}

TYPED_TEST(ChatStoreContract, AttachmentsKeepTheirOrderAndNeedAThread) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  store.insertThread(makeThread(threadB));
  auto a1 = makeAttachment(threadA, "1.txt");
  auto a2 = makeAttachment(threadA, "2.txt");
  auto a3 = makeAttachment(threadA, "3.txt");
  auto b1 = makeAttachment(threadB, "b.txt");
  // Added neither by file name nor grouped by thread, so the expected 3, 1, 2 can only be the
  // order of insertion.
  for (const auto& a : {a3, a1, b1, a2}) store.addAttachment(a);
  EXPECT_THAT(store.attachments(threadA), ElementsAre(a3, a1, a2));

  store.deleteAttachments({});
  // This call takes no thread, so b1 goes although it belongs to thread B. Deleting messages by id
  // differs in this, as it needs the thread named. The unknown id is passed over.
  store.deleteAttachments({a1.id, b1.id, UUID::random()});
  EXPECT_THAT(store.attachments(threadA), ElementsAre(a3, a2));
  EXPECT_THAT(store.attachments(threadB), IsEmpty());

  auto orphan = makeAttachment(UUID::random(), "x");
  // Both stores refuse an attachment without a thread; only the type of the error depends on the
  // store. The check after the branch holds for both.
  if (this->differs.checksWithStoreError)
    this->expectStoreError([&] { store.addAttachment(orphan); }, ChatStoreError::threadNotFound(orphan.threadID));
  else
    EXPECT_THROW(store.addAttachment(orphan), sql::ConstraintError);
  EXPECT_THAT(store.attachments(orphan.threadID), IsEmpty());
}

TYPED_TEST(ChatStoreContract, SessionsAndCheckpoints) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  auto later = makeSession(threadA, 20);
  auto earlier = makeSession(threadA, 10);
  // The later session is added first, so that the order of creation time and the order of
  // insertion give different lists.
  store.addSession(later);
  store.addSession(earlier);
  if (this->differs.sessionsByCreatedAt)
    EXPECT_THAT(store.sessions(threadA), ElementsAre(earlier, later));
  else
    EXPECT_THAT(store.sessions(threadA), ElementsAre(later, earlier));

  later.endedAt = at(30);
  later.planState = "ready";
  store.updateSession(later);
  // The position of this session depends on the store, so the check asks only that the updated
  // record is in the list.
  EXPECT_THAT(store.sessions(threadA), ::testing::Contains(later));

  auto orphan = makeSession(UUID::random(), 1);
  if (this->differs.checksWithStoreError)
    this->expectStoreError([&] { store.addSession(orphan); }, ChatStoreError::threadNotFound(orphan.threadID));
  else
    EXPECT_THROW(store.addSession(orphan), sql::ConstraintError);

  auto c3 = makeCheckpoint(later.id, 3, "three");
  auto c1 = makeCheckpoint(later.id, 1, "one");
  auto c2 = makeCheckpoint(later.id, 2, "two");
  // Added as 3, 1, 2 but listed by seq. Unlike sessions, checkpoints have the same order in both
  // stores.
  for (const auto& c : {c3, c1, c2}) store.addCheckpoint(c);
  EXPECT_THAT(store.checkpoints(later.id), ElementsAre(c1, c2, c3));
  store.deleteCheckpoints(later.id, {});
  // The repeated 3 and the unknown 9 do no harm: 3 and 1 are deleted, and 2 is left.
  store.deleteCheckpoints(later.id, {3, 1, 3, 9});
  EXPECT_THAT(store.checkpoints(later.id), ElementsAre(c2));
  EXPECT_THAT(store.checkpoints(earlier.id), IsEmpty());

  auto stray = makeCheckpoint(UUID::random(), 1);
  // A store without this check accepts a checkpoint whose session it does not know, so callers of
  // that store get no error for a wrong session id.
  if (this->differs.checkpointNeedsSession)
    EXPECT_THROW(store.addCheckpoint(stray), sql::ConstraintError);
  else
    EXPECT_NO_THROW(store.addCheckpoint(stray));
}

TYPED_TEST(ChatStoreContract, DeleteAllEmptiesEverything) {
  auto& store = this->store;
  store.insertProject(makeProject(projectP, "/p"));
  store.insertThread(makeThread(threadA, "A", 100, projectP));
  store.insertThread(makeThread(threadB));
  this->append(threadA, {"findable words"});
  this->append(threadB, {"findable too"});
  // The only message of thread B is archived, so nextSeq returning to 0 after deleteAll shows that
  // archived messages are cleared as well as live ones.
  store.archiveMessages(threadB, 0, at(300));
  store.addAttachment(makeAttachment(threadA, "a"));
  auto session = makeSession(threadA, 1);
  store.addSession(session);
  store.addCheckpoint(makeCheckpoint(session.id, 1));

  store.deleteAll();
  EXPECT_THAT(store.allThreads(), IsEmpty());
  EXPECT_THAT(store.allProjects(), IsEmpty());
  EXPECT_THAT(store.messages(threadA), IsEmpty());
  EXPECT_EQ(store.nextSeq(threadB), 0);
  EXPECT_THAT(store.attachments(threadA), IsEmpty());
  EXPECT_THAT(store.sessions(threadA), IsEmpty());
  EXPECT_THAT(store.checkpoints(session.id), IsEmpty());
  // A search reads more than the message lists do: text left behind in an index would still turn
  // up here.
  EXPECT_THAT(store.search("findable", ThreadScope::all(), 10), IsEmpty());

  // The store works on afterwards.
  store.insertThread(makeThread(threadA));
  // The thread comes back under its old id, and its numbering starts again at 0 because no earlier
  // message is left to count.
  EXPECT_EQ(store.appendMessage(makeMessage(threadA, "new")).seq, 0);
}

// A small corpus: a chat, a thread of project P, one of another project, an
// archived thread, a private thread; tool and archived messages beside.
struct SearchCorpus {
  // These ids must stay declared before the messages. The constructor builds the messages from
  // them, and members are initialised in the order of declaration, not in that of the initialiser
  // list.
  UUID chat = UUID::random(), inP = UUID::random(), inQ = UUID::random(), archived = UUID::random(),
       hidden = UUID::random();
  UUID projectQ = UUID::random();
  StoredMessage chatHit, pHit, qHit, archivedThreadHit, privateHit, toolMessage, archivedMessage;

  explicit SearchCorpus(ChatStoreBackend& store)
      : chatHit(makeMessage(chat, "Hello world from the chat")),
        pHit(makeMessage(inP, "hello project P")),
        qHit(makeMessage(inQ, "HELLO project Q")),
        archivedThreadHit(makeMessage(archived, "hello from an archived thread")),
        privateHit(makeMessage(hidden, "hello in private")),
        toolMessage(makeMessage(chat, "hello from a tool", 200, EngineKit::ChatRole::tool)),
        archivedMessage(makeMessage(chat, "hello that was archived")) {
    // Projects first, then threads, then messages, since a record has to find the one it refers to
    // already stored.
    store.insertProject(makeProject(projectP, "/p"));
    store.insertProject(makeProject(projectQ, "/q"));
    store.insertThread(makeThread(chat, "Chat"));
    store.insertThread(makeThread(inP, "P thread", 100, projectP));
    store.insertThread(makeThread(inQ, "Q thread", 100, projectQ));
    ChatThread old = makeThread(archived, "Old");
    old.archived = true;
    store.insertThread(old);
    // The persistent store inserts every thread as not private; an update
    // writes the flag as given.
    ChatThread priv = makeThread(hidden, "Private");
    store.insertThread(priv);
    priv.isPrivate = true;
    store.updateThread(priv);
    // This message must be appended and archived before the loop below. Archiving from seq 0 takes
    // whatever is live in the chat, so chatHit and toolMessage would be archived too if they were
    // already there.
    archivedMessage = store.appendMessage(archivedMessage);
    store.archiveMessages(chat, 0, at(300));
    // The stored copy replaces the one built above, so the members carry the assigned seq. In the
    // chat the archived message has 0, so chatHit gets 1 and toolMessage gets 2.
    for (auto* m : {&chatHit, &pHit, &qHit, &archivedThreadHit, &privateHit, &toolMessage})
      *m = store.appendMessage(*m);
  }
};

TYPED_TEST(ChatStoreContract, SearchCoversLiveMessagesOfTheScope) {
  SearchCorpus c(this->store);
  // An archived thread still counts: its live message is expected here. What archiving hides from
  // the search is a single archived message, not the messages of an archived thread.
  std::set<UUID> everywhere{c.chatHit.id, c.pHit.id, c.qHit.id, c.archivedThreadHit.id};
  if (this->differs.searchCoversPrivateThreads) everywhere.insert(c.privateHit.id);
  // Upper-case query finds lower-case content and the reverse; tool and
  // archived messages never match.
  EXPECT_EQ(this->hitMessages("HELLO"), everywhere);
  // Blanks and tabs around the query must not change the result.
  EXPECT_EQ(this->hitMessages("  hello\t"), everywhere);

  struct ScopeCase {
    const char* name;
    ThreadScope scope;
    std::set<UUID> expected;
  };
  // Chats are the threads without a project, archived or not; sessions are those with one. The
  // private thread has no project, so it joins the chats where the store searches private threads.
  std::set<UUID> chats{c.chatHit.id, c.archivedThreadHit.id};
  if (this->differs.searchCoversPrivateThreads) chats.insert(c.privateHit.id);
  std::vector<ScopeCase> cases{
      {"chats", ThreadScope::chats(), chats},
      {"sessions", ThreadScope::sessions(), {c.pHit.id, c.qHit.id}},
      {"project", ThreadScope::project(projectP), {c.pHit.id}},
      {"unknown project", ThreadScope::project(UUID::random()), {}},
  };
  for (const auto& sc : cases) {
    // Names the scope in a failure, since the same query runs for all of them.
    SCOPED_TRACE(sc.name);
    EXPECT_EQ(this->hitMessages("hello", sc.scope), sc.expected);
  }

  // Only one live message holds both words, so the title, thread and archive flag of a single hit
  // can be checked. The archived chat message has "archived" too but must stay out.
  auto hits = this->store.search("archived thread", ThreadScope::all(), 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].threadID, c.archived);
  EXPECT_EQ(hits[0].threadTitle, "Old");
  EXPECT_TRUE(hits[0].isArchived);
  EXPECT_EQ(hits[0].projectID, std::nullopt);
  // The scope matters here: for a store that matches the starts of words, "P" is also met by
  // "project", so the message of project Q would be found without it.
  auto pHits = this->store.search("project P", ThreadScope::project(projectP), 10);
  ASSERT_EQ(pHits.size(), 1u);
  EXPECT_EQ(pHits[0].projectID, projectP);
  EXPECT_FALSE(pHits[0].isArchived);

  EXPECT_THAT(this->store.search("   ", ThreadScope::all(), 10), IsEmpty());
  EXPECT_THAT(this->store.search("", ThreadScope::all(), 10), IsEmpty());
  EXPECT_THAT(this->store.search("hello", ThreadScope::all(), 0), IsEmpty());
  // A negative limit gives no hits, the same as 0; it does not mean an unlimited search.
  EXPECT_THAT(this->store.search("hello", ThreadScope::all(), -1), IsEmpty());
  // At least four live messages match "hello", so the 2 comes from the limit and not from a lack
  // of hits.
  EXPECT_EQ(this->store.search("hello", ThreadScope::all(), 2).size(), 2u);
}

TYPED_TEST(ChatStoreContract, HowTextMatchesFollowsTheTable) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  auto words = store.appendMessage(makeMessage(threadA, "Greetings, dear friend?!"));
  auto crossing = store.appendMessage(makeMessage(threadA, "dear old friend"));

  // Asks only whether anything is found. The trace names the query, because the same check line
  // serves all the calls.
  auto expectHits = [&](std::string_view query, bool hits) {
    SCOPED_TRACE(query);
    EXPECT_EQ(!this->hitMessages(query).empty(), hits);
  };
  expectHits("eeting", this->differs.searchMatchesInsideWords);  // inside a word
  expectHits("?!", this->differs.searchesPunctuation);           // punctuation alone
  expectHits("gree", true);                                      // a word's start matches in both
  // Two words: the substring store needs them side by side; the full-text
  // store needs a word starting with each, anywhere.
  std::set<UUID> both{words.id, crossing.id};
  std::set<UUID> adjacent{words.id};
  // Neither message has "friend dear" side by side in that order, so the substring store finds
  // nothing. Both have the two words somewhere, which is enough for the full-text store.
  EXPECT_EQ(this->hitMessages("friend dear"), this->differs.searchMatchesInsideWords ? std::set<UUID>{} : both);
  // In this order the words stand together only in the first message; in the other "old" lies
  // between them.
  EXPECT_EQ(this->hitMessages("dear friend"), this->differs.searchMatchesInsideWords ? adjacent : both);
}

// Many writers and readers at once: every append lands with its own number,
// and a reader never sees a half-done change.
TYPED_TEST(ChatStoreContract, ConcurrentCallsLoseNothing) {
  auto& store = this->store;
  store.insertThread(makeThread(threadA));
  store.insertThread(makeThread(threadB));
  constexpr int writers = 4;
  // With 4 writers this makes 96 messages, so each thread should end up with 48.
  constexpr int perWriter = 24;  // half to each thread
  std::atomic<bool> done{false};
  // The reader only counts what it sees wrong, and the main thread checks the total once all
  // threads have ended.
  std::atomic<int> readerFaults{0};

  std::vector<std::thread> threads;
  // The writer number is captured by value, because w goes on changing while the threads run. The
  // rest is shared by reference and outlives them, as they are joined before the test ends.
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) {
        const UUID& target = (i % 2 == 0) ? threadA : threadB;
        auto m = store.appendMessage(makeMessage(target, "w" + std::to_string(w) + "-" + std::to_string(i)));
        // The message is marked with its own id. That adds a second kind of write between the
        // appends, and the check at the end can tell from the message alone whether its mark was
        // lost.
        store.markCompacted({m.id}, m.id, target);
      }
    });
  threads.emplace_back([&] {
    std::size_t seen = 0;
    while (!done.load()) {
      auto live = store.messages(threadA);
      // Nothing is deleted or archived during the test, so a list shorter than the one before
      // means that the reader saw a broken state. Within a list the numbers must rise strictly; an
      // equal pair would mean that a number was given twice.
      if (live.size() < seen) ++readerFaults;
      seen = live.size();
      for (std::size_t i = 1; i < live.size(); ++i)
        if (live[i].seq <= live[i - 1].seq) ++readerFaults;
    }
  });
  // Joins the writers only; the reader is the last thread in the vector. It loops until done is
  // set, so joining it before that line would wait forever, and setting done earlier would end the
  // reading while writers are still at work.
  for (int w = 0; w < writers; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  threads.back().join();

  EXPECT_EQ(readerFaults.load(), 0);
  for (const UUID& id : {threadA, threadB}) {
    auto live = store.messages(id);
    // Stops here if the count is wrong, since the comparisons below would only repeat that
    // failure.
    ASSERT_EQ(live.size(), static_cast<std::size_t>(writers * perWriter / 2));
    std::vector<std::int64_t> seqs;
    std::set<std::string> contents;
    for (const auto& m : live) {
      seqs.push_back(m.seq);
      contents.insert(m.content);
      EXPECT_EQ(m.compactedInto, m.id.uuidString());
    }
    // The expected numbers are 0 to 47 without a gap, so no append lost its number or shared it
    // with another writer.
    std::vector<std::int64_t> expected(live.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i);
    EXPECT_EQ(seqs, expected);
    // The contents name the writer and its step, so they are all different. As many distinct
    // contents as messages means that none was stored twice in place of another.
    EXPECT_EQ(contents.size(), live.size());
  }
}

}  // namespace
