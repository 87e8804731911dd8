/*
 * Turns message text into a command in two ways that share splitOnce and the table of raw values.
 * parse takes a finished text, trims it, and needs the first word to equal a command name once
 * lowercased. suggestions takes a text still being typed and accepts a partial word found anywhere
 * in a name. Both return empty results for text that does not fit, and neither keeps state between
 * calls.
 */
#include "OrvaneCore/composer/SlashCommand.hpp"

#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore {

namespace {

using K = SlashCommandKind;

bool isWhiteSpaceCharacter(std::string_view character) {
  return TextUnits::isWhiteSpace(TextUnits::firstCodePoint(character));
}

// Splits at white space at most once, skipping empty pieces: the first word,
// and everything after the one white-space character that ends it.
std::vector<std::string_view> splitOnce(std::string_view text) {
  // "model  fast one" with two spaces gives "model" and " fast one": the first space is consumed,
  // the second stays for the caller to trim. The pieces are views into text and must not outlive
  // it.
  std::vector<std::string_view> pieces;
  std::size_t offset = 0;
  std::optional<std::size_t> wordStart;
  for (auto character : TextUnits::characters(text)) {
    std::size_t here = offset;
    offset += character.size();
    if (!isWhiteSpaceCharacter(character)) {
      if (!wordStart) wordStart = here;
      continue;
    }
    if (wordStart) {
      pieces.push_back(text.substr(*wordStart, here - *wordStart));
      auto rest = text.substr(offset);
      if (!rest.empty()) pieces.push_back(rest);
      return pieces;
    }
  }
  if (wordStart) pieces.push_back(text.substr(*wordStart));
  return pieces;
}

std::string_view trimmed(std::string_view text, bool (*isTrimmed)(std::string_view)) {
  auto chars = TextUnits::characters(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && isTrimmed(chars[first])) ++first;
  while (last > first && isTrimmed(chars[last - 1])) --last;
  // Empty or wholly trimmed text has no character left to index, so it must leave before the lines
  // below.
  if (first == last) return {};
  const char* begin = chars[first].data();
  const char* end = chars[last - 1].data() + chars[last - 1].size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::array<SlashCommandKind, 13> allSlashCommands() {
  std::array<SlashCommandKind, 13> out{};
  // The table's order becomes the order of the suggestions, and its length must match the 13 here.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = RawValues<SlashCommandKind>::table[i].first;
  return out;
}

std::string_view summary(SlashCommandKind kind) {
  switch (kind) {
    case K::new_: return "Start a new chat or session";
    case K::fork: return "Fork the current thread";
    case K::archive: return "Archive this chat or session";
    case K::compact: return "Summarise earlier turns to free context";
    case K::skill: return "Create a skill from this session (/skill create)";
    case K::model: return "Switch the active model";
    case K::reasoning: return "Set reasoning effort (off, low, medium, high)";
    case K::plan: return "Plan first: look, don't change (/plan, /plan off, /plan <request>)";
    case K::agent: return "Work as one of your agents (/agent <name>, /agent off)";
    case K::checkpoint: return "Save a file checkpoint now";
    case K::rewind: return "Open the rewind sheet";
    case K::clear: return "Clear the composer draft";
    case K::export_: return "Export this conversation";
  }
  return {};
}

std::string trigger(SlashCommandKind kind) { return "/" + std::string(rawValue(kind)); }

// suggestions filters by this, but parse does not, so a caller of parse must check the mode itself
// where it matters.
bool isCodingOnly(SlashCommandKind kind) {
  return kind == K::plan || kind == K::agent || kind == K::checkpoint || kind == K::rewind;
}

namespace SlashCommandRegistry {

std::optional<ParsedSlashCommand> parse(std::string_view text) {
  auto body = trimmed(text, isWhiteSpaceCharacter);
  if (body.empty() || body.front() != '/') return std::nullopt;
  // Leading white space after the slash is skipped, so "/ new" parses like "/new"; a lone "/"
  // gives no pieces.
  auto pieces = splitOnce(body.substr(1));
  if (pieces.empty()) return std::nullopt;
  auto kind = fromRawValue<SlashCommandKind>(TextUnits::lowercased(pieces[0]));
  if (!kind) return std::nullopt;
  // "/MODEL  Fast" gives the kind model and the argument "Fast"; the argument keeps its letter
  // case, and without one it stays empty.
  ParsedSlashCommand parsed{*kind, {}};
  if (pieces.size() > 1)
    parsed.argument = std::string(trimmed(pieces[1], [](std::string_view c) { return c == " " || c == "\t"; }));
  return parsed;
}

std::vector<SlashCommandKind> suggestions(std::string_view text, bool includeCodingCommands) {
  // Unlike in parse, white space before the slash is not trimmed, so " /new" suggests nothing.
  if (text.empty() || text.front() != '/') return {};
  for (auto character : TextUnits::characters(text))
    if (character == "\n") return {};
  auto pieces = splitOnce(text.substr(1));
  std::string typed = pieces.empty() ? std::string() : TextUnits::lowercased(pieces[0]);
  std::vector<SlashCommandKind> out;
  for (auto kind : allSlashCommands()) {
    if (isCodingOnly(kind) && !includeCodingCommands) continue;
    // "/ar" finds both "archive" and "clear". After a bare "/" the typed word is empty, which find
    // matches in every name, so the whole permitted list appears.
    if (rawValue(kind).find(typed) != std::string_view::npos) out.push_back(kind);
  }
  return out;
}

}  // namespace SlashCommandRegistry

}  // namespace OrvaneCore
