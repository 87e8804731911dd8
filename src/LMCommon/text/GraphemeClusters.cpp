#include <LMCommon/text/GraphemeClusters.hpp>

#include <utf8proc.h>

namespace LMCommon {

std::vector<std::size_t> graphemeClusterBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto length = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t position = 0;
  utf8proc_int32_t previous = -1;  // -1: start, -2: after an invalid byte
  utf8proc_int32_t state = 0;
  while (position < length) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t size = utf8proc_iterate(bytes + position, length - position, &codepoint);
    if (size <= 0) {
      size = 1;
      codepoint = -1;
    }
    bool boundary = previous < 0 || codepoint == -1 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
    if (boundary) boundaries.push_back(static_cast<std::size_t>(position));
    if (codepoint == -1) state = 0;
    previous = codepoint == -1 ? -2 : codepoint;
    position += size;
  }
  boundaries.push_back(text.size());
  return boundaries;
}

std::size_t graphemeClusterCount(std::string_view text) { return graphemeClusterBoundaries(text).size() - 1; }

std::string_view lastGraphemeCluster(std::string_view text) {
  if (text.empty()) return text;
  // A character rarely spans more than a few dozen bytes; segmenting a
  // bounded tail keeps this cheap on long texts. The tail starts at a
  // scalar boundary.
  std::size_t from = text.size() > 256 ? text.size() - 256 : 0;
  while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  auto boundaries = graphemeClusterBoundaries(text.substr(from));
  return text.substr(from + boundaries[boundaries.size() - 2]);
}

}  // namespace LMCommon
