/*
 * Formats one double through a 128-byte stack buffer: longer text is cut to 127 characters, and a
 * negative snprintf result gives an empty string.
 */
#include <Orvane/transcript/Figures.hpp>

#include <algorithm>
#include <cstdio>

namespace Orvane {

std::string printedFigure(const char* format, double value) {
  char buffer[128];
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  return length < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
}

}  // namespace Orvane
