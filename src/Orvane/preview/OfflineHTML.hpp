// What an offline web-page preview may load: only local files, and only
// those inside the folder of the page it shows. Everything with another
// scheme (web addresses, data and blob URLs, about pages) is refused, and so
// is a file that leaves the folder through "..", an encoded "..", or a
// symbolic link.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace Orvane::OfflineHTML {

// The identifier of the one rule set every preview in the process shares.
inline constexpr std::string_view ruleSetName = "orvane-file-preview-v1";

// The path a file URL names (empty host or "localhost"), percent-decoded,
// without query or fragment; none for any other URL.
std::optional<std::filesystem::path> localFile(std::string_view url);

// Whether `requestURL` may be loaded for the page at `pageURL`: both file
// URLs, and the requested file (its links resolved) inside the folder that
// holds the page (links resolved too). The page itself is inside.
bool allowsLoad(std::string_view requestURL, std::string_view pageURL);

}  // namespace Orvane::OfflineHTML
