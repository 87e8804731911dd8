// Folders of chats: a folder is only a name stored on its chats. Names are
// put on one line, trimmed and cut to 40 characters before they are shown,
// matched or stored; two names are one folder when they are equal ignoring
// letter case and accents; the spelling shown is the first one met.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/ChatThread.hpp>

namespace ChatKit::ChatFolders {

inline constexpr std::size_t maxNameLength = 40;

// Line breaks as spaces, trimmed, the first 40 characters, trimmed again;
// none when nothing is left.
std::optional<std::string> normalize(const std::optional<std::string>& name);
// Whether two names are one folder: equal ignoring case and diacritics
// (the root collation at primary strength).
bool sameFolder(std::string_view a, std::string_view b);

// The folder names of the threads, one per folder (first spelling kept),
// ordered as a file browser orders names.
std::vector<std::string> names(const std::vector<ChatThread>& threads);

struct Group {
  std::optional<std::string> name;  // none: the threads in no folder
  std::vector<ChatThread> threads;
  // "folder:" and the name, or "unfiled".
  std::string id() const { return name ? "folder:" + *name : std::string("unfiled"); }
  bool operator==(const Group&) const = default;
};
// One group per name of `names`, then always the group of threads in no
// (usable) folder; threads keep their order.
std::vector<Group> groups(const std::vector<ChatThread>& threads);

}  // namespace ChatKit::ChatFolders
