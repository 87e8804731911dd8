// The check of an engine archive's listing before it is unpacked.
#include <charconv>
#include <set>

#include "UpdaterKit/EngineInstaller.hpp"

namespace UpdaterKit {

namespace {

// One parsed line of the listing. The type is the first character of the line's first field, the
// path is empty for the archive's root ("./"), and the target is set only for symbolic ('l') and
// hard ('h') links.
struct ListedEntry {
  char type;
  std::vector<std::string> path;
  std::optional<std::string> target;
};

// Keeps empty pieces: "a//b" split at "/" gives "a", "" and "b", and an empty text gives one empty
// piece. The views point into the caller's text. The separator must not be empty, or the loop
// would never advance.
std::vector<std::string_view> splitKeeping(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Looks only at the folders above the path: for a/b/c it tests a and a/b. A link is therefore not
// counted as being below itself.
bool belowLink(const std::vector<std::string>& path, const std::set<std::vector<std::string>>& links) {
  for (std::size_t n = 1; n < path.size(); ++n)
    if (links.contains(std::vector<std::string>(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n))))
      return true;
  return false;
}

}  // namespace

// "./a//b/" becomes a, b, and "." becomes an empty list, which is not a failure. Any ".." is
// refused, even in "a/../b", which would stay inside.
std::optional<std::vector<std::string>> EngineInstaller::pathComponents(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  for (auto part : splitKeeping(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Works in two passes: the first parses every line and adds up the sizes, the second judges paths
// and links. The second needs the complete set of symlinks, since a link may be listed after
// entries below it.
EngineInstaller::ListingCheck EngineInstaller::checkListing(std::string_view listing) {
  ListingCheck result;
  const auto fail = [&](std::string message) {
    result.failure = std::move(message);
    return result;
  };

  std::vector<ListedEntry> entries;
  for (auto line : splitKeeping(listing, "\n")) {
    if (line.empty()) continue;
    // Eight blank-separated fields, each ended by a blank; the name follows
    // the one blank after the eighth.
    std::string_view fields[8];
    std::size_t at = 0;
    bool complete = true;
    for (auto& field : fields) {
      while (at < line.size() && line[at] == ' ') ++at;
      const auto end = line.find(' ', at);
      if (at >= line.size() || end == std::string_view::npos) {
        complete = false;
        break;
      }
      field = line.substr(at, end - at);
      at = end + 1;
    }
    if (!complete) return fail("unexpected tar listing " + std::string(line));
    std::uint64_t size = 0;
    // The whole fifth field must be digits: "12x" stops before the end, and a number above 64 bits
    // reports an error.
    const auto [ptr, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), size);
    if (ec != std::errc() || ptr != fields[4].data() + fields[4].size())
      return fail("unexpected tar listing " + std::string(line));

    // Exactly one blank was skipped after the eighth field, so further blanks belong to the name.
    const std::string_view rest = line.substr(at);
    // The field cannot be empty, because the loop above starts each one at a character that is not
    // a blank.
    const char type = fields[0].front();
    std::string_view name = rest;
    std::optional<std::string> target;
    if (type == 'l' || type == 'h') {
      // "a -> b -> c" gives three pieces. Which arrow divides name from target cannot be told, so
      // the line is refused.
      const auto parts = splitKeeping(rest, type == 'l' ? " -> " : " link to ");
      if (parts.size() != 2 || parts[1].empty()) return fail("ambiguous link " + std::string(rest));
      name = parts[0];
      target = std::string(parts[1]);
    } else if (type != '-' && type != 'd') {
      return fail(std::string(rest) + " is not a file, folder or link");
    }
    auto components = pathComponents(name);
    if (!components) return fail(std::string(name) + " points outside the archive");
    entries.push_back({type, std::move(*components), std::move(target)});
    // Compares before adding, since the sum itself would wrap around. Once overflowed is set it
    // stays set, and totalBytes keeps its last value.
    if (result.overflowed || result.totalBytes > UINT64_MAX - size)
      result.overflowed = true;
    else
      result.totalBytes += size;
  }

  std::set<std::vector<std::string>> links;
  for (const auto& entry : entries)
    if (entry.type == 'l') links.insert(entry.path);

  for (const auto& entry : entries) {
    const std::string display = joined(entry.path);
    // Unpacking such an entry would follow the link and write wherever it points.
    if (belowLink(entry.path, links)) return fail(display + " is inside a symlinked folder");
    if (!entry.target) continue;
    if (entry.type == 'l') {
      if (entry.target->starts_with('/')) return fail(display + " links outside the archive");
      std::vector<std::string_view> parts;
      for (auto part : splitKeeping(*entry.target, "/"))
        if (!part.empty() && part != ".") parts.push_back(part);
      // Counts the leading "..". A link at a/b/c has two folders above it, so "../../x" (2 climbs,
      // 3 components) stays inside, while a third climb would leave the archive.
      std::size_t climbs = 0;
      while (climbs < parts.size() && parts[climbs] == "..") ++climbs;
      // A ".." after a name is refused as well, because where "x/.." leads depends on whether x is
      // itself a link.
      bool laterClimb = false;
      for (std::size_t i = climbs; i < parts.size(); ++i) laterClimb = laterClimb || parts[i] == "..";
      if (climbs >= entry.path.size() || laterClimb) return fail(display + " links outside the archive");
    } else {
      // A hard link's target is named from the archive's root, not from the link's folder, so it
      // is held to the same path rules as an entry.
      const auto target = pathComponents(*entry.target);
      if (!target || target->empty() || belowLink(*target, links)) return fail(display + " links outside the archive");
    }
  }
  return result;
}

}  // namespace UpdaterKit
