/*
 * Checks coding sessions with their checkpoints, the projects they belong to, and the wiping of
 * history. Starting a session creates a thread and a first session in one call; checkpoints are
 * then recorded for the session, with files in a folder that depends on where the thread lives.
 * Projects are found or created by root folder and live in the database or, while history is off,
 * in memory. The deletion tests put real files on disk first, because records, attachment folders
 * and checkpoint folders have to disappear together.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/store/ChatStore.hpp>

#include "../ChatStoreHarness.hpp"
#include "../ImageFixtures.hpp"

namespace fs = std::filesystem;
using ChatKit::ChatStoreError;
using ChatKit::ChatThread;
using ChatKit::StoredAgentSession;
using ChatKit::StoredProject;
using ChatKit::UUID;
using EngineKit::ChatRole;

namespace ChatKitTests {
namespace {

// Runs f and hands back the ChatStoreError it throws, so that a test can compare the whole error,
// including the id in it. If nothing is thrown, the test is marked as failed and a placeholder
// error is returned, as the function has to return something. Other exception types pass through.
ChatStoreError storeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const ChatStoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no ChatStoreError thrown";
  return ChatStoreError::threadNotFound(UUID());
}

// Sessions and checkpoints.

TEST(ChatStoreSessions, ActiveSessionIsTheNewestOpenOne) {
  // Sessions are opened in the order a, b, c. Ending a changes nothing for c, the newest; ending c
  // makes b active again; after b none is left. Ended sessions keep their records, hence the final
  // count of three.
  StoreHarness h;
  auto project = h->projectForRoot("/code/app", std::nullopt);
  auto [thread, a] = h->startSession(project, "ask", false, std::nullopt, "New session");
  auto b = h->addSession(thread.id, "/code/app", "auto");
  auto c = h->addSession(thread.id, "/code/app", "ask");
  h->endSession(a);
  EXPECT_EQ(h->activeSession(thread.id)->id, c.id);
  h->endSession(c);
  EXPECT_EQ(h->activeSession(thread.id)->id, b.id);
  h->endSession(b);
  EXPECT_EQ(h->activeSession(thread.id), std::nullopt);
  EXPECT_EQ(h->sessions(thread.id).size(), 3u);
}

TEST(ChatStoreSessions, CheckpointFolderFollowsWhereTheThreadLives) {
  StoreHarness h;
  ChatThread saved = h->createThread(false, std::nullopt, std::nullopt, "s");
  ChatThread inMemory = h->createThread(true, std::nullopt, std::nullopt, "p");
  // This session is never added to a store: the folder follows from the session id and the thread
  // alone.
  UUID session = UUID::random();
  EXPECT_EQ(h->checkpointFolder(session, saved.id), h.appFolder / "checkpoints" / session.uuidString());
  EXPECT_EQ(h->checkpointFolder(session, inMemory.id), h.appFolder / "private-checkpoints" / session.uuidString());
  // The thread is unknown to this second store, and with no database the answer is the private
  // folder.
  StoreHarness noDatabase(false);
  EXPECT_EQ(noDatabase->checkpointFolder(session, saved.id),
            noDatabase.appFolder / "private-checkpoints" / session.uuidString());
}

TEST(ChatStoreSessions, RewindArchivesLaterMessagesAndDropsLaterCheckpoints) {
  for (bool isPrivate : {false, true}) {
    StoreHarness h;
    auto project = h->projectForRoot("/code/app", std::nullopt);
    auto [thread, session] = h->startSession(project, "ask", isPrivate, std::nullopt, "s");
    // The messages get seq 0 to 7, and checkpoint n points at message n + 2. Offsetting the two
    // catches a rewind that mixes up the checkpoint's own seq with its messageSeq.
    for (int i = 0; i < 8; ++i) h->appendMessage(ChatRole::user, std::to_string(i), thread.id);
    for (int seq = 0; seq < 6; ++seq) {
      auto cp = makeCheckpoint(session.id, seq, std::to_string(seq));
      cp.messageSeq = seq + 2;
      h->addCheckpoint(cp, thread.id);
    }
    auto target = h->checkpoints(session)[3];
    EXPECT_EQ(target.messageSeq, 5);
    // The target has seq 3 and messageSeq 5. Messages from 5 on are archived, leaving 0 to 4, and
    // checkpoints from 3 on are dropped, the target included, leaving 0 to 2.
    h->rewind(session, target);
    std::vector<std::string> contents;
    for (const auto& m : h->messages(thread.id)) contents.push_back(m.content);
    EXPECT_THAT(contents, testing::ElementsAre("0", "1", "2", "3", "4"));
    // Archived messages keep their seq, so the next message gets 8 and not 5.
    EXPECT_EQ(h->nextSeq(thread.id), 8);
    std::vector<std::int64_t> left;
    for (const auto& c : h->checkpoints(session)) left.push_back(c.seq);
    EXPECT_THAT(left, testing::ElementsAre(0, 1, 2));
    h->deleteCheckpoints({0, 2}, session);
    EXPECT_EQ(h->checkpoints(session).size(), 1u);
  }
}

TEST(ChatStoreSessions, EndingKeepsAnEarlierEndAndClearsPrivateCheckpointsOnly) {
  StoreHarness h;
  auto project = h->projectForRoot("/code/app", std::nullopt);
  auto [savedThread, saved] = h->startSession(project, "ask", false, std::nullopt, "s");
  auto [privateThread, priv] = h->startSession(project, "ask", true, std::nullopt, "p");
  for (const auto& [thread, session] : {std::pair{savedThread, saved}, std::pair{privateThread, priv}}) {
    h->addCheckpoint(makeCheckpoint(session.id, 0), thread.id);
    // Written by hand so that a folder exists on disk whose removal or survival can be observed.
    writeFile(h->checkpointFolder(session.id, thread.id) / "0" / "manifest.json", "{}");
  }
  // endSession takes the session by its record: an endedAt already set there is stored as it is,
  // while a record without one, like priv below, is given an end.
  StoredAgentSession alreadyEnded = saved;
  alreadyEnded.endedAt = at(1234);
  h->endSession(alreadyEnded);
  EXPECT_EQ(h->sessions(savedThread.id)[0].endedAt, at(1234));
  EXPECT_EQ(h->checkpoints(saved).size(), 1u);
  EXPECT_TRUE(fs::exists(h->checkpointFolder(saved.id, savedThread.id)));

  h->endSession(priv);
  EXPECT_TRUE(h->sessions(privateThread.id)[0].endedAt.has_value());
  EXPECT_TRUE(h->checkpoints(priv).empty());
  EXPECT_FALSE(fs::exists(h->checkpointFolder(priv.id, privateThread.id)));
}

// Projects.

TEST(ChatStoreProjects, FindOrCreateByFolder) {
  StoreHarness h;
  // The trailing slash must not end up as an empty name. The second lookup, without the slash and
  // with another name, finds the same project and does not rename it.
  StoredProject p = h->projectForRoot("/code/app/", std::nullopt);
  EXPECT_EQ(p.name, "app");
  EXPECT_TRUE(p.allowCoding);
  EXPECT_EQ(p.workspacePath, std::nullopt);
  EXPECT_EQ(h->projectForRoot("/code/app/", "Other name").id, p.id);
  EXPECT_EQ(h.persistent->project(p.id)->name, "app");

  // A project made by name gets a workspace path and no coding permission, the reverse of one
  // found by its folder.
  StoredProject w = h->createProject("Workspace", "/ws");
  EXPECT_FALSE(w.allowCoding);
  EXPECT_EQ(w.workspacePath, "/ws");
  EXPECT_ANY_THROW(h->createProject("Again", "/ws"));  // the database keeps root paths unique
}

TEST(ChatStoreProjects, HistoryOffKeepsNewProjectsInMemoryListedAfterSavedOnes) {
  StoreHarness h;
  StoredProject saved = h->projectForRoot("/a", std::nullopt);
  h->setHistoryEnabled(false);
  StoredProject memory = h->projectForRoot("/b", "B");
  EXPECT_TRUE(h.ephemeral->project(memory.id).has_value());
  EXPECT_FALSE(h.persistent->project(memory.id).has_value());
  // Equal dates force a tie, and in a tie the saved project must be listed first. The date is read
  // back from the database because the stored value has to match exactly.
  memory.updatedAt = h.persistent->project(saved.id)->updatedAt;  // as the database keeps it
  h.ephemeral->updateProject(memory);
  auto listed = h->projects();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, saved.id);
  EXPECT_EQ(listed[1].id, memory.id);
  EXPECT_EQ(h->project(memory.id)->name, "B");
  EXPECT_EQ(h->project("/b")->id, memory.id);
}

TEST(ChatStoreProjects, RenameSettingsAndMissingProjects) {
  StoreHarness h;
  StoredProject p = h->projectForRoot("/a", std::nullopt);
  h->renameProject(p.id, "Renamed");
  // Read again after the rename, since the record is written back whole below and an old copy
  // would bring the former name back.
  p = h->project(p.id).value();
  // Settings that cannot be parsed count as default settings, so the edit below starts from
  // defaults instead of failing. It must also leave updatedAt alone.
  p.settings = "not json";
  h.persistent->updateProject(p);
  h->updateProjectSettings(p.id, [](ChatKit::ProjectSettings& s) {
    EXPECT_EQ(s, ChatKit::ProjectSettings{});
    s.webSearchEnabled = true;
  });
  StoredProject stored = h->project(p.id).value();
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_TRUE(stored.projectSettings().webSearchEnabled);
  EXPECT_EQ(stored.updatedAt, p.updatedAt);

  UUID missing = UUID::random();
  EXPECT_EQ(storeError([&] { h->renameProject(missing, "x"); }), ChatStoreError::projectNotFound(missing));
  EXPECT_EQ(storeError([&] { h->updateProjectSettings(missing, [](auto&) {}); }),
            ChatStoreError::projectNotFound(missing));
  EXPECT_EQ(storeError([&] { h->relocateProject(missing, "/z"); }), ChatStoreError::projectNotFound(missing));
  EXPECT_EQ(h->project(missing), std::nullopt);
}

TEST(ChatStoreProjects, RelocationChecksTheFolderAndEndsOpenSessions) {
  StoreHarness h;
  StoredProject p = h->projectForRoot("/a", std::nullopt);
  StoredProject other = h->projectForRoot("/b", std::nullopt);
  auto [thread, session] = h->startSession(p, "ask", false, std::nullopt, "s");
  auto [privateThread, privateSession] = h->startSession(p, "ask", true, std::nullopt, "p");

  // Moving a project to the folder it already has is allowed: its own entry does not count as a
  // conflict.
  EXPECT_EQ(h->relocateProject(p.id, "/a").rootPath, "/a");
  // The error names the project that owns the folder. The check comes before any change, so the
  // root stays and the open session is still active.
  EXPECT_EQ(storeError([&] { h->relocateProject(p.id, "/b"); }), ChatStoreError::projectRootInUse(other.id));
  EXPECT_EQ(h->project(p.id)->rootPath, "/a");
  EXPECT_TRUE(h->activeSession(thread.id).has_value());

  StoredProject moved = h->relocateProject(p.id, "/c");
  EXPECT_EQ(moved.rootPath, "/c");
  EXPECT_EQ(h->project(p.id)->rootPath, "/c");
  // A real move ends the open sessions in both backends, the private thread's too. A session
  // started afterwards takes the new root.
  EXPECT_EQ(h->activeSession(thread.id), std::nullopt);
  EXPECT_EQ(h->activeSession(privateThread.id), std::nullopt);
  EXPECT_EQ(h->startSession(moved, "ask", false, std::nullopt, "n").second.projectRoot, "/c");
}

TEST(ChatStoreProjects, SessionInAMemoryProjectCannotBeSavedButCanBePrivate) {
  StoreHarness h;
  h->setHistoryEnabled(false);
  StoredProject memory = h->projectForRoot("/m", std::nullopt);
  h->setHistoryEnabled(true);
  // Archived threads are counted as well, so that a thread left over from the failed start would
  // show up.
  std::size_t before = h->threads(ChatKit::ThreadScope::all(), true).size();
  EXPECT_ANY_THROW(h->startSession(memory, "ask", false, std::nullopt, "s"));
  EXPECT_EQ(h->threads(ChatKit::ThreadScope::all(), true).size(), before);
  auto [thread, session] = h->startSession(memory, "ask", true, std::nullopt, "p");
  EXPECT_TRUE(thread.isPrivate);
  EXPECT_EQ(thread.projectID, memory.id);
}

// Gives each test a saved project at a fixed root and a way to make threads that own files on
// disk.
class ProjectFilesTest : public ::testing::Test {
 protected:
  StoreHarness h;
  StoredProject project = h->projectForRoot("/code/app", std::nullopt);

  // The folders are noted at creation, because once the thread is deleted the store can no longer
  // be relied on to say where they were.
  struct Made {
    ChatThread thread;
    fs::path attachmentFolder;
    fs::path checkpointFolder;
  };
  // Makes a thread with one attachment and one checkpoint file, so that both of its folders exist.
  // Archiving happens before the files are added.
  Made makeThreadWithFiles(bool isPrivate, bool archived = false) {
    auto [thread, session] = h->startSession(project, "ask", isPrivate, std::nullopt, "s");
    if (archived) h->setArchived(thread.id, true);
    fs::path src = h.dir.path / "src" / "n.txt";
    writeFile(src, "note");
    h->importAttachment(src, thread.id);
    fs::path cp = h->checkpointFolder(session.id, thread.id);
    writeFile(cp / "0" / "manifest.json", "{}");
    return {thread, h->files().root(isPrivate) / thread.id.uuidString(), cp};
  }
};

TEST_F(ProjectFilesTest, DeletingAProjectRemovesAllItsThreadsAndFiles) {
  // One saved, one archived and one private thread: deletion must reach past the usual listing and
  // into both backends.
  std::vector<Made> made{makeThreadWithFiles(false), makeThreadWithFiles(false, true), makeThreadWithFiles(true)};
  ChatThread unrelated = h->createThread(false, std::nullopt, std::nullopt, "chat");
  // Without this check the later tests for absence could pass on folders that never existed.
  for (const auto& m : made) ASSERT_TRUE(fs::exists(m.attachmentFolder) && fs::exists(m.checkpointFolder));
  h->deleteProject(project.id);
  EXPECT_EQ(h->project(project.id), std::nullopt);
  for (const auto& m : made) {
    EXPECT_EQ(h->thread(m.thread.id), std::nullopt);
    EXPECT_FALSE(fs::exists(m.attachmentFolder));
    EXPECT_FALSE(fs::exists(m.checkpointFolder));
  }
  EXPECT_TRUE(h->thread(unrelated.id).has_value());
  h->deleteProject(project.id);  // already gone: no error
}

// Wiping history.

TEST_F(ProjectFilesTest, DeletingAllHistoryKeepsPrivateChatsOutsideSavedProjects) {
  Made saved = makeThreadWithFiles(false);
  Made privateInSaved = makeThreadWithFiles(true);
  ChatThread privateChat = h->createThread(true, std::nullopt, std::nullopt, "private");
  fs::path note = h.dir.path / "src" / "p.txt";
  writeFile(note, "p");
  auto privateAttachment = h->importAttachment(note, privateChat.id).attachment;
  // Switching history off for a moment is what makes the new project land in memory.
  h->setHistoryEnabled(false);
  StoredProject memoryProject = h->projectForRoot("/mem", std::nullopt);
  h->setHistoryEnabled(true);

  h->deleteAllHistory();
  EXPECT_FALSE(fs::exists(h->files().savedRoot()));
  EXPECT_FALSE(fs::exists(h->checkpointsRoot()));
  EXPECT_TRUE(h.persistent->allThreads().empty());
  EXPECT_TRUE(h.persistent->allProjects().empty());
  // Private, but part of a saved project, so it goes with that project. The private chat without a
  // project and the in-memory project both stay.
  EXPECT_EQ(h->thread(privateInSaved.thread.id), std::nullopt);
  EXPECT_FALSE(fs::exists(privateInSaved.attachmentFolder));
  EXPECT_FALSE(fs::exists(privateInSaved.checkpointFolder));
  EXPECT_TRUE(h->thread(privateChat.id).has_value());
  EXPECT_TRUE(fs::exists(*h->fileURL(privateAttachment)));
  EXPECT_TRUE(h->project(memoryProject.id).has_value());

  // The store goes on serving.
  ChatThread next = h->createThread(false, std::nullopt, std::nullopt, "next");
  EXPECT_TRUE(h.inDatabase(next.id));
}

TEST(ChatStoreWipes, WorkWithoutADatabaseAndOnMissingFolders) {
  StoreHarness h(false);
  // Neither folder exists yet, and wiping a missing folder must not throw.
  h->deletePrivateAttachments();
  h->deletePrivateCheckpoints();
  writeFile(h->files().savedRoot() / "X" / "f.txt", "x");
  writeFile(h->checkpointsRoot() / "S" / "0" / "manifest.json", "{}");
  writeFile(h->files().privateRoot() / "Y" / "f.txt", "y");
  writeFile(h->privateCheckpointsRoot() / "T" / "0" / "manifest.json", "{}");
  // Even with no database the saved folders are removed whole, whatever lies in them; the private
  // ones wait for their own calls.
  h->deleteAllHistory();
  EXPECT_FALSE(fs::exists(h->files().savedRoot()));
  EXPECT_FALSE(fs::exists(h->checkpointsRoot()));
  EXPECT_TRUE(fs::exists(h->files().privateRoot()));
  h->deletePrivateAttachments();
  h->deletePrivateCheckpoints();
  EXPECT_FALSE(fs::exists(h->files().privateRoot()));
  EXPECT_FALSE(fs::exists(h->privateCheckpointsRoot()));
}

}  // namespace
}  // namespace ChatKitTests
