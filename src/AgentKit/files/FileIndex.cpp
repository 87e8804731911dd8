/*
 * Keeps a sorted list of a project's files and ranks paths against a typed query. A refresh walks
 * the project, sorts by composed form and then replaces the cached list and its time together
 * under the lock. Ranking is a separate step that works only on the list handed to it, so it needs
 * neither the lock nor an index object.
 */
#include <AgentKit/files/FileIndex.hpp>

#include <AgentKit/files/FileTools.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

namespace TextUnits = OrvaneCore::TextUnits;

// The walk and the sort run without the lock, so readers get the previous list meanwhile. A limit
// of zero or less skips the walk but still stores an empty list with a new time.
std::vector<std::string> FileIndex::refresh(std::int64_t limit) {
  FileTools tools(root_, FileTools::Limits{}, true);
  std::vector<std::string> found;
  if (limit > 0)
    tools.walk(ResolvedPath{root_.url(), ""}, [&](const std::string& relative, bool isFolder) {
      if (isFolder) return WalkStep::proceed;
      found.push_back(relative);
      return static_cast<std::int64_t>(found.size()) >= limit ? WalkStep::stop : WalkStep::proceed;
    });
  // Code point order, canonically equivalent texts equal: compare the
  // composed forms (UTF-8 byte order is code point order).
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(found.size());
  // The key is complete before the path is moved into the pair, because both arguments are
  // evaluated before the pair is built.
  for (auto& path : found) keyed.emplace_back(TextUnits::composed(path), std::move(path));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, path] : keyed) sorted.push_back(std::move(path));
  std::lock_guard guard(lock_);
  cachedPaths_ = sorted;
  lastIndexed_ = std::chrono::system_clock::now();
  return sorted;
}

std::vector<std::string> FileIndex::paths() {
  {
    std::lock_guard guard(lock_);
    // The time is tested as well as the list, so a project without files isn't walked again on
    // each call.
    if (!cachedPaths_.empty() || lastIndexed_) return cachedPaths_;
  }
  // The lock must be released by now: refresh takes it itself, and a std::mutex can't be locked
  // twice by one thread.
  return refresh(20000);
}

std::optional<std::chrono::system_clock::time_point> FileIndex::lastIndexed() {
  std::lock_guard guard(lock_);
  return lastIndexed_;
}

// For the query "file", "src/file" scores 100, "src/filetools.cpp" 80, "src/textfile.cpp" 60 and
// "files/a.cpp" 40. Case is ignored, and a blank query returns the first paths in their given
// order.
std::vector<std::string> FileIndex::matches(std::string_view query, const std::vector<std::string>& paths,
                                            std::size_t limit) {
  std::string needle = TextUnits::lowercased(TextUnits::trimmed(query));
  if (needle.empty())
    return {paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min(limit, paths.size()))};
  const std::u32string wanted = TextUnits::codePoints(needle);
  struct Scored {
    int score;
    std::size_t length;
    // Points into the caller's list, which avoids copying paths that the limit later drops.
    const std::string* path;
  };
  std::vector<Scored> scored;
  for (const auto& path : paths) {
    std::string lower = TextUnits::lowercased(path);
    std::string_view name = lower;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    int score = 0;
    if (name == needle)
      score = 100;
    else if (name.starts_with(needle))
      score = 80;
    else if (name.find(needle) != std::string_view::npos)
      score = 60;
    else if (lower.find(needle) != std::string::npos)
      score = 40;
    else {
      // Walks the path once and advances in the query at each hit, so gaps are allowed but the
      // order must hold: "ftl" matches "filetools".
      std::size_t next = 0;
      for (char32_t c : TextUnits::codePoints(lower))
        if (next < wanted.size() && c == wanted[next]) ++next;
      if (next == wanted.size()) score = 20;
    }
    if (score > 0) scored.push_back({score, TextUnits::characterCount(path), &path});
  }
  // The sort is stable, so paths equal in score and length keep the order of the input list.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.length < b.length;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].path);
  return out;
}

}  // namespace AgentKit
