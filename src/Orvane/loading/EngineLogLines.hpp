// The end of an engine's output as the application log shows it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Orvane {

// How many of an engine's last output lines a log line carries.
inline constexpr std::size_t loggedEngineLines = 20;

// The last `count` lines (all of them when there are fewer), joined with a
// line feed.
inline std::string lastEngineLines(const std::vector<std::string>& lines, std::size_t count = loggedEngineLines) {
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace Orvane
