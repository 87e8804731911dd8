/*
 * Cleans folder names and sorts chat threads into folders by them. A raw name passes through
 * normalized, which gives one line of limited length or nothing, and then through key, which gives
 * the form used for comparing. names collects one spelling per key, and group builds the folders
 * from that list and places the threads by the same two steps.
 */
#include <ChatKit/ChatFolders.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <utf8proc.h>

#include <OrvaneCore/LocalizedText.hpp>
#include <OrvaneCore/TextUnits.hpp>

namespace ChatKit::ChatFolders {

namespace {

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// White space and line breaks trimmed from both ends of the first `limit`
// characters.
std::string trimmedCharacters(const std::vector<std::string_view>& chars, std::size_t limit) {
  std::size_t begin = 0, end = std::min(chars.size(), limit);
  auto blank = [](std::string_view ch) {
    return OrvaneCore::TextUnits::isWhiteSpace(OrvaneCore::TextUnits::firstCodePoint(ch));
  };
  while (begin < end && blank(chars[begin])) ++begin;
  while (end > begin && blank(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += chars[i];
  return out;
}

}  // namespace

std::optional<std::string> normalized(std::string_view name) {
  std::string oneLine;
  for (std::string_view ch : OrvaneCore::TextUnits::characters(name))
    oneLine += isLineBreak(OrvaneCore::TextUnits::firstCodePoint(ch)) ? std::string_view(" ") : ch;
  auto chars = OrvaneCore::TextUnits::characters(oneLine);
  std::string trimmed = trimmedCharacters(chars, chars.size());
  // The full trim comes first so that leading blanks don't use up the limit; the second is needed
  // because the cut can fall just after a space. With a limit of 3, "  ab cd" becomes "ab cd",
  // then "ab ", then "ab".
  std::string result = trimmedCharacters(OrvaneCore::TextUnits::characters(trimmed), nameLimit);
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> normalizedStored(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return normalized(std::string_view(*name));
}

// Folded case and stripped marks give "Café" and "CAFE" the same key, "cafe".
std::string key(std::string_view name) {
  utf8proc_uint8_t* out = nullptr;
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK));
  // A negative result is an error, such as invalid UTF-8; the name then serves as its own key,
  // unfolded.
  if (n < 0) return std::string(name);
  std::string folded(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // utf8proc_map allocates the buffer with malloc and leaves it to the caller to free.
  std::free(out);
  return folded;
}

std::vector<std::string> names(const std::vector<ChatThread>& threads) {
  std::vector<std::string> result;
  std::vector<std::string> keys;
  for (const auto& t : threads) {
    auto name = normalizedStored(t.folder);
    if (!name) continue;
    auto k = key(*name);
    // The first thread's spelling stands for the folder; later variants are skipped.
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(std::move(k));
    result.push_back(std::move(*name));
  }
  std::stable_sort(result.begin(), result.end(), [](const std::string& a, const std::string& b) {
    return OrvaneCore::LocalizedText::compare(a, b) < 0;
  });
  return result;
}

std::vector<Group> group(const std::vector<ChatThread>& threads) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> byKey;
  for (auto& name : names(threads)) {
    // The size before the push is the index the new group gets, and the key must be made before
    // the name is moved away.
    byKey.emplace(key(name), groups.size());
    groups.push_back({std::move(name), {}});
  }
  Group unfiled;
  for (const auto& t : threads) {
    const auto name = normalizedStored(t.folder);
    const auto found = name ? byKey.find(key(*name)) : byKey.end();
    // names ran over the same threads, so a usable name is found here; just the threads without
    // one miss.
    if (found == byKey.end())
      unfiled.threads.push_back(t);
    else
      groups[found->second].threads.push_back(t);
  }
  // Added even when empty, so the unfiled group comes last and the result is never empty.
  groups.push_back(std::move(unfiled));
  return groups;
}

}  // namespace ChatKit::ChatFolders
