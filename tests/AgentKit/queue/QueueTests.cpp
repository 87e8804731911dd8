/*
 * Checks the texts that wait for a thread and the edits made to such a list. The queue value keeps
 * trimmed texts by thread, and saving and loading turn it into a JSON file and back, where an
 * empty queue means no file. The edit functions work on a plain list and on the position being
 * edited, so that the position still points at the same text after others are taken away.
 */
#include <AgentKit/queue/AgentQueueFile.hpp>
#include <AgentKit/queue/QueueEdit.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentQueueFile;
using OrvaneCore::UUID;
using Texts = std::vector<std::string>;

const UUID threadA = *UUID::parse("0A000000-0000-4000-8000-000000000000");
// Written in lower case on purpose: the saved file below has it in capitals, so the id is compared
// by value and not by spelling.
const UUID threadB = *UUID::parse("b0000000-0000-4000-8000-000000000000");

// A file that cannot be opened reads as an empty string.
std::string readQueueFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void writeQueueFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(AgentQueueFile, TextsAreStoredTrimmedAndBlankListsRemoveTheThread) {
  AgentQueueFile queue;
  queue.setTexts({"  first\n", " ", "\tsecond"}, threadA);
  EXPECT_EQ(queue.texts(threadA), (Texts{"first", "second"}));
  queue.setTexts({"x"}, threadB);
  EXPECT_EQ(queue.threads(), (std::set<UUID>{threadA, threadB}));
  // Setting replaces the whole list. When nothing is left after trimming, the thread's entry is
  // removed rather than kept empty.
  queue.setTexts({" ", "\n"}, threadA);
  EXPECT_TRUE(queue.texts(threadA).empty());
  EXPECT_FALSE(queue.waiting.contains(threadA));
  EXPECT_EQ(AgentQueueFile::merged({" a ", ""}, {"b\n"}), (Texts{"a", "b"}));

  queue.setTexts({"y"}, threadA);
  // The predicate names what stays, so threadB is dropped.
  queue.keep([](const UUID& thread, const Texts& texts) { return thread == threadA && texts == Texts{"y"}; });
  EXPECT_EQ(queue.threads(), std::set<UUID>{threadA});
}

TEST(AgentQueueFile, SavesSortedCompactJsonAndRemovesTheFileWhenEmpty) {
  TestSupport::TempDirectory temp;
  // The folder does not exist yet; save() has to create it.
  const auto url = temp.path() / "orvane" / "agent-queue.json";
  AgentQueueFile queue;
  // threadB is set first, but the file lists threadA first, so its content does not depend on the
  // order of the calls.
  queue.setTexts({"  hello\n", "second \"quoted\""}, threadB);
  queue.setTexts({"a/b"}, threadA);
  queue.save(url);
  EXPECT_EQ(readQueueFile(url),
            R"({"sessions":[{"texts":["a/b"],"thread":"0A000000-0000-4000-8000-000000000000"},)"
            R"({"texts":["hello","second \"quoted\""],"thread":"B0000000-0000-4000-8000-000000000000"}],"version":1})");
  EXPECT_EQ(AgentQueueFile::load(url), queue);

  // Threads the predicate rejects stay in the value but not in the file.
  queue.save(url, [](const UUID& thread, const Texts&) { return thread == threadB; });
  EXPECT_EQ(AgentQueueFile::load(url).threads(), std::set<UUID>{threadB});
  EXPECT_EQ(queue.threads().size(), 2u);

  // With every thread rejected there is nothing to write, and the file of the earlier save is
  // deleted so that old texts cannot come back.
  queue.save(url, [](const UUID&, const Texts&) { return false; });
  EXPECT_FALSE(fs::exists(url));
  // An empty queue does not even create the folder.
  AgentQueueFile().save(temp.path() / "never" / "agent-queue.json");
  EXPECT_FALSE(fs::exists(temp.path() / "never"));
}

TEST(AgentQueueFile, LoadingMergesRepeatedThreadsAndRefusesIncompleteFiles) {
  TestSupport::TempDirectory temp;
  const auto url = temp.path() / "agent-queue.json";
  const std::string a = "\"0a000000-0000-4000-8000-000000000000\"";
  // Another version number is accepted. The two entries of one thread are joined in file order,
  // trimmed and without blanks.
  writeQueueFile(url, R"({"version":7,"sessions":[{"thread":)" + a + R"(,"texts":["one"," "]},)" + R"({"thread":)" + a +
                          R"(,"texts":["two "]}]})");
  EXPECT_EQ(AgentQueueFile::load(url).texts(threadA), (Texts{"one", "two"}));

  // A missing version, missing texts, a malformed id, invalid JSON and an empty file all load as
  // an empty queue, not as an error or a partial result.
  for (const std::string& broken :
       Texts{R"({"sessions":[]})", R"({"version":1,"sessions":[{"thread":)" + a + "}]}",
             R"({"version":1,"sessions":[{"thread":"nope","texts":["x"]}]})", "not json", ""}) {
    writeQueueFile(url, broken);
    EXPECT_EQ(AgentQueueFile::load(url), AgentQueueFile{}) << broken;
  }
  EXPECT_EQ(AgentQueueFile::load(temp.path() / "missing.json"), AgentQueueFile{});
}

TEST(QueueEdit, ReplacingAndRemovingWhatTheSessionTook) {
  using AgentKit::QueueEdit::index;
  using AgentKit::QueueEdit::removingTaken;
  using AgentKit::QueueEdit::replacing;
  const Texts abc{"a", "b", "c"};
  EXPECT_EQ(replacing(1, "  B \n", abc), (Texts{"a", "B", "c"}));
  // Replacing a text with blanks removes it, while a position outside the list changes nothing.
  EXPECT_EQ(replacing(1, " \n ", abc), (Texts{"a", "c"}));
  EXPECT_EQ(replacing(-1, "x", abc), abc);
  EXPECT_EQ(replacing(3, "x", abc), abc);

  using Outcome = std::pair<Texts, std::optional<std::int64_t>>;
  const Texts aba{"a", "b", "a"};
  EXPECT_EQ(removingTaken({"a"}, aba, std::nullopt, false), (Outcome{{"b", "a"}, std::nullopt}));
  // With the flag set, the text being edited is protected: the later "a" is taken and position 0
  // remains. Without it, the first match goes and the position is lost.
  EXPECT_EQ(removingTaken({"a"}, aba, 0, true), (Outcome{{"a", "b"}, 0}));
  EXPECT_EQ(removingTaken({"a"}, aba, 0, false), (Outcome{{"b", "a"}, std::nullopt}));
  // Taking "a" from in front of the edited text moves its position from 2 to 1.
  EXPECT_EQ(removingTaken({"a"}, abc, 2, true), (Outcome{{"b", "c"}, 1}));
  // Unknown texts are skipped, and a position beyond the list comes back as none.
  EXPECT_EQ(removingTaken({"zz", "c"}, abc, 5, true), (Outcome{{"a", "b"}, std::nullopt}));

  EXPECT_EQ(index(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(index(2, 2), std::nullopt);
  // Positions after the removed one move down by one, those before it stay, and the removed one
  // itself has none.
  EXPECT_EQ(index(2, 0), 1);
  EXPECT_EQ(index(1, 3), 1);
}

}  // namespace
