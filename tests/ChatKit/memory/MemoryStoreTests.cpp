/*
 * Checks the note store against a fresh database for each test: text cleaning on the way in,
 * full-text search, scope filters, pruning, session cursors and usage counters. Tests go through
 * the store's methods and read the notes back, and where the store would hide something they run
 * SQL on the tables or the index directly. Pinned notes are the recurring exception: they survive
 * pruning and both ways of forgetting, but not deleteAll().
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sql/Error.hpp>

#include "MemoryFixtures.hpp"

using ChatKit::MemoryError;
using ChatKit::MemoryItem;
using ChatKit::MemoryKind;
using ChatKit::MemoryScope;
using ChatKit::MemoryStats;
using ChatKit::MemoryStore;
using ChatKit::UUID;

namespace ChatKitTests {
namespace {

std::vector<std::string> memoryTexts(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.text);
  return out;
}

// Asks the index itself instead of the store, so an entry left behind by a changed or removed note
// shows up.
std::int64_t memoryFtsHits(sql::Database& db, const std::string& pattern) {
  return db.read([&](sql::Connection& c) {
    return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH ?", pattern);
  });
}

class MemoryStoreFile : public ::testing::Test, public MemoryDatabase {};

TEST_F(MemoryStoreFile, SchemaChecksKindsAndKeepsTheIndexInStepWithTheText) {
  EXPECT_THROW(db.write([](sql::Connection& c) {
    c.execute("INSERT INTO memory_item(id, kind, text, created_at) VALUES ('X', 'hobby', 'a', 0)");
  }),
               sql::ConstraintError);

  auto note = add({.text = "Likes hiking trails"});
  store.setPinned(note.id, true);
  store.setKind(note.id, MemoryKind::profile);
  EXPECT_EQ(memoryFtsHits(db, "hiking"), 1);
  store.updateText(note.id, "Plays chess daily");
  EXPECT_EQ(memoryFtsHits(db, "hiking"), 0);
  EXPECT_EQ(memoryFtsHits(db, "chess"), 1);
  EXPECT_TRUE(store.remove(note.id));
  EXPECT_FALSE(store.remove(note.id));
  EXPECT_EQ(memoryFtsHits(db, "chess"), 0);

  // A lower-case project id is stored upper-case; texts that do not parse
  // match no scope filter.
  auto project = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  auto scoped =
      add({.text = "Project note", .scope = *MemoryScope::fromStoredText("project:" + project.lowercaseString())});
  EXPECT_EQ(scoped.scope, "project:E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Written with plain SQL because these scopes don't parse: no agent name, no UUID, wrong case.
  // Their text equals the project note's, so the scope alone keeps them out of the search below.
  for (const char* odd : {"agent:", "project:nope", "GLOBAL"}) {
    db.write([&](sql::Connection& c) {
      c.execute("INSERT INTO memory_item(id, scope, kind, text, created_at) VALUES (?, ?, 'fact', 'Project note', 0)",
                UUID::random(), std::string(odd));
    });
  }
  auto all = MemoryScope::recallScopes(std::string("Writer"), project);
  EXPECT_EQ(store.items(all).size(), 1u);
  EXPECT_EQ(store.searchInScopes("project note", all, 10).size(), 1u);
  // An empty scope list means no notes, while items() without a list reads the whole table: the
  // project note plus three odd rows make 4.
  EXPECT_TRUE(store.items(std::vector<MemoryScope>{}).empty());
  EXPECT_EQ(store.items().size(), 4u);
}

TEST(MemoryCleanText, MarkersQuotesLinesAndLength) {
  struct Case {
    std::string in, out;
  };
  // Outer white space goes first, including non-breaking and wide spaces, then one list marker,
  // then one pair of quotes; that order is why the quoted dash survives. A marker is a dash, a
  // bullet or a number of one or two digits with a dot or bracket, and needs a space after it, so
  // "123." and "-no" stay.
  const Case cases[] = {
      {"  - \"Loves green tea\"  ", "Loves green tea"},
      {"1) Has a dog", "Has a dog"},
      {"12. Has a cat", "Has a cat"},
      {"123. Has a bird", "123. Has a bird"},
      {"• Bullet note", "Bullet note"},
      {"\"- quoted dash\"", "- quoted dash"},
      {"First line\r\n\n  second line\u2028third", "First line second line third"},
      {"\t\u00a0“Curly”\u3000", "Curly"},
      {"-no space after marker", "-no space after marker"},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryStore::cleanText(c.in), c.out) << c.in;
  EXPECT_EQ(MemoryStore::cleanText(std::string(400, 'a')), std::string(300, 'a'));
  // Characters, not bytes: a multi-byte letter counts once.
  std::string accented;
  // This letter takes two bytes in UTF-8: 301 of them are 602 bytes, cut to 300 letters or 600
  // bytes.
  for (int i = 0; i < 301; ++i) accented += "é";
  EXPECT_EQ(MemoryStore::cleanText(accented).size(), 600u);
}

TEST_F(MemoryStoreFile, AddRefusesBlankTextAndExistingIds) {
  EXPECT_THROW(store.add(MemoryNote{.text = "\n \n\t\n"}.item()), MemoryError);
  auto stored = add({.text = "One\ntwo"});
  EXPECT_EQ(stored.text, "One two");
  EXPECT_EQ(store.item(stored.id), stored);
  auto again = stored;
  again.text = "Something else";
  EXPECT_THROW(store.add(again), sql::ConstraintError);
  EXPECT_EQ(store.item(stored.id)->text, "One two");
  EXPECT_EQ(store.items().size(), 1u);
  try {
    store.updateText(stored.id, "  ");
    FAIL();
  } catch (const MemoryError& e) {
    EXPECT_STREQ(e.what(), "A memory needs some text.");
  }
  // An update keeps the index but drops the stale embedding.
  store.setEmbedding(stored.id, {1, 2}, "m");
  EXPECT_EQ(store.item(stored.id)->embeddingModel, "m");
  // The vector describes the old text, so it is cleared together with its model name when the text
  // changes.
  store.updateText(stored.id, "Three");
  EXPECT_FALSE(store.item(stored.id)->embedding.has_value());
  EXPECT_FALSE(store.item(stored.id)->embeddingModel.has_value());
}

TEST_F(MemoryStoreFile, SearchesUsePrefixesScopesAndLimits) {
  add({.text = "Older unpinned", .created = 10});
  add({.text = "Newest unpinned", .created = 30});
  add({.text = "Pinned oldest", .pinned = true, .created = 1});
  EXPECT_EQ(memoryTexts(store.search("", 10)),
            (std::vector<std::string>{"Pinned oldest", "Newest unpinned", "Older unpinned"}));
  EXPECT_EQ(memoryTexts(store.search("  ", 2)), (std::vector<std::string>{"Pinned oldest", "Newest unpinned"}));
  // A negative limit gives nothing. Handed to SQLite as LIMIT -1, it would mean no limit at all.
  EXPECT_TRUE(store.search("", -1).empty());
  // Terms match as word prefixes, ignoring case, and search() wants each of them: "Older unpinned"
  // has unpin but no word starting with new.
  EXPECT_EQ(memoryTexts(store.search("NEW unpin", 10)), (std::vector<std::string>{"Newest unpinned"}));
  // Query syntax in the text is only searched for.
  EXPECT_TRUE(store.search("\"unpinned OR NEAR(", 10).empty());
  EXPECT_EQ(store.search("unpinned", 10).size(), 2u);

  auto global = std::vector{MemoryScope::global()};
  EXPECT_EQ(store.searchInScopes("pinn", global, 10).size(), 1u);
  // Unlike in search(), one matching term is enough here: old finds both Older and oldest, while
  // older alone would find a single note. The quotes are dropped.
  EXPECT_EQ(store.searchInScopes("old \"older\"", global, 10).size(), 2u);
  EXPECT_TRUE(store.searchInScopes("older", global, -5).empty());

  // Forty distinct terms: only the first 32 are searched.
  std::string query;
  // The x after the number stops prefix matches between terms: a bare term3 would find term32x
  // too. Numbers 0 to 31 make the first 32 terms, so term31x is the last one searched.
  for (int i = 0; i < 40; ++i) query += "term" + std::to_string(i) + "x ";
  add({.text = "term31x"});
  add({.text = "term32x"});
  EXPECT_EQ(memoryTexts(store.searchInScopes(query, global, 10)), std::vector<std::string>{"term31x"});

  // Stop words, single letters and punctuation make no statement: with the
  // tables gone, any statement would fail.
  db.write([](sql::Connection& c) { c.executeScript("DROP TABLE memory_fts; DROP TABLE memory_item;"); });
  EXPECT_TRUE(store.searchInScopes("the a of ! I , and", global, 10).empty());
  EXPECT_THROW(store.searchInScopes("tea", global, 10), sql::Error);
}

TEST_F(MemoryStoreFile, PruneKeepsUsedAndPinnedNotes) {
  const double now = 100 * 86'400.0;
  auto stale = add({.text = "Stale", .created = now - 31 * 86'400.0});
  // As old as the stale note, but used one day before now. The last use counts, not the creation,
  // so the 30-day limit spares it.
  auto used = add({.text = "Used", .created = now - 31 * 86'400.0, .lastUsed = now - 86'400.0});
  auto pinned = add({.text = "Pinned", .pinned = true, .created = now - 300 * 86'400.0});
  // Zero or a negative number of days turns pruning off; taken literally, the cutoff would be now
  // or later and sweep away the unpinned notes.
  EXPECT_EQ(store.prune(0, memoryDate(now)), 0);
  EXPECT_EQ(store.prune(-3, memoryDate(now)), 0);
  EXPECT_EQ(store.prune(30, memoryDate(now)), 1);
  EXPECT_FALSE(store.item(stale.id));
  EXPECT_TRUE(store.item(used.id));
  EXPECT_TRUE(store.item(pinned.id));
  // This many days turned into seconds overflows 64 bits, so such a limit has to end up removing
  // nothing.
  EXPECT_EQ(store.prune(INT64_MAX, memoryDate(now)), 0);
}

TEST_F(MemoryStoreFile, CursorsAndForgettingKeepPinnedNotes) {
  auto thread = UUID::random(), other = UUID::random();
  EXPECT_EQ(store.cursor(thread), -1);
  store.setCursor(thread, 5, memoryDate(1));
  store.setCursor(thread, 17, memoryDate(2));
  store.setCursor(other, 3, memoryDate(2));
  EXPECT_EQ(store.cursor(thread), 17);
  add({.text = "Extracted", .source = thread});
  auto kept = add({.text = "Pinned extracted", .pinned = true, .source = thread});
  add({.text = "From the other chat", .source = other});
  auto byHand = add({.text = "Saved by hand"});
  // Removes the unpinned note and the thread's cursor. The pinned one stays despite its source, so
  // the count is 1, and the other thread keeps its cursor.
  EXPECT_EQ(store.forgetSession(thread), 1);
  EXPECT_EQ(store.cursor(thread), -1);
  EXPECT_EQ(store.cursor(other), 3);
  EXPECT_EQ(store.forgetExtracted(), 1);
  EXPECT_EQ(store.cursor(other), -1);
  EXPECT_EQ(memoryTexts(store.items()), (std::vector<std::string>{kept.text, byHand.text}));
}

TEST_F(MemoryStoreFile, MarkUsedCountersStatsAndDeleteAll) {
  EXPECT_EQ(store.stats(), MemoryStats{});
  auto a = add({.text = "0123456789"});
  EXPECT_EQ(store.stats().bytes, 74);
  EXPECT_EQ(store.stats().items, 1);
  auto b = add({.text = "Profile", .kind = MemoryKind::profile, .pinned = true, .vector = std::vector<float>{1, 2}});
  auto c = add({.text = "Third"});

  // An empty list isn't a recall. Three ids in one call count as one recall, yet raise each note's
  // own use count.
  store.markUsed({}, memoryDate(5));
  EXPECT_EQ(store.stats().recalls, 0);
  store.markUsed({a.id, b.id, c.id}, memoryDate(5));
  EXPECT_EQ(store.stats().recalls, 1);
  for (const auto& id : {a.id, b.id, c.id}) {
    EXPECT_EQ(store.item(id)->useCount, 1);
    EXPECT_EQ(store.item(id)->lastUsedAt, memoryDate(5));
  }
  store.bump(MemoryStore::Counter::extractions, 2);
  store.bump(MemoryStore::Counter::extractionFailures, 1);
  store.bump(MemoryStore::Counter::extractions, 1);
  auto stats = store.stats();
  // bytes adds texts of 10, 7 and 5, two floats of 4 bytes for the embedding, and a flat 64 for
  // each of the three notes: 222.
  EXPECT_EQ(stats, (MemoryStats{.items = 3,
                                .pinned = 1,
                                .profile = 1,
                                .recalls = 1,
                                .extractions = 3,
                                .extractionFailures = 1,
                                .bytes = 10 + 7 + 8 + 5 + 3 * 64}));

  store.deleteAll();
  EXPECT_EQ(store.stats(), MemoryStats{});
  EXPECT_TRUE(store.search("profile", 10).empty());
  EXPECT_EQ(memoryFtsHits(db, "third"), 0);
}

}  // namespace
}  // namespace ChatKitTests
