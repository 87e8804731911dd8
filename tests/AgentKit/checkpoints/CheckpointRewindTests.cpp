/*
 * Checks how a checkpoint store previews an agent's file changes, finds conflicts with later edits
 * and puts the old state back, using real files in a temporary folder. RewindSession plays the
 * agent: it captures a file, changes it and records the after state, under a number that begin()
 * returned. Changes made straight on disk stand for the user, and a difference between them and
 * the last recorded after state is what counts as a conflict. The tests then compare the returned
 * rows and results with the files and checkpoint folders left on disk.
 */
#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/project/PathError.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces the whole content. It bypasses the store, so a
// direct call from a test looks like the user's edit.
void putRewindFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so absence has to be checked with
// fs::exists.
std::string rewindFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The agent's side of a change: capture, change, record the after state.
struct RewindSession {
  // Declared first because project is built from it, and so also destroyed last, after the store.
  TestSupport::TempDirectory temp;
  fs::path project = temp.path() / "project";
  std::unique_ptr<CheckpointStore> store;

  RewindSession() {
    fs::create_directories(project);
    // The checkpoints lie beside the project folder, not in it, so the store's own files are no
    // part of the project.
    store = std::make_unique<CheckpointStore>(temp.path() / "checkpoints" / "S", ProjectRoot(project));
  }
  // The order matters: capture has to see the old bytes that a rewind will restore, and
  // recordAfter the new ones that conflicts are judged against.
  void write(std::int64_t seq, const std::string& path, const std::string& bytes) {
    store->capture(path, seq);
    putRewindFile(project / path, bytes);
    store->recordAfter(path, seq);
  }
  // Same order as write; here recordAfter finds no file, which records that the agent left the
  // path deleted.
  void remove(std::int64_t seq, const std::string& path) {
    store->capture(path, seq);
    fs::remove(project / path);
    store->recordAfter(path, seq);
  }
};

// One line per row, such as "edit.txt edited @1 +4 -1": path, kind, first checkpoint, lines added
// and lines removed. Comparing text makes a failure easy to read.
std::string describeRows(const std::vector<ChangedFile>& rows) {
  std::string out;
  for (const auto& r : rows) {
    const char* kind = r.kind == ChangedFile::Kind::created  ? "created"
                       : r.kind == ChangedFile::Kind::edited ? "edited"
                                                             : "deleted";
    out += r.relPath + " " + kind + " @" + std::to_string(r.firstCheckpoint) + " +" + std::to_string(r.added) + " -" +
           std::to_string(r.removed) + (r.isBinary ? " binary" : "") + "\n";
  }
  return out;
}

}  // namespace

TEST(CheckpointRewind, ChangedFilesPreview) {
  RewindSession s;
  putRewindFile(s.project / "same.txt", "one\n");
  putRewindFile(s.project / "edit.txt", "a\nb\n");
  putRewindFile(s.project / "gone.txt", "x\n");
  putRewindFile(s.project / "big.txt", "small\n");
  putRewindFile(s.project / "bin.dat", "text\n");
  auto c1 = s.store->begin("Before turn 1");
  s.write(c1, "same.txt", "two\n");
  putRewindFile(s.project / "same.txt", "one\n");  // the user put it back exactly
  s.write(c1, "edit.txt", "a\nB\nc\n");
  s.write(c1, "new.txt", "1\n2\n3\n");
  // Created and deleted within the same checkpoint, so nothing changed overall and the preview has
  // no row for it.
  s.write(c1, "temp.txt", "t\n");
  s.remove(c1, "temp.txt");
  s.remove(c1, "gone.txt");
  // One byte more than 1 MiB (1,048,576). The preview reports such a file as binary, without line
  // counts, although it is plain text.
  s.write(c1, "big.txt", std::string(1'048'577, 'x'));
  // The length is given because the literal starts with a NUL, which would otherwise end the
  // string at once.
  s.write(c1, "bin.dat", std::string("\0\1\2\0", 4));
  auto c2 = s.store->begin("Before turn 2");
  s.write(c2, "edit.txt", "a\nB\nc\nd\n");
  auto c3 = s.store->begin("Before turn 3");
  s.write(c3, "edit.txt", "a\nB\nc\nd\ne\n");

  // Rows compare the oldest captured state with the disk. For edit.txt, "a b" became "a B c d e":
  // B, c, d and e are added and b is removed, hence +4 -1. same.txt is back to its first content
  // and has no row.
  EXPECT_EQ(describeRows(s.store->changedFiles(0, true)),
            "big.txt edited @1 +0 -0 binary\n"
            "bin.dat edited @1 +0 -0 binary\n"
            "edit.txt edited @1 +4 -1\n"
            "gone.txt deleted @1 +0 -1\n"
            "new.txt created @1 +3 -0\n");
  // Counted from checkpoint 3, the starting state is "a B c d", so only the line "e" is new.
  EXPECT_EQ(describeRows(s.store->changedFiles(c3, false)), "edit.txt edited @3 +1 -0\n");
  auto diff = s.store->diff("new.txt", 0, true);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->isNewFile);
  // A path that was never captured has no diff, which is different from an empty one.
  EXPECT_FALSE(s.store->diff("never.txt", 0, true));
  // The conflict test compares with the newest after state: only the file
  // the user put back differs from what the agent left.
  EXPECT_EQ(s.store->conflicts(0), (std::vector<RewindConflict>{{"same.txt", "changed since the agent edited it"}}));
}

// Covers the three kinds of conflict, then rewinds once keeping the user's files and once
// overwriting them.
TEST(CheckpointRewind, ConflictsOverwriteAndKeep) {
  RewindSession s;
  putRewindFile(s.project / "a.txt", "original\n");
  putRewindFile(s.project / "d.txt", "keep me\n");
  putRewindFile(s.project / "e.txt", "e\n");
  auto c1 = s.store->begin("Before turn 1");
  s.write(c1, "a.txt", "agent\n");
  s.remove(c1, "d.txt");
  s.write(c1, "e.txt", "agent e\n");
  putRewindFile(s.project / "a.txt", "user\n");
  putRewindFile(s.project / "d.txt", "user made it again\n");
  fs::remove(s.project / "e.txt");

  const std::vector<RewindConflict> expected{{"a.txt", "changed since the agent edited it"},
                                             {"d.txt", "re-created since the agent deleted it"},
                                             {"e.txt", "deleted since the agent changed it"}};
  EXPECT_EQ(s.store->conflicts(c1), expected);
  EXPECT_EQ(s.store->conflict("d.txt"), expected[1]);
  EXPECT_FALSE(s.store->conflict("unknown.txt"));

  // Keeping the user's changes leaves them, lists the conflicts, and drops the checkpoint.
  auto kept = s.store->rewind(c1, false);
  // All three files are in conflict, so nothing is restored or deleted.
  EXPECT_EQ(kept, (RewindResult{{}, {}, expected}));
  EXPECT_EQ(rewindFileBytes(s.project / "a.txt"), "user\n");
  EXPECT_TRUE(s.store->list().empty());

  // Overwriting puts the saved content back and still lists the conflict.
  auto c = s.store->begin("Before turn 2");
  EXPECT_EQ(c, 1);  // numbers are given again
  s.write(c, "a.txt", "agent again\n");
  putRewindFile(s.project / "a.txt", "user again\n");
  auto overwritten = s.store->rewind(c, true);
  EXPECT_EQ(overwritten.restored, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(overwritten.conflicts, (std::vector<RewindConflict>{{"a.txt", "changed since the agent edited it"}}));
  // The result is "user" and not "original": the first checkpoint is gone, and the new one
  // captured the file as the user had left it.
  EXPECT_EQ(rewindFileBytes(s.project / "a.txt"), "user\n");
}

TEST(CheckpointRewind, RewindRestoresDeletesAndRenumbers) {
  RewindSession s;
  putRewindFile(s.project / "src/tool.sh", "#!/bin/sh\n");
  ::chmod((s.project / "src/tool.sh").c_str(), 0750);
  auto c1 = s.store->begin("1");
  s.write(c1, "keep.txt", "from turn 1\n");
  auto c2 = s.store->begin("2");
  s.write(c2, "src/tool.sh", "changed\n");
  s.write(c2, "created.txt", "new\n");
  s.write(c2, "brief.txt", "brief\n");
  s.remove(c2, "brief.txt");  // created and gone already
  s.write(c2, "made/file", "agent file\n");
  // This captures tool.sh a second time, now holding "changed". The rewind to checkpoint 2 must
  // use the older copy, from before both edits.
  auto c3 = s.store->begin("3");
  s.write(c3, "src/tool.sh", "changed again\n");
  s.store->begin("4");
  fs::remove_all(s.project / "src");  // the whole folder went
  // Where the agent had created a file, the user now keeps a folder: it stays.
  fs::remove(s.project / "made/file");
  putRewindFile(s.project / "made/file/inner.txt", "the user's\n");

  auto result = s.store->rewind(c2, true);
  EXPECT_EQ(result.restored, std::vector<std::string>{"src/tool.sh"});
  // brief.txt is not listed because it was already gone, nor made/file, because a folder now
  // stands there.
  EXPECT_EQ(result.deleted, std::vector<std::string>{"created.txt"});
  EXPECT_EQ(rewindFileBytes(s.project / "src/tool.sh"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((s.project / "src/tool.sh").c_str(), &st), 0);
  // The file had to be made anew after its folder was removed, so the mode must come from the
  // checkpoint. The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(s.project / "created.txt"));
  EXPECT_EQ(rewindFileBytes(s.project / "made/file/inner.txt"), "the user's\n");
  EXPECT_EQ(rewindFileBytes(s.project / "keep.txt"), "from turn 1\n");  // recorded before checkpoint 2
  EXPECT_TRUE(fs::exists(s.store->directory() / "1"));
  EXPECT_FALSE(fs::exists(s.store->directory() / "2"));
  EXPECT_FALSE(fs::exists(s.store->directory() / "4"));
  // Checkpoints 2 to 4 were dropped, so numbering continues after 1.
  EXPECT_EQ(s.store->begin("again"), 2);
}

// Rewinding single files takes their entries out of the manifests but leaves the checkpoints
// themselves in place.
TEST(CheckpointRewind, RewindFilesBookkeeping) {
  RewindSession s;
  putRewindFile(s.project / "a.txt", "a0\n");
  putRewindFile(s.project / "b.txt", "b0\n");
  auto c1 = s.store->begin("1");
  s.write(c1, "a.txt", "a1\n");
  s.write(c1, "b.txt", "b1\n");
  auto c2 = s.store->begin("2");
  s.write(c2, "a.txt", "a2\n");

  EXPECT_EQ(s.store->rewindFiles({"unknown.txt"}, false), RewindResult{});
  auto result = s.store->rewindFile("a.txt", false);
  EXPECT_EQ(result.restored, std::vector<std::string>{"a.txt"});
  // a.txt was captured in both checkpoints, as "a0" and then "a1"; the oldest copy wins.
  EXPECT_EQ(rewindFileBytes(s.project / "a.txt"), "a0\n");
  auto m1 = *s.store->manifest(c1), m2 = *s.store->manifest(c2);
  ASSERT_EQ(m1.files.size(), 1u);
  EXPECT_EQ(m1.files[0].relPath, "b.txt");
  EXPECT_EQ(m1.bytes, 3);  // "a0\n" no longer counted
  EXPECT_TRUE(m2.files.empty());
  EXPECT_EQ(m2.bytes, 0);
  // a.txt was captured first and so had copy 0, which is removed together with its entry.
  EXPECT_FALSE(fs::exists(s.store->directory() / "1/files/0"));
  EXPECT_TRUE(fs::exists(s.store->directory() / "2"));  // checkpoints stay, even empty
  EXPECT_EQ(rewindFileBytes(s.project / "b.txt"), "b1\n");

  // A damaged manifest naming a copy outside the checkpoint reads and deletes nothing there.
  putRewindFile(s.temp.path() / "victim", "precious\n");
  // The copy's name climbs out of 2/files, S and checkpoints: four steps up from the files folder
  // lead to the temporary root, where victim lies.
  m2.files.push_back({"t.txt", true, "x", {}, {}, "../../../../victim"});
  s.store->writeManifest(m2);
  EXPECT_EQ(s.store->rewindFile("t.txt", true), RewindResult{});
  EXPECT_EQ(rewindFileBytes(s.temp.path() / "victim"), "precious\n");
}

// The agent's folder is swapped for a link to a folder outside the project that holds files of the
// same names. A rewind that followed it would overwrite one and delete the other.
TEST(CheckpointRewind, RewindStaysInsideWhenAFolderBecomesALink) {
  RewindSession s;
  putRewindFile(s.project / "sub/a.txt", "before\n");
  auto c1 = s.store->begin("1");
  s.write(c1, "sub/a.txt", "after\n");
  s.write(c1, "sub/new.txt", "created\n");
  putRewindFile(s.temp.path() / "outside/a.txt", "outside a\n");
  putRewindFile(s.temp.path() / "outside/new.txt", "outside new\n");
  fs::rename(s.project / "sub", s.temp.path() / "moved");
  fs::create_directory_symlink(s.temp.path() / "outside", s.project / "sub");

  try {
    // Overwriting is allowed here, so a conflict is no reason to leave the files alone and the
    // path check has to stop the rewind.
    s.store->rewind(c1, true);
    ADD_FAILURE() << "rewound through a link";
  } catch (const PathError& error) {
    EXPECT_EQ(error.kind(), PathError::Kind::linkOutside);
  }
  EXPECT_EQ(rewindFileBytes(s.temp.path() / "outside/a.txt"), "outside a\n");
  EXPECT_EQ(rewindFileBytes(s.temp.path() / "outside/new.txt"), "outside new\n");
  // Still exactly two entries, so no temporary file was left in the linked folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.temp.path() / "outside"), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::exists(s.store->directory() / "1"));  // a failed rewind deletes no checkpoint
}
