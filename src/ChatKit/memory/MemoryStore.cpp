/*
 * Keeps the notes, the extraction cursors and the counters in the database, and serves the lists,
 * searches and clean-ups built on them. Each method that reaches the database holds mutex_ while
 * it does, and none calls another locking method meanwhile. Text enters through cleanText, so a
 * stored note is a single non-empty line of limited length, and triggers keep the full-text index
 * in step. forgetSession, forgetExtracted and deleteAll also clear the matching cursors, after
 * which cursor reports those chats as unread.
 */
#include <ChatKit/memory/MemoryStore.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <utility>

#include <utf8proc.h>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sql/FTS5.hpp>

#include <ChatKit/memory/MemoryText.hpp>
#include <ChatKit/retrieval/PassageRanker.hpp>

namespace ChatKit {
namespace {

constexpr std::string_view orderByPinnedThenNewest = "ORDER BY pinned DESC, created_at DESC";
constexpr std::size_t maxScopedTerms = 32;

// SQLite reads a negative LIMIT as no limit, so a negative count is turned into one that returns
// no rows.
std::int64_t atLeastZero(std::int64_t limit) { return std::max<std::int64_t>(limit, 0); }

using MemoryText::codePointAt;
using MemoryText::isBlank;

bool isQuote(char32_t c) { return c == 0x22 || c == 0x27 || c == 0x60 || c == 0x201C || c == 0x201D; }

bool isDecimalDigit(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND; }

// The length in bytes of a leading list marker and the white space after it:
// "-", "*", "•", or one or two decimal digits then "." or ")"; then at least
// one white-space character. 0 when the text starts with none.
std::size_t listMarkerLength(std::string_view text) {
  // "12. Likes tea" gives 4: two digits, the dot and the space. "1.5 litres" gives 0 as no white
  // space follows the dot, and "2024. x" gives 0 as a third digit stands where the dot should be.
  std::size_t at = 0;
  if (text.empty()) return 0;
  auto [first, firstLen] = codePointAt(text, 0);
  if (first == '-' || first == '*' || first == 0x2022) {
    at = firstLen;
  } else {
    int digits = 0;
    while (at < text.size() && digits < 2) {
      auto [cp, len] = codePointAt(text, at);
      if (!isDecimalDigit(cp)) break;
      at += len;
      ++digits;
    }
    if (digits == 0 || at >= text.size() || (text[at] != '.' && text[at] != ')')) return 0;
    ++at;
  }
  std::size_t spaces = at;
  while (spaces < text.size()) {
    auto [cp, len] = codePointAt(text, spaces);
    if (!OrvaneCore::TextUnits::isWhiteSpace(cp)) break;
    spaces += len;
  }
  return spaces > at ? spaces : 0;
}

sql::Arguments scopeTexts(const std::vector<MemoryScope>& scopes) {
  sql::Arguments out;
  for (const auto& scope : scopes) out.emplace_back(scope.storedText());
  return out;
}

// Makes "?,?,?" for 3. The callers return early when there are no scopes, so an empty IN () is
// never built.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// fromRow throws for an unknown kind, so one such row fails the whole list instead of shortening
// it.
std::vector<MemoryItem> itemsOf(const std::vector<sql::Row>& rows) {
  std::vector<MemoryItem> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(MemoryItem::fromRow(row));
  return out;
}

double secondsSince1970(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

}  // namespace

// These are the keys in memory_stat; renaming one would leave its old count behind and start again
// from 0.
std::string_view MemoryStore::counterName(Counter counter) {
  switch (counter) {
    case Counter::recalls: return "recalls";
    case Counter::extractions: return "extractions";
    case Counter::extractionFailures: return "extraction_failures";
  }
  return "recalls";
}

std::string MemoryStore::cleanText(std::string_view text) {
  // One line: the non-empty pieces between line breaks, each trimmed.
  std::string joined;
  MemoryText::forEachLine(text, [&](std::string_view line) {
    auto piece = MemoryText::trimmedWhere(line, isBlank);
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  });

  // The list marker is looked for before the quotes go, so that a quoted
  // sentence that starts with "- " keeps its hyphen.
  std::string_view rest = joined;
  rest.remove_prefix(listMarkerLength(rest));
  // Quotes and blanks go in one pass, so that mixed layers, such as a space inside a quote, come
  // off together.
  rest = MemoryText::trimmedWhere(rest, [](char32_t c) { return isBlank(c) || isQuote(c); });

  return std::string(OrvaneCore::TextUnits::leadingCharacters(rest, maxTextLength));
}

std::vector<MemoryItem> MemoryStore::items(const std::optional<std::vector<MemoryScope>>& scopes) {
  std::lock_guard lock(mutex_);
  // An absent list means every scope, an empty one none.
  if (scopes && scopes->empty()) return {};
  return db_.read([&](sql::Connection& c) {
    if (!scopes) return itemsOf(c.fetchAll("SELECT * FROM memory_item " + std::string(orderByPinnedThenNewest)));
    auto text = "SELECT * FROM memory_item WHERE scope IN (" + placeholders(scopes->size()) + ") " +
                std::string(orderByPinnedThenNewest);
    auto statement = c.prepare(text);
    statement.bindAll(scopeTexts(*scopes));
    return itemsOf(statement.fetchAll());
  });
}

std::optional<MemoryItem> MemoryStore::item(const UUID& id) {
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) { return sql::fetchRecord<MemoryItem>(c, id); });
}

std::vector<MemoryItem> MemoryStore::search(std::string_view query, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  auto pattern = sql::fts5PrefixPattern(query);
  return db_.read([&](sql::Connection& c) {
    // No pattern means no condition to match, so the notes are listed pinned first, then newest,
    // instead of giving an empty result.
    if (!pattern)
      return itemsOf(c.fetchAll("SELECT * FROM memory_item " + std::string(orderByPinnedThenNewest) + " LIMIT ?",
                                atLeastZero(limit)));
    // FTS5 ranks a better match lower, so the ascending order puts the best first.
    return itemsOf(
        c.fetchAll("SELECT memory_item.* FROM memory_fts\n"
                   "JOIN memory_item ON memory_item.rowid = memory_fts.rowid\n"
                   "WHERE memory_fts MATCH ?\n"
                   "ORDER BY rank\n"
                   "LIMIT ?",
                   *pattern, atLeastZero(limit)));
  });
}

std::vector<MemoryItem> MemoryStore::searchInScopes(std::string_view query, const std::vector<MemoryScope>& scopes,
                                                    std::int64_t limit) {
  auto terms = PassageRanker::tokens(query);
  if (terms.empty() || scopes.empty()) return {};
  if (terms.size() > maxScopedTerms) terms.resize(maxScopedTerms);
  std::string pattern;
  // The words green and tea become "green"* OR "tea"*: one term is enough to match, and each
  // matches as a prefix. Quotes inside a term go, as they would end the FTS5 string early.
  for (auto term : terms) {
    std::erase(term, '"');
    if (!pattern.empty()) pattern += " OR ";
    pattern += '"' + term + "\"*";
  }
  // The order must follow the question marks in the statement below: pattern, scopes, limit.
  sql::Arguments args{pattern};
  for (auto& scope : scopeTexts(scopes)) args.push_back(std::move(scope));
  args.emplace_back(atLeastZero(limit));
  auto text =
      "SELECT memory_item.* FROM memory_fts\n"
      "JOIN memory_item ON memory_item.rowid = memory_fts.rowid\n"
      "WHERE memory_fts MATCH ? AND memory_item.scope IN (" +
      placeholders(scopes.size()) +
      ")\n"
      "ORDER BY bm25(memory_fts)\n"
      "LIMIT ?";
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) {
    auto statement = c.prepare(text);
    statement.bindAll(args);
    return itemsOf(statement.fetchAll());
  });
}

MemoryItem MemoryStore::add(const MemoryItem& item) {
  // The caller gets back the note as stored, whose text may differ from the one passed in.
  auto stored = item;
  stored.text = cleanText(item.text);
  if (stored.text.empty()) throw MemoryError(MemoryError::Code::empty);
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) { sql::insertRecord(c, stored); });
  return stored;
}

void MemoryStore::updateText(const UUID& id, std::string_view text) {
  auto cleaned = cleanText(text);
  if (cleaned.empty()) throw MemoryError(MemoryError::Code::empty);
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) {
    // The old vector describes the old text, so it goes in the same statement, and the note has no
    // similarity score until setEmbedding gives it a new one.
    c.execute("UPDATE memory_item SET text = ?, embedding = NULL, embedding_model = NULL WHERE id = ?", cleaned, id);
  });
}

void MemoryStore::setKind(const UUID& id, MemoryKind kind) {
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) {
    c.execute("UPDATE memory_item SET kind = ? WHERE id = ?", std::string(rawValue(kind)), id);
  });
}

void MemoryStore::setPinned(const UUID& id, bool pinned) {
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) { c.execute("UPDATE memory_item SET pinned = ? WHERE id = ?", pinned, id); });
}

void MemoryStore::setEmbedding(const UUID& id, const std::vector<float>& vector, const std::string& model) {
  auto bytes = MemoryVector::encode(vector);
  sql::Blob blob(bytes.begin(), bytes.end());
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) {
    // Vector and model name are written together, because MemoryRecall::select compares a vector
    // only when its model is the embedder's.
    c.execute("UPDATE memory_item SET embedding = ?, embedding_model = ? WHERE id = ?", blob, model, id);
  });
}

bool MemoryStore::remove(const UUID& id) {
  std::lock_guard lock(mutex_);
  return db_.write([&](sql::Connection& c) { return c.execute("DELETE FROM memory_item WHERE id = ?", id) > 0; });
}

void MemoryStore::deleteAll() {
  std::lock_guard lock(mutex_);
  db_.write([](sql::Connection& c) {
    c.execute("DELETE FROM memory_item");
    // The rebuild reads memory_item again, so it has to come after the delete to leave an empty
    // index.
    c.execute("INSERT INTO memory_fts(memory_fts) VALUES ('rebuild')");
    c.execute("DELETE FROM memory_cursor");
    c.execute("DELETE FROM memory_stat");
  });
}

void MemoryStore::markUsed(const std::vector<UUID>& ids, Date now) {
  if (ids.empty()) return;
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) {
    // An id listed twice counts as two uses. The new last_used_at also puts off removal by prune.
    for (const auto& id : ids)
      c.execute("UPDATE memory_item SET use_count = use_count + 1, last_used_at = ? WHERE id = ?", now, id);
  });
  // Adds one recall per call, however many notes were used. bump cannot simply stand in here, as
  // it takes mutex_ itself.
  db_.write([](sql::Connection& c) {
    c.execute(
        "INSERT INTO memory_stat(name, value) VALUES (?, ?)\nON CONFLICT(name) DO UPDATE SET value = value + "
        "excluded.value",
        std::string(counterName(Counter::recalls)), std::int64_t{1});
  });
}

std::int64_t MemoryStore::prune(std::int64_t days, Date now) {
  if (days < 1) return 0;
  // In floating point, so that a huge number of days cannot overflow: the
  // cut-off then lies before every stored date.
  const double cutoff = secondsSince1970(now) - static_cast<double>(days) * 86'400.0;
  std::lock_guard lock(mutex_);
  return db_.write([&](sql::Connection& c) {
    // For 30 days the cut-off is 2,592,000 seconds before now. A note never used is judged by its
    // creation date; one exactly at the cut-off stays, as do pinned ones.
    return c.execute("DELETE FROM memory_item WHERE pinned = 0 AND COALESCE(last_used_at, created_at) < ?", cutoff);
  });
}

std::int64_t MemoryStore::forgetSession(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return db_.write([&](sql::Connection& c) {
    // The cursor row is not part of the returned count, which covers notes only. Pinned notes
    // outlive their chat.
    c.execute("DELETE FROM memory_cursor WHERE thread_id = ?", threadID);
    return c.execute("DELETE FROM memory_item WHERE source_session = ? AND pinned = 0", threadID);
  });
}

std::int64_t MemoryStore::forgetExtracted() {
  std::lock_guard lock(mutex_);
  return db_.write([](sql::Connection& c) {
    c.execute("DELETE FROM memory_cursor");
    // Notes without a source session stay, as do pinned ones.
    return c.execute("DELETE FROM memory_item WHERE source_session IS NOT NULL AND pinned = 0");
  });
}

std::int64_t MemoryStore::cursor(const UUID& threadID) {
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) -> std::int64_t {
    auto row = c.fetchOne("SELECT last_seq FROM memory_cursor WHERE thread_id = ?", threadID);
    // The -1 tells a chat with no cursor from one whose last sequence number is 0.
    return row ? row->get<std::int64_t>(std::size_t{0}) : -1;
  });
}

void MemoryStore::setCursor(const UUID& threadID, std::int64_t lastSeq, Date now) {
  std::lock_guard lock(mutex_);
  // A second call for the same chat replaces its row, even with a lower lastSeq.
  db_.write([&](sql::Connection& c) {
    c.execute(
        "INSERT INTO memory_cursor(thread_id, last_seq, updated_at) VALUES (?, ?, ?)\n"
        "ON CONFLICT(thread_id) DO UPDATE SET last_seq = excluded.last_seq, updated_at = excluded.updated_at",
        threadID, lastSeq, now);
  });
}

void MemoryStore::bump(Counter counter, std::int64_t amount) {
  std::lock_guard lock(mutex_);
  // The first bump creates the row with the amount and later ones add to it: a stored 5 and an
  // amount of 2 give 7.
  db_.write([&](sql::Connection& c) {
    c.execute(
        "INSERT INTO memory_stat(name, value) VALUES (?, ?)\nON CONFLICT(name) DO UPDATE SET value = value + "
        "excluded.value",
        std::string(counterName(counter)), amount);
  });
}

MemoryStats MemoryStore::stats() {
  std::lock_guard lock(mutex_);
  return db_.read([](sql::Connection& c) {
    // SUM over no rows is NULL, hence COALESCE. The cast to BLOB makes LENGTH count bytes instead
    // of characters, so a two-byte letter adds 2.
    auto totals = c.fetchOne(
        "SELECT COUNT(*), COALESCE(SUM(pinned), 0), COALESCE(SUM(kind = 'profile'), 0),\n"
        "COALESCE(SUM(LENGTH(CAST(text AS BLOB)) + COALESCE(LENGTH(embedding), 0)), 0)\n"
        "FROM memory_item");
    auto column = [&](std::size_t i) { return totals ? totals->get<std::optional<std::int64_t>>(i).value_or(0) : 0; };
    std::map<std::string, std::int64_t> counters;
    for (const auto& row : c.fetchAll("SELECT name, value FROM memory_stat"))
      counters[row.get<std::string>(std::size_t{0})] = row.get<std::int64_t>(std::size_t{1});
    auto counter = [&](Counter k) {
      auto it = counters.find(std::string(counterName(k)));
      return it == counters.end() ? 0 : it->second;
    };
    MemoryStats stats;
    stats.items = column(0);
    stats.pinned = column(1);
    stats.profile = column(2);
    stats.recalls = counter(Counter::recalls);
    stats.extractions = counter(Counter::extractions);
    stats.extractionFailures = counter(Counter::extractionFailures);
    // Adds a flat 64 bytes per note: two notes with 100 bytes of text and embeddings between them
    // give 228. This needs stats.items set first.
    stats.bytes = column(3) + 64 * stats.items;
    return stats;
  });
}

}  // namespace ChatKit
