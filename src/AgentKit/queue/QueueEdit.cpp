/*
 * Edits a list of queued messages while keeping track of the one the user has open for editing.
 * The functions take the queue by value and return the changed copy, and removingTaken uses index
 * to move the editing position after each removal.
 */
#include <AgentKit/queue/QueueEdit.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit::QueueEdit {

// An index out of range returns the queue unchanged, and a blank text deletes the entry.
std::vector<std::string> replacing(std::int64_t index, std::string_view text, std::vector<std::string> queue) {
  if (index < 0 || index >= static_cast<std::int64_t>(queue.size())) return queue;
  const auto trimmed = OrvaneCore::TextUnits::trimmed(text);
  if (trimmed.empty())
    queue.erase(queue.begin() + index);
  else
    queue[static_cast<std::size_t>(index)] = std::string(trimmed);
  return queue;
}

// With entry 3 being edited, removing 1 gives 2, removing 5 leaves 3, and removing 3 itself ends
// the editing.
std::optional<std::int64_t> index(std::optional<std::int64_t> editing, std::int64_t removed) {
  if (!editing || *editing == removed) return std::nullopt;
  return *editing > removed ? *editing - 1 : *editing;
}

std::pair<std::vector<std::string>, std::optional<std::int64_t>> removingTaken(const std::vector<std::string>& taken,
                                                                               std::vector<std::string> queue,
                                                                               std::optional<std::int64_t> editing,
                                                                               bool keepEditing) {
  if (editing && (*editing < 0 || *editing >= static_cast<std::int64_t>(queue.size()))) editing.reset();
  // Each taken text removes at most its first match, so of two equal messages one stays if only
  // one was taken.
  for (const auto& text : taken) {
    std::optional<std::int64_t> match;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(queue.size()); ++i) {
      // The entry being edited is passed over, so an equal text further on can be removed in its
      // place.
      if (keepEditing && editing && i == *editing) continue;
      if (queue[static_cast<std::size_t>(i)] == text) {
        match = i;
        break;
      }
    }
    if (!match) continue;
    queue.erase(queue.begin() + *match);
    editing = index(editing, *match);
  }
  return {std::move(queue), editing};
}

}  // namespace AgentKit::QueueEdit
