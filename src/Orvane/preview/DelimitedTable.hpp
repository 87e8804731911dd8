// The rows of a comma- or tab-separated file as the preview's table shows
// them: a first look at the data, not a full CSV reader. Lines split at every
// line break with empty lines dropped, the first 200 kept, each split at every
// delimiter (empty cells kept, quotes ordinary characters). The first row is
// drawn as the header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane::DelimitedTable {

inline constexpr std::size_t maxRows = 200;

// A comma, or a tab for the extension "tsv".
char delimiterFor(std::string_view extension);

std::vector<std::vector<std::string>> rows(std::string_view text, char delimiter);

}  // namespace Orvane::DelimitedTable
