// Changes to the list of messages that wait for a busy agent: the user edits
// or clears one of them, and the session takes some into its turn while the
// user may be editing one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace AgentKit::QueueEdit {

// The message at the index replaced by the trimmed text, or removed when
// nothing is left; an index outside the queue changes nothing.
std::vector<std::string> replacing(std::int64_t index, std::string_view text, std::vector<std::string> queue);

// The queue without the first occurrence of each taken text (passing over the
// message being edited when it must stay), and the editing position after.
std::pair<std::vector<std::string>, std::optional<std::int64_t>> removingTaken(const std::vector<std::string>& taken,
                                                                               std::vector<std::string> queue,
                                                                               std::optional<std::int64_t> editing,
                                                                               bool keepEditing);

// The editing position after the message at `removed` went away.
std::optional<std::int64_t> index(std::optional<std::int64_t> editing, std::int64_t removed);

}  // namespace AgentKit::QueueEdit
