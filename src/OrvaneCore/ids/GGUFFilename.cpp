#include "OrvaneCore/ids/GGUFFilename.hpp"

#include <cstdio>

// The two patterns are matched by hand rather than with std::regex: file names
// come from remote listings, and the library's recursive matcher can exhaust
// the stack on long input.
namespace OrvaneCore::GGUFFilename {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (upper(c) >= 'A' && upper(c) <= 'Z'); }

// Case-insensitive: does `word` (upper case) stand at s[i]?
bool at(std::string_view s, std::size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (upper(s[i + k]) != word[k]) return false;
  return true;
}

// Length of "I?Q<digit>(_<alnum>+)*" | "BF16" | "F16" | "F32" | "MXFP4(_MOE)?"
// at s[i], tried in that order; 0 when none matches.
std::size_t matchTag(std::string_view s, std::size_t i) {
  std::size_t q = at(s, i, "I") ? i + 1 : i;
  if (at(s, q, "Q") && q + 1 < s.size() && isDigit(s[q + 1])) {
    std::size_t p = q + 2;
    while (p + 1 < s.size() && s[p] == '_' && isAlnum(s[p + 1])) {
      p += 2;
      while (p < s.size() && isAlnum(s[p])) ++p;
    }
    return p - i;
  }
  for (std::string_view word : {"BF16", "F16", "F32"})
    if (at(s, i, word)) return word.size();
  if (at(s, i, "MXFP4")) return at(s, i + 5, "_MOE") ? 9 : 5;
  return 0;
}

// Length of an optional "UD-" followed by a tag at s[i]; 0 when none. Without
// the "UD-" the tag would have to start with "U", which no tag does.
std::size_t matchQuantization(std::string_view s, std::size_t i) {
  if (at(s, i, "UD-")) {
    if (std::size_t n = matchTag(s, i + 3)) return n + 3;
    return 0;
  }
  return matchTag(s, i);
}

}  // namespace

std::optional<std::string> quantization(std::string_view fileName) {
  std::optional<std::string> last;
  std::size_t i = 0;
  while (i < fileName.size()) {
    if (std::size_t n = matchQuantization(fileName, i)) {
      last = std::string(fileName.substr(i, n));
      i += n;
    } else {
      ++i;
    }
  }
  if (last)
    for (char& c : *last) c = upper(c);
  return last;
}

std::optional<Shard> shard(std::string_view fileName) {
  // "<base>-NNNNN-of-MMMMM.gguf": the base takes all it can, so the fixed
  // tail is the last 20 characters.
  constexpr std::size_t tailSize = 20;
  if (fileName.size() < tailSize) return std::nullopt;
  std::string_view base = fileName.substr(0, fileName.size() - tailSize);
  std::string_view tail = fileName.substr(fileName.size() - tailSize);
  auto digitsAt = [&](std::size_t pos) {
    int v = 0;
    for (std::size_t k = pos; k < pos + 5; ++k) {
      if (!isDigit(tail[k])) return -1;
      v = v * 10 + (tail[k] - '0');
    }
    return v;
  };
  if (tail[0] != '-' || tail.substr(6, 4) != "-of-" || tail.substr(15) != ".gguf") return std::nullopt;
  // The base may hold any character but a line break.
  if (base.find_first_of("\n\r\v\f") != std::string_view::npos) return std::nullopt;
  int index = digitsAt(1);
  int total = digitsAt(10);
  if (index < 0 || total <= 1) return std::nullopt;
  return Shard{std::string(base), index, total};
}

std::string shardFileName(std::string_view base, int index, int total) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "-%05d-of-%05d.gguf", index, total);
  return std::string(base) + suffix;
}

bool isProjector(std::string_view fileName) {
  std::string lowered(fileName);
  for (char& c : lowered) c = lower(c);
  return lowered.find("mmproj") != std::string::npos;
}

}  // namespace OrvaneCore::GGUFFilename
