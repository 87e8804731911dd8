// What only the in-memory store does: its substring search over Unicode text
// (trimming, case folding, snippets of whole characters) and the order it
// keeps among checkpoints with the same number.
#include <ChatKit/store/EphemeralChatStore.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ChatStoreFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct EphemeralStore : ::testing::Test {
  EphemeralChatStore store;
  EphemeralStore() { store.insertThread(makeThread(threadA, "A")); }

  std::vector<std::string> snippets(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& hit : store.search(query, ThreadScope::all(), 10)) out.push_back(hit.snippet);
    return out;
  }
};

TEST_F(EphemeralStore, SearchTrimsSpacesAndTabsButNotLineBreaks) {
  store.appendMessage(makeMessage(threadA, "first line\nsecond line"));
  store.appendMessage(makeMessage(threadA, "one line"));
  EXPECT_THAT(snippets("\u00a0\u3000 \tone line\t "), ElementsAre("one line"));  // no-break and ideographic spaces
  EXPECT_THAT(snippets("\n"), ElementsAre("first line\nsecond line"));
  EXPECT_THAT(snippets("line\nsecond"), ElementsAre("first line\nsecond line"));
  EXPECT_THAT(snippets(" \t\u00a0"), IsEmpty());
}

TEST_F(EphemeralStore, SearchIgnoresCaseButNotAccents) {
  store.appendMessage(makeMessage(threadA, "Une école à Straße"));
  EXPECT_THAT(snippets("ÉCOLE"), ElementsAre("Une école à Straße"));
  EXPECT_THAT(snippets("STRASSE"), ElementsAre("Une école à Straße"));
  EXPECT_THAT(snippets("ecole"), IsEmpty());
  // A decomposed é (e + combining acute) is the same text as the precomposed one.
  EXPECT_THAT(snippets("e\u0301cole"), ElementsAre("Une école à Straße"));
}

TEST_F(EphemeralStore, SnippetIsTheFirst120Characters) {
  std::string ascii(200, 'a');
  std::string decomposed;
  for (int i = 0; i < 130; ++i) decomposed += "e\u0301";  // one character, two code points
  store.appendMessage(makeMessage(threadA, ascii + " ascii"));
  store.appendMessage(makeMessage(threadA, decomposed + " marks"));
  store.appendMessage(makeMessage(threadA, "short ascii"));
  EXPECT_THAT(snippets("ascii"), ElementsAre(std::string(120, 'a'), "short ascii"));
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "e\u0301";
  EXPECT_THAT(snippets("marks"), ElementsAre(expected));
}

TEST_F(EphemeralStore, CheckpointsWithTheSameNumberKeepTheOrderAdded) {
  UUID session = UUID::random();  // no session is needed
  auto second = makeCheckpoint(session, 2, "second");
  auto firstA = makeCheckpoint(session, 1, "a");
  auto firstB = makeCheckpoint(session, 1, "b");
  for (const auto& c : {second, firstA, firstB}) store.addCheckpoint(c);
  EXPECT_THAT(store.checkpoints(session), ElementsAre(firstA, firstB, second));
  store.deleteCheckpoints(session, {1});
  EXPECT_THAT(store.checkpoints(session), ElementsAre(second));
}

}  // namespace
