// The "/"-separated pieces of a path text.
#pragma once

#include <string_view>
#include <vector>

namespace sys {

// Views into `path`, empty pieces dropped: leading, trailing and doubled
// slashes add nothing, and "/" alone has no pieces.
inline std::vector<std::string_view> pathPieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace sys
