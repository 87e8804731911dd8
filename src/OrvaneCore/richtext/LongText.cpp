/*
 * Cuts long texts into pieces and sets the pace at which a growing text is passed on. Both
 * chunkers return a text within the limit whole; otherwise they walk its lines in order and
 * collect them until the wanted size is reached. The Markdown one also carries the fence state
 * from line to line, so it has to see each line once and in order. Lines are views into the
 * caller's text, while the results are copies.
 */
#include "OrvaneCore/richtext/LongText.hpp"

#include <algorithm>
#include <optional>

#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore::LongText {

namespace {

using TextUnits::characters;

bool isWhiteSpaceCharacter(std::string_view character) {
  return TextUnits::isWhiteSpace(TextUnits::firstCodePoint(character));
}

// Lines cut at every line-feed character; a carriage return and line feed
// pair is one character and no line feed. A line feed is always a character
// of its own otherwise, so the bytes tell without cutting the text into
// characters (these run on every update of a streaming reply).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  // What follows the last line feed counts too: "a\n" gives "a" and "", and an empty text gives
  // one empty line.
  out.push_back(text.substr(start));
  return out;
}

bool isBlank(std::string_view line) {
  // An ASCII byte that is not white space always starts a character that is
  // not white space.
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !TextUnits::isWhiteSpace(byte)) return false;
  }
  for (auto c : characters(line))
    if (!isWhiteSpaceCharacter(c)) return false;
  return true;
}

struct Fence {
  // A view into the text being chunked, which must outlive the fence state.
  std::string_view character;
  std::size_t length = 0;
};

// Opens, closes or keeps the fence after one line. A closing run needs the opener's character, at
// least its length and only white space after it: after "````" a line "```" leaves the fence open.
void updateFence(std::string_view line, std::optional<Fence>& fence) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3 || spaces == line.size() || (line[spaces] != '`' && line[spaces] != '~')) return;
  auto rest = characters(line.substr(spaces));
  if (rest.empty() || spaces > 3) return;
  if (rest[0] != "`" && rest[0] != "~") return;
  std::size_t run = 0;
  while (run < rest.size() && rest[run] == rest[0]) ++run;
  if (!fence) {
    if (run >= 3) fence = Fence{rest[0], run};
    return;
  }
  if (rest[0] != fence->character || run < fence->length) return;
  for (std::size_t i = run; i < rest.size(); ++i)
    if (!isWhiteSpaceCharacter(rest[i])) return;
  fence.reset();
}

}  // namespace

std::pair<std::string, bool> tail(std::string_view text, std::int64_t maxCharacters) {
  if (maxCharacters <= 0) return {std::string(), !text.empty()};
  auto chars = characters(text);
  if (static_cast<std::int64_t>(chars.size()) <= maxCharacters) return {std::string(text), false};
  // With 1000 characters and a limit of 300, first is 700 and look is 200, so a break is sought at
  // 700 to 899. As look never exceeds the limit, the scan stays inside the text.
  std::size_t first = chars.size() - static_cast<std::size_t>(maxCharacters);
  std::size_t look = std::min<std::size_t>(200, static_cast<std::size_t>(maxCharacters));
  auto after = [&](std::string_view wanted) -> std::optional<std::size_t> {
    for (std::size_t i = first; i < first + look; ++i)
      if (chars[i] == wanted) return i + 1;
    return std::nullopt;
  };
  std::size_t from = after("\n").value_or(after(" ").value_or(first));
  // A line feed as the very last character puts from at the end, where there is no character to
  // take an address from; the tail is then empty.
  std::size_t offset = from < chars.size() ? static_cast<std::size_t>(chars[from].data() - text.data()) : text.size();
  return {std::string(text.substr(offset)), true};
}

std::string joinTrimmingTrailingBlankLines(std::vector<std::string_view> lines) {
  while (!lines.empty() && isBlank(lines.back())) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> markdownChunks(std::string_view text, std::int64_t minBytes) {
  if (static_cast<std::int64_t>(text.size()) <= minBytes) {
    if (text.empty()) return {};
    return {std::string(text)};
  }
  auto all = lines(text);
  std::vector<std::string> blocks;
  std::vector<std::string_view> current;
  std::int64_t size = 0;
  std::optional<Fence> fence;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto line = all[i];
    // Runs before the blank test and for every line, so that a blank line inside a code block is
    // met with the fence open.
    updateFence(line, fence);
    if (!isBlank(line)) {
      current.push_back(line);
      size += static_cast<std::int64_t>(line.size()) + 1;
      continue;
    }
    // An indented line after a blank one can continue a list item, so a cut there would tear the
    // item apart.
    bool nextStartsBlock =
        i + 1 < all.size() && !all[i + 1].empty() && !TextUnits::isWhiteSpace(TextUnits::firstCodePoint(all[i + 1]));
    if (!fence && size >= minBytes && nextStartsBlock) {
      blocks.push_back(joinTrimmingTrailingBlankLines(std::move(current)));
      current.clear();
      size = 0;
    } else if (!current.empty()) {
      // A blank line that is no cut stays in the chunk; blank lines before the chunk's first text
      // are dropped.
      current.push_back(line);
      size += static_cast<std::int64_t>(line.size()) + 1;
    }
  }
  if (!current.empty()) blocks.push_back(joinTrimmingTrailingBlankLines(std::move(current)));
  return blocks;
}

std::vector<std::string> plainChunks(std::string_view text, std::int64_t maxBytes) {
  if (static_cast<std::int64_t>(text.size()) <= maxBytes) {
    if (text.empty()) return {};
    return {std::string(text)};
  }
  const std::int64_t target = std::max<std::int64_t>(maxBytes, 1);
  std::vector<std::string> chunks;
  std::string current;
  for (auto line : lines(text)) {
    if (!current.empty()) {
      // With a target of 100, two lines of 60 bytes join to 121, and the third starts a new chunk.
      if (static_cast<std::int64_t>(current.size()) < target) {
        current += '\n';
      } else {
        chunks.push_back(std::move(current));
        current.clear();
      }
    }
    current += line;
    if (static_cast<std::int64_t>(current.size()) < 2 * target) continue;
    // Pieces of `target` characters are cut off the front, each after its
    // last space when it has one. The characters are read once and a forward
    // scan keeps the last space seen, so a line of any length takes linear
    // work.
    auto chars = characters(current);
    auto offset = [&](std::size_t index) {
      return index < chars.size() ? static_cast<std::size_t>(chars[index].data() - current.data()) : current.size();
    };
    std::size_t first = 0, done = 0, scanned = 0;
    std::optional<std::size_t> lastSpace;
    // With a target of 10, a 25-byte ASCII line without spaces gives one piece of 10 and leaves
    // 15, which is below 20 and stays in current.
    while (static_cast<std::int64_t>(current.size() - done) >= 2 * target) {
      std::size_t end = first + std::min<std::size_t>(chars.size() - first, static_cast<std::size_t>(target));
      for (; scanned < end; ++scanned)
        if (chars[scanned] == " ") lastSpace = scanned;
      // A space before first lies in a piece already cut off and must not be used again.
      std::size_t next = lastSpace && *lastSpace >= first ? *lastSpace + 1 : end;
      std::size_t cut = offset(next);
      chunks.push_back(current.substr(done, cut - done));
      done = cut;
      first = next;
    }
    // Erased only now, because chars holds views into current.
    current.erase(0, done);
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// 10000 bytes give 45 ms; from 220000 bytes on the cap of 150 holds.
std::int64_t publishInterval(std::int64_t bytes) {
  return std::min<std::int64_t>(std::max<std::int64_t>(bytes, 0) / 2000, 110) + 40;
}

}  // namespace OrvaneCore::LongText
