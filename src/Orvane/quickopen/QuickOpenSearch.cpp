/*
 * Matches typed text against paths, titles and names, and ranks the paths. `results` normalises
 * the query once and passes it to `rankFiles` for paths and to `titleMatches` for the rest;
 * `rankFiles` scores each path with `fileScore`, sorts, then cuts. Candidates are folded with the
 * same lower-casing and composing as the query, so a query that skipped `normalizedQuery` can miss
 * texts that should match. No state is kept between calls.
 */
#include <Orvane/quickopen/QuickOpenSearch.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace Orvane::QuickOpen {

namespace TextUnits = OrvaneCore::TextUnits;

namespace {

bool isPlainASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A lower-cased, composed text with its character boundaries, so that a
// match never starts or ends inside a character.
struct Folded {
  std::string text;
  // The views point into `text`, so they hold only while this object stays in place and `text` is
  // unchanged.
  std::vector<std::string_view> characters;  // empty for ASCII: every byte is one

  explicit Folded(std::string_view raw) : text(TextUnits::composed(TextUnits::lowercased(raw))) {
    if (!isPlainASCII(text)) characters = TextUnits::characters(text);
  }
  bool ascii() const { return characters.empty(); }
  bool boundary(std::size_t offset) const {
    if (ascii() || offset == 0 || offset == text.size()) return true;
    // With a two-byte "é" followed by "a", offsets 0, 2 and 3 are boundaries and 1 is not.
    return std::any_of(characters.begin(), characters.end(),
                       [&](std::string_view c) { return static_cast<std::size_t>(c.data() - text.data()) == offset; });
  }
};

// Tries the byte matches from left to right, overlapping ones too, and takes the first whose two
// ends are both boundaries. A byte match alone isn't enough: it may stop between a letter and its
// combining mark.
bool containsAt(const Folded& hay, std::string_view needle, std::size_t from, std::size_t to, bool prefixOnly) {
  std::string_view view(hay.text);
  for (auto pos = view.find(needle, from); pos != std::string_view::npos && pos + needle.size() <= to;
       pos = view.find(needle, pos + 1)) {
    // `find` gives the leftmost match, so once it lies past `from` no later one can be a prefix.
    if (prefixOnly && pos != from) return false;
    if (hay.boundary(pos) && hay.boundary(pos + needle.size())) return true;
  }
  return false;
}

std::vector<std::string_view> charactersOf(std::string_view text) {
  if (!isPlainASCII(text)) return TextUnits::characters(text);
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
  return out;
}

}  // namespace

std::string normalizedQuery(std::string_view query) {
  return TextUnits::composed(TextUnits::lowercased(TextUnits::trimmed(query)));
}

std::optional<int> fileScore(std::string_view path, std::string_view query) {
  const Folded lower(path);
  std::string_view whole(lower.text);
  // The name is the last component; the lists hold files, so no trailing slash.
  const auto slash = whole.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = whole.substr(nameStart);
  // Tests run from strict to loose and the first hit decides. For "app": "src/app" gives 100,
  // "src/app.cpp" 80, "src/myapp.cpp" 60, "app/main.cpp" 40 and "a/pop.txt" 20.
  if (name == query) return 100;
  if (containsAt(lower, query, nameStart, whole.size(), true)) return 80;
  if (containsAt(lower, query, nameStart, whole.size(), false)) return 60;
  // The name holds no slash, so a query with one, such as "src/app", scores 40 at best.
  if (containsAt(lower, query, 0, whole.size(), false)) return 40;
  const auto wanted = charactersOf(query);
  std::size_t next = 0;
  // Taking the earliest occurrence of each wanted character never loses a match, so one pass is
  // enough.
  for (auto c : charactersOf(whole))
    if (next < wanted.size() && c == wanted[next]) ++next;
  if (next == wanted.size()) return 20;
  return std::nullopt;
}

std::vector<std::string> rankFiles(const std::vector<std::string>& paths, std::string_view query, std::size_t limit) {
  const std::string needle = normalizedQuery(query);
  if (needle.empty())
    return {paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min(limit, paths.size()))};
  struct Scored {
    int score;
    std::size_t length;
    // Points into `paths`, so that only the paths that survive the cut are copied.
    const std::string* path;
  };
  std::vector<Scored> scored;
  for (const auto& path : paths)
    if (auto score = fileScore(path, needle)) scored.push_back({*score, TextUnits::characterCount(path), &path});
  // The sort must be stable: equal scores and lengths would otherwise lose the given order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.length < b.length;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].path);
  return out;
}

bool titleMatches(std::string_view text, std::string_view query) {
  if (query.empty()) return true;
  const Folded lower(text);
  return containsAt(lower, query, 0, lower.text.size(), false);
}

Results results(std::string_view query, const std::optional<std::vector<std::string>>& files, bool hasActiveAgent,
                const std::vector<ChatKit::ChatThread>& threads, const std::vector<ChatKit::StoredProject>& projects) {
  Results out;
  const std::string needle = normalizedQuery(query);
  if (hasActiveAgent && files) out.files = rankFiles(*files, needle, fileLimit);
  for (const auto& thread : threads) {
    // Threads and projects aren't ranked: the first matches in the given order fill the group,
    // then the loop ends.
    if (out.threads.size() == threadLimit) break;
    if (titleMatches(thread.title, needle)) out.threads.push_back(thread);
  }
  for (const auto& project : projects) {
    if (out.projects.size() == projectLimit) break;
    if (titleMatches(project.name, needle)) out.projects.push_back(project);
  }
  return out;
}

std::string_view threadSymbol(const ChatKit::ChatThread& thread) {
  return thread.projectID ? "chevron.left.forwardslash.chevron.right" : "bubble.left";
}

}  // namespace Orvane::QuickOpen
