/*
 * Answers a request for a document's text from memory when size and modification time still match,
 * and otherwise extracts it and stores the outcome, even a failure. One mutex guards the map and
 * the running character total, which have to change together. The lock is taken twice, once to
 * look up and once to store, and is free during the extraction between them.
 */
#include <AgentKit/files/DocumentTextCache.hpp>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit {

namespace {

std::int64_t characterCount(const std::optional<std::string>& text) {
  return text ? static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(*text)) : 0;
}

}  // namespace

DocumentTextCache& DocumentTextCache::shared() {
  static DocumentTextCache cache;
  return cache;
}

std::optional<std::string> DocumentTextCache::text(const std::filesystem::path& file, std::int64_t size,
                                                   std::optional<Date> modified) {
  const std::string key = file.string();
  {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(key);
        it != entries_.end() && it->second.size == size && it->second.modified == modified)
      return it->second.text;
  }
  std::optional<std::string> text;
  try {
    // Runs without the lock so that one slow document doesn't hold up other searches. Two threads
    // may therefore extract the same file; the later one replaces the entry.
    text = ChatKit::DocumentExtractor::extract(file, false).text;
  } catch (...) {}
  const std::int64_t count = characterCount(text);
  std::lock_guard guard(lock_);
  // The entry about to be replaced leaves the total first, or a changed file would be counted
  // twice.
  if (auto it = entries_.find(key); it != entries_.end()) characters_ -= characterCount(it->second.text);
  // The new text is stored after the emptying whatever its length, so a single text above the
  // budget is still kept until the next store.
  if (characters_ + count > characterBudget) {
    entries_.clear();
    characters_ = 0;
  }
  entries_[key] = Entry{size, modified, text};
  characters_ += count;
  return text;
}

}  // namespace AgentKit
