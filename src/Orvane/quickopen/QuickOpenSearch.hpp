// What Quick Open finds for a query: project files ranked by where the query
// matches (the file name before the rest of the path), chats and sessions by
// title, projects by name. Matching lower-cases both sides and compares whole
// characters; precomposed and decomposed accents are equal, but accents are
// not folded away ("cafe" does not find "Café").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/StoredProject.hpp>

namespace Orvane::QuickOpen {

inline constexpr std::size_t fileLimit = 12;
inline constexpr std::size_t threadLimit = 8;
inline constexpr std::size_t projectLimit = 5;

// Trimmed of white space and line breaks, lower-cased, composed.
std::string normalizedQuery(std::string_view query);

// 100 the name equals the query, 80 begins with it, 60 contains it, 40 the
// path contains it, 20 its characters occur in order in the path; nothing
// when none holds. `query` is normalised already and not empty.
std::optional<int> fileScore(std::string_view path, std::string_view normalizedQuery);

// The best `limit` paths, highest score first, then shorter paths, then in
// the given order; the first `limit` paths for an empty query.
std::vector<std::string> rankFiles(const std::vector<std::string>& paths, std::string_view query,
                                   std::size_t limit = fileLimit);

// Whether the lower-cased text contains the normalised query (an empty query
// matches everything).
bool titleMatches(std::string_view text, std::string_view normalizedQuery);

struct Results {
  std::vector<std::string> files;
  std::vector<ChatKit::ChatThread> threads;
  std::vector<ChatKit::StoredProject> projects;
};

// The three groups: files only with an active agent and a loaded list.
Results results(std::string_view query, const std::optional<std::vector<std::string>>& files, bool hasActiveAgent,
                const std::vector<ChatKit::ChatThread>& threads, const std::vector<ChatKit::StoredProject>& projects);

// The row symbol of a thread: a chat or a coding session.
std::string_view threadSymbol(const ChatKit::ChatThread& thread);

}  // namespace Orvane::QuickOpen
