#include "OrvaneCore/text/Glob.hpp"

#include <optional>

#include <sys/PathPieces.hpp>

#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore {

namespace {

using Chars = std::vector<std::string_view>;

std::vector<std::string> components(const std::string& text) {
  auto pieces = sys::pathPieces(text);
  return {pieces.begin(), pieces.end()};
}

// A single character compared by text order: code points in turn.
bool lessOrEqual(std::string_view a, std::string_view b) {
  return TextUnits::codePoints(a) <= TextUnits::codePoints(b);
}

struct ClassMatch {
  bool accepts = false;
  std::size_t end = 0;  // the position after the closing "]"
};

// The class starting at pattern[p] == "[" tested against `c`; nothing when the
// class is not well formed.
std::optional<ClassMatch> matchClass(const Chars& pattern, std::size_t p, std::string_view c) {
  std::size_t i = p + 1;
  if (i >= pattern.size()) return std::nullopt;
  bool negated = false;
  if (pattern[i] == "!" || pattern[i] == "^") {
    negated = true;
    ++i;
    if (i >= pattern.size()) return std::nullopt;
  }
  bool accepts = false;
  bool firstMember = true;
  while (i < pattern.size()) {
    if (pattern[i] == "]" && !firstMember) {
      return ClassMatch{accepts != negated, i + 1};
    }
    firstMember = false;
    auto member = pattern[i];
    if (i + 2 < pattern.size() && pattern[i + 1] == "-" && pattern[i + 2] != "]") {
      if (lessOrEqual(member, c) && lessOrEqual(c, pattern[i + 2])) accepts = true;
      i += 3;
    } else {
      if (member == c) accepts = true;
      ++i;
    }
  }
  return std::nullopt;
}

bool matchSegment(const Chars& pattern, const Chars& text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> starP;
  std::size_t starT = 0;
  while (t < text.size()) {
    bool matched = false;
    if (p < pattern.size()) {
      const auto pc = pattern[p];
      if (pc == "*") {
        starP = p;
        starT = t;
        ++p;
        continue;
      }
      if (pc == "?") {
        ++p;
        ++t;
        continue;
      }
      if (pc == "[") {
        if (auto cls = matchClass(pattern, p, text[t])) {
          if (cls->accepts) {
            p = cls->end;
            ++t;
            continue;
          }
          matched = false;
        } else {
          matched = pc == text[t];
          if (matched) {
            ++p;
            ++t;
            continue;
          }
        }
      } else if (pc == "\\" && p + 1 < pattern.size()) {
        if (pattern[p + 1] == text[t]) {
          p += 2;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (!starP) return false;
    p = *starP + 1;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == "*") ++p;
  return p == pattern.size();
}

bool isDoubleStar(const Chars& part) { return part.size() == 2 && part[0] == "*" && part[1] == "*"; }

// Whether the parts match the components, decided bottom-up: row pi holds,
// for every ci, whether parts[pi...] match comps[ci...]. Each pair is decided
// once, so patterns with many "**" parts (which a model may choose) take at
// most parts x components steps, and nothing recurses, so a deep path or a
// long pattern cannot exhaust the stack.
bool partsMatch(const std::vector<Chars>& parts, const std::vector<Chars>& comps) {
  const std::size_t count = comps.size();
  std::vector<char> below(count + 1, 0);  // row pi + 1
  std::vector<char> row(count + 1, 0);    // row pi
  below[count] = 1;                       // no parts left match no components left
  for (std::size_t pi = parts.size(); pi-- > 0;) {
    const bool last = pi + 1 == parts.size();
    if (isDoubleStar(parts[pi])) {
      // "**" takes no component, or one more and stays; last, it takes the rest.
      for (std::size_t ci = count + 1; ci-- > 0;) row[ci] = last || below[ci] || (ci < count && row[ci + 1]);
    } else {
      row[count] = 0;
      for (std::size_t ci = 0; ci < count; ++ci) row[ci] = below[ci + 1] && matchSegment(parts[pi], comps[ci]);
    }
    std::swap(row, below);
  }
  return below[0] != 0;
}

}  // namespace

Glob::Glob(std::string pattern) : pattern_(std::move(pattern)), parts_(components(normalize(pattern_))) {}

std::string Glob::normalize(std::string_view text) { return TextUnits::lowercased(TextUnits::composed(text)); }

bool Glob::matchesPath(std::string_view path) const {
  auto comps = components(normalize(path));
  std::vector<Chars> compChars;
  compChars.reserve(comps.size());
  for (const auto& c : comps) compChars.push_back(TextUnits::characters(c));
  std::vector<Chars> partChars;
  partChars.reserve(parts_.size());
  for (const auto& p : parts_) partChars.push_back(TextUnits::characters(p));
  return partsMatch(partChars, compChars);
}

bool Glob::matchesName(std::string_view name) const {
  if (parts_.size() != 1) return false;
  auto normalized = normalize(name);
  return matchSegment(TextUnits::characters(parts_[0]), TextUnits::characters(normalized));
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::Glob>::operator()(const OrvaneCore::Glob& g) const noexcept {
  std::size_t h = std::hash<std::string>{}(g.pattern());
  h = h * 31 + g.parts().size();
  for (const auto& p : g.parts()) h = h * 31 + std::hash<std::string>{}(p);
  return h;
}
