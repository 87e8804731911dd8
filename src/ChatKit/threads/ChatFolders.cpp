/*
 * Turns the free-form folder names on chats into comparable folders. normalize makes a name
 * presentable or rejects it, and key turns the result into bytes that are equal for names of one
 * folder. names and groups both run each thread's folder through these two steps, so they agree on
 * which spelling stands for a folder. Nothing is stored between calls except the shared collator.
 */
#include <ChatKit/threads/ChatFolders.hpp>

#include <algorithm>
#include <map>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <OrvaneCore/text/LocalizedText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::ChatFolders {

namespace {

namespace TU = OrvaneCore::TextUnits;

// U+000A to U+000D takes in line feed, vertical tab, form feed and carriage return; the others are
// next line, line separator and paragraph separator.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The root collation at primary strength: letter case and diacritics do not
// count. Const methods of an ICU collator may be called from several threads.
const icu::Collator* primaryCollator() {
  // Built once, on first use. A failure is remembered as null for the life of the process, so key
  // uses one method throughout and its results stay comparable.
  static const std::unique_ptr<icu::Collator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    c->setStrength(icu::Collator::PRIMARY);
    return c;
  }();
  return instance.get();
}

// The collation key of a name: equal keys, same folder.
std::string key(std::string_view name) {
  const icu::Collator* c = primaryCollator();
  if (c == nullptr) return TU::lowercased(name);
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // getSortKey returns the length it needs, even when the buffer is too small. A key of 90 bytes
  // fails the first pass with 64, the buffer grows to 90, and the second pass succeeds.
  std::string bytes(64, '\0');
  for (;;) {
    const int32_t n = c->getSortKey(text, reinterpret_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    if (n <= static_cast<int32_t>(bytes.size())) {
      bytes.resize(static_cast<std::size_t>(std::max(n, 0)));
      return bytes;
    }
    bytes.resize(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> normalize(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // Code point by code point, so that CR LF gives two spaces.
  std::string oneLine;
  oneLine.reserve(name->size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(name->data());
  const auto length = static_cast<int32_t>(name->size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the code point and makes c negative for malformed bytes; those are
    // copied unchanged.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isLineBreak(static_cast<char32_t>(c)))
      oneLine += ' ';
    else
      oneLine.append(name->data() + start, static_cast<std::size_t>(i - start));
  }
  const std::string_view trimmed = TU::trimmed(oneLine);
  if (trimmed.empty()) return std::nullopt;
  // Trimmed again because the cut can fall just after a space inside the name.
  const std::string_view cut = TU::trimmed(TU::leadingCharacters(trimmed, maxNameLength));
  return std::string(cut);
}

bool sameFolder(std::string_view a, std::string_view b) { return key(a) == key(b); }

std::vector<std::string> names(const std::vector<ChatThread>& threads) {
  std::vector<std::string> result;
  std::vector<std::string> keys;
  for (const auto& t : threads) {
    auto name = normalize(t.folder);
    if (!name) continue;
    auto k = key(*name);
    // Names are compared by key but returned as spelled, so "Work" followed by "work" gives only
    // "Work".
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(std::move(k));
    result.push_back(std::move(*name));
  }
  std::stable_sort(result.begin(), result.end(), [](const std::string& a, const std::string& b) {
    return OrvaneCore::LocalizedText::compare(a, b) < 0;
  });
  return result;
}

std::vector<Group> groups(const std::vector<ChatThread>& threads) {
  std::vector<Group> result;
  std::map<std::string, std::size_t> byKey;
  for (auto& name : names(threads)) {
    // The index is taken before the push, and the key before the name is moved away.
    byKey.emplace(key(name), result.size());
    result.push_back({std::move(name), {}});
  }
  Group unfiled;
  for (const auto& t : threads) {
    const auto name = normalize(t.folder);
    const auto found = name ? byKey.find(key(*name)) : byKey.end();
    if (found == byKey.end())
      unfiled.threads.push_back(t);
    else
      result[found->second].threads.push_back(t);
  }
  result.push_back(std::move(unfiled));
  return result;
}

}  // namespace ChatKit::ChatFolders
