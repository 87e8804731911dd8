/*
 * Walks a folder tree with a stack of open directory iterators, one per folder on the current
 * path, and hands each entry to the caller's visitor, whose answer decides whether the walk goes
 * down. A listing error below the root cuts off only the folder it occurs in. The path helpers
 * compare NFC text made with ICU and fall back to the raw text on a tie.
 */
#include <StorageKit/DirectoryWalk.hpp>

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace StorageKit {

namespace fs = std::filesystem;

bool walkDirectory(const fs::path& root, bool skipHidden, const std::function<bool(const WalkItem&)>& visit) {
  std::error_code ec;
  fs::directory_iterator first(root, ec);
  if (ec) return false;

  // An explicit stack: model stores can be deep, and links are never
  // followed, so every folder is met once.
  std::vector<std::pair<fs::directory_iterator, int>> stack;
  stack.emplace_back(std::move(first), 1);
  while (!stack.empty()) {
    auto& [it, level] = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // Entry and level are copied and the iterator advanced before the visit: increment replaces
    // the entry, and the emplace_back below may move the stack's storage, leaving `it` and `level`
    // dangling.
    const fs::directory_entry entry = *it;
    const int itemLevel = level;
    it.increment(ec);
    if (ec) it = fs::directory_iterator();  // a listing that breaks off ends that folder

    const std::string name = entry.path().filename().string();
    if (skipHidden && name.starts_with('.')) continue;
    WalkItem item;
    item.path = entry.path();
    item.level = itemLevel;
    std::error_code statusError;
    // symlink_status describes the link itself, so a link to a folder fails isFolder and is
    // visited but not entered, which rules out loops.
    item.status = entry.symlink_status(statusError);
    item.statusKnown = !statusError;
    if (!visit(item) || !item.isFolder()) continue;
    // A folder that cannot be opened has been visited already; only its contents are missed.
    fs::directory_iterator child(item.path, ec);
    if (!ec) stack.emplace_back(std::move(child), itemLevel + 1);
  }
  return true;
}

namespace {

std::string composed(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return text;
  icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace

bool precedesByText(const std::string& a, const std::string& b) {
  // UTF-8 byte order is code point order; the raw bytes break ties between
  // names that only differ in their normalisation form.
  const auto ca = composed(a), cb = composed(b);
  if (ca != cb) return ca < cb;
  return a < b;
}

void sortByPathText(std::vector<fs::path>& paths) {
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(paths.size());
  // Keys are made once per path, not at each comparison. std::move is only a cast here: the path
  // is taken inside emplace_back, after composed has read it.
  for (auto& p : paths) keyed.emplace_back(composed(p.string()), std::move(p));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second.string() < y.second.string();
  });
  paths.clear();
  for (auto& [key, p] : keyed) paths.push_back(std::move(p));
}

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
    return fs::path(entry->pw_dir);
  return fs::path("/");
}

}  // namespace StorageKit
