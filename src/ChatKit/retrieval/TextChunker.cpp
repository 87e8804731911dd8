/*
 * Turns a text into passages in three passes: sections splits it at the file headers, paragraphs
 * cuts each section into trimmed pieces, and chunks packs the pieces into passages. Every section
 * starts with an empty buffer, so no overlap is carried from one file into the next. Lengths are
 * counted in characters, while line feeds and headers are searched for in bytes.
 */
#include <ChatKit/retrieval/TextChunk.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace TU = OrvaneCore::TextUnits;

namespace {

constexpr std::string_view opening = "=== File: ";
constexpr std::string_view closing = " ===";

bool isSpace(std::string_view character) { return TU::isWhiteSpace(TU::firstCodePoint(character)); }

std::string joined(const std::vector<std::string_view>& chars, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += chars[i];
  return out;
}

// Splits at every line feed that is a character of its own: a line feed after
// a carriage return belongs to that one character and splits nothing.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// The parts between blank lines (two line-feed characters in a row).
std::vector<std::string_view> blankLineParts(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // After a split the scan resumes behind both line feeds, so a third one opens the next part,
  // where paragraphs trims it off. Writing the bound as i + 1 avoids an unsigned wrap for empty
  // text.
  for (std::size_t i = start; i + 1 < text.size();) {
    if (text[i] == '\n' && text[i + 1] == '\n' && !(i > 0 && text[i - 1] == '\r')) {
      out.push_back(text.substr(start, i - start));
      start = i + 2;
      i = start;
    } else {
      ++i;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// The start of the next passage: the end of the current one from its first
// whitespace within the last `overlap` characters, so it begins at a word.
std::string carry(const std::string& current, std::size_t length, std::size_t overlap) {
  if (overlap < 1) return {};
  if (overlap >= length) return current;
  auto chars = TU::characters(current);
  // With overlap 8, "one two three four" looks at "ree four" and carries "four". Without
  // whitespace in that range the last characters are carried as they are.
  std::size_t from = chars.size() > overlap ? chars.size() - overlap : 0;
  for (std::size_t i = from; i < chars.size(); ++i)
    if (isSpace(chars[i])) return std::string(TU::trimmed(joined(chars, i, chars.size())));
  return joined(chars, from, chars.size());
}

}  // namespace

namespace FolderText {

std::string header(std::string_view path) {
  std::string out(opening);
  for (char c : path) out += c == '\n' ? ' ' : c;
  out += closing;
  return out;
}

bool isHeader(std::string_view line) {
  if (!line.starts_with(opening) || !line.ends_with(closing)) return false;
  // Keeps the markers from sharing their space: "=== File: ===" passes both tests above with 13
  // characters but holds no path. The path length computed in sections therefore cannot wrap.
  return TU::characters(line).size() > opening.size() + closing.size();
}

}  // namespace FolderText

namespace TextChunker {

std::vector<Section> sections(std::string_view text) {
  if (text.find(opening) == std::string_view::npos) return {Section{std::nullopt, std::string(text)}};
  std::vector<Section> out;
  std::optional<std::string> source;
  std::vector<std::string_view> buffer;
  // Ends the section collected so far, so it has to run before source takes the next path. A file
  // with a blank body keeps its section; blank text ahead of the first header yields none.
  auto close = [&] {
    std::string body;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i > 0) body += '\n';
      body += buffer[i];
    }
    if (source || !TU::trimmed(body).empty()) out.push_back(Section{source, std::move(body)});
    buffer.clear();
  };
  for (std::string_view line : lines(text)) {
    if (FolderText::isHeader(line)) {
      close();
      source = std::string(line.substr(opening.size(), line.size() - opening.size() - closing.size()));
    } else {
      buffer.push_back(line);
    }
  }
  close();
  return out;
}

std::vector<std::string> paragraphs(std::string_view text, std::size_t maxLength) {
  std::vector<std::string> out;
  for (std::string_view raw : blankLineParts(text)) {
    std::string_view part = TU::trimmed(raw);
    if (part.empty()) continue;
    auto chars = TU::characters(part);
    if (chars.size() <= maxLength) {
      out.emplace_back(part);
      continue;
    }
    std::size_t rest = 0;
    while (rest < chars.size()) {
      if (chars.size() - rest <= maxLength) {
        out.push_back(joined(chars, rest, chars.size()));
        break;
      }
      std::size_t cut = rest + maxLength;
      // Looks backwards for whitespace to cut at; a word longer than the limit is cut inside. With
      // limit 8, "hello world" becomes "hello" and "world". Stopping above rest keeps pieces from
      // being empty.
      for (std::size_t i = rest + maxLength - 1; i > rest; --i) {
        if (isSpace(chars[i])) {
          cut = i;
          break;
        }
      }
      out.emplace_back(TU::trimmed(joined(chars, rest, cut)));
      rest = cut;
      while (rest < chars.size() && isSpace(chars[rest])) ++rest;
    }
  }
  return out;
}

std::vector<TextChunk> chunks(std::string_view text, std::size_t target, std::size_t overlap) {
  // Leaves room for the carried overlap and a blank line: 1000 and 150 give 848, and 150 + 2 + 848
  // is 1000 again. For a smaller target the limit is 1, since paragraphs needs at least 1 to
  // advance.
  const std::size_t limit = target > overlap + 3 ? target - overlap - 2 : 1;
  std::vector<TextChunk> out;
  for (const Section& section : sections(text)) {
    std::string current;
    std::size_t length = 0;
    bool first = true;
    auto emit = [&] {
      std::string_view trimmed = TU::trimmed(current);
      if (!trimmed.empty()) out.push_back(TextChunk{section.source, std::string(trimmed)});
    };
    for (std::string& piece : paragraphs(section.text, limit)) {
      const std::size_t n = TU::characters(piece).size();
      // The 2 counts the line feeds between pieces. At target 1000, pieces of 500 and 400 make
      // 902; another of 300 would make 1204, so the passage is emitted first and its tail opens
      // the next.
      if (!first && length + n + 2 > target) {
        emit();
        current = carry(current, length, overlap);
        length = TU::characters(current).size();
      }
      first = false;
      if (!current.empty()) {
        current += "\n\n";
        current += piece;
        length += n + 2;
      } else {
        current = std::move(piece);
        length = n;
      }
    }
    if (!first) emit();
  }
  return out;
}

}  // namespace TextChunker

}  // namespace ChatKit
