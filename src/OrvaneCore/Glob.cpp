/*
 * Matches paths and names against glob patterns, ignoring letter case. Pattern and path are
 * normalized alike and cut at slashes; `matchParts` then walks both lists, handling "**" across
 * components, and hands each ordinary part to `matchSegment`, which compares character by
 * character and asks `matchClass` about brackets. `matchesName` skips the walk and tests a
 * single-part pattern directly.
 */
#include "OrvaneCore/Glob.hpp"

#include <optional>

#include "OrvaneCore/TextUnits.hpp"

namespace OrvaneCore {

namespace {

using Chars = std::vector<std::string_view>;

// Empty components are dropped, so "/a//b/" gives "a" and "b", and leading or trailing slashes
// make no difference to a match.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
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
    // A "]" in first place is an ordinary member: "[]a]" accepts "]" or "a".
    if (pattern[i] == "]" && !firstMember) {
      return ClassMatch{accepts != negated, i + 1};
    }
    firstMember = false;
    auto member = pattern[i];
    // A range needs an end other than "]", so in "[a-]" the dash is a plain member.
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

// Greedy matching with one point of return, the latest "*". On a mismatch that star takes one more
// character and matching resumes after it. For "a*bc" against "abbc", the star first takes
// nothing, "c" fails against the second "b", then the star takes the first "b" and the rest fits.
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
          // Without a closing "]" the bracket stands for itself.
          matched = pc == text[t];
          if (matched) {
            ++p;
            ++t;
            continue;
          }
        }
      } else if (pc == "\\" && p + 1 < pattern.size()) {
        // A backslash makes the next character literal, so "\*" matches only "*"; one at the very
        // end is compared as itself.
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

// Parts against components from (pi, ci). `failed` remembers the positions
// already known not to match, so patterns with many "**" parts (from a
// project's ignore file, say) cost parts x components steps, not exponential
// time.
bool matchParts(const std::vector<Chars>& parts, std::size_t pi, const std::vector<Chars>& comps, std::size_t ci,
                std::vector<bool>& failed) {
  // One row per part, each with a column for every component and one for the end of the path: with
  // 3 components, part 2 at component 1 has key 2 * 4 + 1 = 9.
  const std::size_t key = pi * (comps.size() + 1) + ci;
  if (failed[key]) return false;
  bool matched;
  if (pi == parts.size()) {
    matched = ci == comps.size();
  } else if (parts[pi].size() == 2 && parts[pi][0] == "*" && parts[pi][1] == "*") {
    matched = pi + 1 == parts.size();
    for (std::size_t k = ci; k <= comps.size() && !matched; ++k) matched = matchParts(parts, pi + 1, comps, k, failed);
  } else {
    matched =
        ci < comps.size() && matchSegment(parts[pi], comps[ci]) && matchParts(parts, pi + 1, comps, ci + 1, failed);
  }
  if (!matched) failed[key] = true;
  return matched;
}

}  // namespace

// `parts_` is built from the member because the parameter has been moved from; `pattern_` must
// therefore be declared before `parts_`.
Glob::Glob(std::string pattern) : pattern_(std::move(pattern)), parts_(components(normalize(pattern_))) {}

std::string Glob::normalize(std::string_view text) { return TextUnits::lowercased(TextUnits::composed(text)); }

bool Glob::matchesPath(std::string_view path) const {
  auto comps = components(normalize(path));
  std::vector<Chars> compChars;
  compChars.reserve(comps.size());
  // `Chars` holds views, so `comps` and `parts_` must stay unchanged until matching ends.
  for (const auto& c : comps) compChars.push_back(TextUnits::characters(c));
  std::vector<Chars> partChars;
  partChars.reserve(parts_.size());
  // "**/**" matches what "**" matches; keeping one bounds the recursion by
  // the path's depth.
  for (const auto& p : parts_)
    if (!(p == "**" && !parts_.empty() && !partChars.empty() && partChars.back().size() == 2 &&
          partChars.back()[0] == "*" && partChars.back()[1] == "*"))
      partChars.push_back(TextUnits::characters(p));
  std::vector<bool> failed((partChars.size() + 1) * (compChars.size() + 1), false);
  return matchParts(partChars, 0, compChars, 0, failed);
}

bool Glob::matchesName(std::string_view name) const {
  // A pattern of several parts, or of none, matches no name.
  if (parts_.size() != 1) return false;
  auto normalized = normalize(name);
  // The name is not cut at slashes here, and "**" acts like "*".
  return matchSegment(TextUnits::characters(parts_[0]), TextUnits::characters(normalized));
}

}  // namespace OrvaneCore

// Multiplying by 31 between steps makes the order of the parts count; unsigned overflow simply
// wraps.
std::size_t std::hash<OrvaneCore::Glob>::operator()(const OrvaneCore::Glob& g) const noexcept {
  std::size_t h = std::hash<std::string>{}(g.pattern());
  h = h * 31 + g.parts().size();
  for (const auto& p : g.parts()) h = h * 31 + std::hash<std::string>{}(p);
  return h;
}
