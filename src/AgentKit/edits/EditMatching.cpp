// The exact-text replacement of edit_file and multi_edit: the match count,
// the escape-sequence retry with its boundary test, and the closest-lines
// hint for a text that matches nowhere.
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/edits/TextPieces.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <map>

namespace AgentKit {

namespace {

namespace TextUnits = OrvaneCore::TextUnits;
using TextPieces::trimmedHorizontally;

// Lines of `old` or `new`: pieces between line feeds, empty ones dropped.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  // Lines of blanks alone are kept, so callers that trim a line must expect an empty view.
  std::vector<std::string_view> out;
  for (auto piece : TextPieces::splitLines(text))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// At least 6 characters, one of them a letter.
bool isMeaningful(std::string_view line) {
  // Keeps lines like "}" or "------" from counting as repeats, since they often stand next to
  // their like in ordinary code.
  auto characters = TextUnits::characters(line);
  if (characters.size() < 6) return false;
  for (auto c : TextUnits::codePoints(line))
    if (TextUnits::isLetter(c)) return true;
  return false;
}

std::string unescaped(std::string_view text) {
  // The four characters \r\n must go first: if \n were replaced before, the \r would be left
  // behind as two stray characters. A \r on its own is kept as written.
  std::string out = TextPieces::replacingAll(text, "\\r\\n", "\n");
  out = TextPieces::replacingAll(out, "\\n", "\n");
  out = TextPieces::replacingAll(out, "\\t", "\t");
  return TextPieces::replacingAll(out, "\\\"", "\"");
}

// Without line break characters at the end (LF, VT, FF, CR, NEL, LS, PS).
std::string trimmedEnd(std::string_view text) {
  // Works on UTF-8 bytes, where NEL takes two and LS and PS three; the size tests keep the
  // comparisons inside the string. "a\r\n\n" becomes "a", while a trailing blank ends the loop.
  std::string out(text);
  while (!out.empty()) {
    unsigned char last = static_cast<unsigned char>(out.back());
    if (last == '\n' || last == '\v' || last == '\f' || last == '\r') {
      out.pop_back();
    } else if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\xC2\x85") == 0) {
      out.resize(out.size() - 2);
    } else if (out.size() >= 3 && (out.compare(out.size() - 3, 3, "\xE2\x80\xA8") == 0 ||
                                   out.compare(out.size() - 3, 3, "\xE2\x80\xA9") == 0)) {
      out.resize(out.size() - 3);
    } else {
      break;
    }
  }
  return out;
}

// Unless 'all' is set, 'old' must occur in the text, or both substr calls would work from npos.
// applyEdit calls this once a match is known.
std::string replaced(std::string_view text, std::string_view old, std::string_view replacement, bool all) {
  if (all) return TextPieces::replacingAll(text, old, replacement);
  auto at = text.find(old);
  std::string out(text.substr(0, at));
  out.append(replacement);
  out.append(text.substr(at + old.size()));
  return out;
}

}  // namespace

// Twice the shared pairs of neighbouring characters, divided by the pairs of both lines, ignoring
// case. "night" and "nacht" have four pairs each and share "ht", which gives 2 * 1 / 8 = 0.25. The
// result lies between 0 and 1.
double FileTools::lineSimilarity(std::string_view a, std::string_view b) {
  if (a == b) return 1;
  auto bigrams = [](std::string_view text) {
    std::string lower = TextUnits::lowercased(text);
    auto characters = TextUnits::characters(lower);
    std::map<std::string, int> counts;
    // A character may be several bytes long, so a NUL between the two keeps different pairs from
    // joining into the same key.
    for (std::size_t i = 0; i + 1 < characters.size(); ++i)
      ++counts[std::string(characters[i]) + '\0' + std::string(characters[i + 1])];
    int total = characters.size() < 2 ? 0 : static_cast<int>(characters.size() - 1);
    return std::pair{counts, total};
  };
  auto [first, firstTotal] = bigrams(a);
  auto [second, secondTotal] = bigrams(b);
  const int total = firstTotal + secondTotal;
  // Both lines have fewer than two characters and are not the same, so there are no pairs to
  // divide by.
  if (total == 0) return 0;
  int shared = 0;
  for (const auto& [bigram, count] : first) {
    auto it = second.find(bigram);
    // The smaller count is taken, so a pair repeated in one line can't match more often than the
    // other line has it.
    if (it != second.end()) shared += std::min(count, it->second);
  }
  return 2.0 * shared / total;
}

std::string FileTools::closestLinesHint(std::string_view old, std::string_view text) {
  // The search goes by the first non-empty line of 'old', without its indentation. If that line is
  // blank, there is no hint at all.
  auto lines = nonEmptyLines(old);
  if (lines.empty()) return {};
  auto wanted = trimmedHorizontally(lines.front());
  if (wanted.empty()) return {};

  struct Candidate {
    double similarity;
    std::size_t number;
    std::string_view line;
  };
  std::vector<Candidate> kept;
  auto fileLines = UnifiedDiff::lines(text);
  for (std::size_t i = 0; i < fileLines.size(); ++i) {
    double similarity = lineSimilarity(wanted, trimmedHorizontally(fileLines[i]));
    // Similarity is measured on trimmed lines, but the untrimmed line is kept, because the hint
    // must show the indentation to copy. Numbers start at 1.
    if (similarity > 0.5) kept.push_back({similarity, i + 1, fileLines[i]});
  }
  if (kept.empty()) return " Read the file first to copy the exact text.";
  // A stable sort leaves equally similar lines in file order, so the earliest of them make the
  // three shown.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& x, const Candidate& y) { return x.similarity > y.similarity; });
  std::string hint = " Closest lines:\n";
  for (std::size_t i = 0; i < kept.size() && i < 3; ++i) {
    if (i) hint += '\n';
    hint += std::to_string(kept[i].number) + '\t' + std::string(kept[i].line);
  }
  return hint;
}

// Tells whether the replacement would leave a neighbouring line standing twice. In "begin
// work\nstep one\n", putting "begin work\nstep two" in place of "step one" returns true, as the
// line above would be repeated. It looks at the first match; escapedMatch calls it when there is
// exactly one.
bool FileTools::duplicatesBoundaryLine(std::string_view old, std::string_view replacement, std::string_view text) {
  const auto at = text.find(old);
  if (old.empty() || at == std::string_view::npos) return false;
  auto oldLines = nonEmptyLines(old);
  auto newLines = nonEmptyLines(replacement);

  // Top edge: the match starts its line, and the new text's first line
  // repeats the line above.
  auto before = TextPieces::splitLines(text.substr(0, at));
  // A blank last piece means that at most indentation stands before the match. This counts on
  // splitLines giving at least one piece even for an empty text.
  if (trimmedHorizontally(before.back()).empty() && before.size() >= 2) {
    auto above = trimmedHorizontally(before[before.size() - 2]);
    auto firstNew = newLines.empty() ? std::string_view{} : trimmedHorizontally(newLines.front());
    auto firstOld = oldLines.empty() ? std::string_view{} : trimmedHorizontally(oldLines.front());
    // If 'old' began with the same line, the repeat was in the file already, so it isn't held
    // against the edit.
    if (isMeaningful(firstNew) && firstNew == above && firstOld != firstNew) return true;
  }

  // Bottom edge: the new text's last line repeats the line below.
  auto after = TextPieces::splitLines(text.substr(at + old.size()));
  std::string_view below;
  // With the line feed inside the match, the remaining text begins at the line below. Otherwise
  // the match must end its line, and the line below is the second piece.
  if (old.ends_with('\n')) {
    below = trimmedHorizontally(after.front());
  } else {
    if (!trimmedHorizontally(after.front()).empty() || after.size() < 2) return false;
    below = trimmedHorizontally(after[1]);
  }
  auto lastNew = newLines.empty() ? std::string_view{} : trimmedHorizontally(newLines.back());
  auto lastOld = oldLines.empty() ? std::string_view{} : trimmedHorizontally(oldLines.back());
  return isMeaningful(lastNew) && lastNew == below && lastOld != lastNew;
}

std::optional<std::pair<std::string, std::string>> FileTools::escapedMatch(std::string_view old,
                                                                           std::string_view replacement,
                                                                           std::string_view text) {
  const std::string oldU = unescaped(old), newU = unescaped(replacement);
  // Tried in this order: escapes read as characters, trailing line breaks cut off, then both. An
  // 'old' spelled with \t finds a real tab by the first; "foo\n\n" finds a single "foo\n" at the
  // file's end by the second.
  const std::pair<std::string, std::string> candidates[] = {
      {oldU, newU},
      {trimmedEnd(old), trimmedEnd(replacement)},
      {trimmedEnd(oldU), trimmedEnd(newU)},
  };
  for (const auto& [o, n] : candidates) {
    // 'old' itself is known to match nowhere, an empty text marks no place, and an equal pair
    // would change nothing.
    if (o == old || o.empty() || o == n) continue;
    // A changed reading of 'old' must fit exactly one place, even if the edit asked to replace all
    // matches.
    if (TextPieces::occurrences(text, o) != 1) continue;
    if (duplicatesBoundaryLine(o, n, text)) continue;
    return std::pair{o, n};
  }
  return std::nullopt;
}

EditOutcome FileTools::applyEdit(const FileEdit& edit, std::string_view text, std::string_view path) {
  // Refused first, so that an edit that succeeds does change the text; planEdits relies on this
  // for a single edit.
  if (edit.old == edit.new_) throw ToolCallError("'old' and 'new' are identical; nothing to change.");
  const std::size_t count = TextPieces::occurrences(text, edit.old);
  if (count == 0) {
    // escapedMatch accepts a single occurrence, hence the count of 1 whatever replaceAll says.
    if (auto pair = escapedMatch(edit.old, edit.new_, text))
      return {replaced(text, pair->first, pair->second, edit.replaceAll), 1, true};
    throw ToolCallError("The text in 'old' was not found in " + std::string(path) +
                        ". It must match exactly, including indentation." + closestLinesHint(edit.old, text));
  }
  if (count > 1 && !edit.replaceAll)
    throw ToolCallError("The text in 'old' appears " + std::to_string(count) + " times in " + std::string(path) +
                        ". Include more surrounding lines to make it unique, or set replace_all to true.");
  return {replaced(text, edit.old, edit.new_, edit.replaceAll), edit.replaceAll ? static_cast<int>(count) : 1, false};
}

}  // namespace AgentKit
