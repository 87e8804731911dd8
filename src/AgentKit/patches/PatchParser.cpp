/*
 * Turns patch text into FilePatch values and those into previews. parse normalizes the text, picks
 * one of two line-by-line readers, and then checks rules that hold for the whole patch, such as no
 * path named twice. Both readers keep one open hunk that belongs to the last file in the list, so
 * it has to be closed before another file is added. Refusals are ToolCallErrors written for the
 * sender of the patch; PatchPreview::previews turns them into an empty list.
 */
#include <AgentKit/edits/TextPieces.hpp>
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <charconv>

namespace AgentKit {

using Hunk = FilePatch::Hunk;
using TextPieces::isBlank;
using TextPieces::trimmedHorizontally;

// Keeps the order of lines, which applyHunks needs to pair each context or removed line with its
// place in the file. For context a, removed b, added c this gives a, b, and newLines gives a, c.
std::vector<std::string> Hunk::oldLines() const {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.op != Op::add) out.push_back(line.text);
  return out;
}

std::vector<std::string> Hunk::newLines() const {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.op != Op::remove) out.push_back(line.text);
  return out;
}

// Blank lines that merely separate hunks or files in the patch were read as context. Left in, they
// would have to match the file too.
Hunk Hunk::trimmingTrailingBlankContext() const {
  Hunk out = *this;
  while (out.lines.size() >= 2 && out.lines.back().op == Op::context && isBlank(out.lines.back().text))
    out.lines.pop_back();
  return out;
}

namespace PatchParser {

namespace {

[[noreturn]] void refuse(std::string message) { throw ToolCallError(std::move(message)); }

// Takes an index from 0 and shows a number from 1.
std::string lineRef(std::size_t index) { return "Line " + std::to_string(index + 1) + " of the patch"; }

// prefix must not exceed the line's length, or substr throws. Callers pass the length of a prefix
// they have just matched.
std::string restTrimmed(std::string_view line, std::size_t prefix) {
  return std::string(trimmedHorizontally(line.substr(prefix)));
}

// Opens a hunk when none is open, so changes may follow a file heading without an "@@" line. Only
// the first character is the mark: "-  x" removes "  x". A line without a mark, an empty one
// included, is taken whole as context.
void appendHunkLine(std::string_view line, std::optional<Hunk>& hunk) {
  if (!hunk) hunk.emplace();
  using Op = Hunk::Op;
  if (line.starts_with('+'))
    hunk->lines.push_back({Op::add, std::string(line.substr(1))});
  else if (line.starts_with('-'))
    hunk->lines.push_back({Op::remove, std::string(line.substr(1))});
  else if (line.starts_with(' '))
    hunk->lines.push_back({Op::context, std::string(line.substr(1))});
  else
    hunk->lines.push_back({Op::context, std::string(line)});
}

// Closes the open hunk into the current file: trimmed, kept when it has lines.
void finishHunk(std::vector<FilePatch>& files, std::optional<Hunk>& hunk) {
  if (hunk && !files.empty()) {
    auto trimmed = hunk->trimmingTrailingBlankContext();
    // Two "@@" lines in a row leave a hunk without lines, which is dropped.
    if (!trimmed.lines.empty()) files.back().hunks.push_back(std::move(trimmed));
  }
  hunk.reset();
}

// Completes the last file before another heading or the end. An added file gets its collected
// lines as content, each with a line end, and the shared state is cleared for the next file.
void finishFile(std::vector<FilePatch>& files, std::optional<Hunk>& hunk, std::vector<std::string>& added,
                std::size_t& pendingBlank) {
  if (files.empty()) return;
  finishHunk(files, hunk);
  // Takes off the blank lines at the end that had no '+'. For "+a" and two bare blank lines, added
  // holds 3 and pendingBlank is 2, so the content is "a\n". A blank line written as "+" is kept.
  const std::size_t k = std::min(pendingBlank, added.size());
  added.resize(added.size() - k);
  pendingBlank = 0;
  if (files.back().kind == FilePatch::Kind::add) {
    std::string content;
    for (const auto& line : added) content += line + "\n";
    files.back().content = std::move(content);
  }
  added.clear();
}

// Reads the envelope form. The kind of the last file decides what a line means; hunk serves
// updates, while added and pendingBlank serve added files.
std::vector<FilePatch> parseBeginPatch(const std::vector<std::string_view>& lines) {
  std::vector<FilePatch> files;
  std::optional<Hunk> hunk;
  std::vector<std::string> added;
  std::size_t pendingBlank = 0;
  using Kind = FilePatch::Kind;

  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (line.starts_with("*** Begin Patch") || line.starts_with("*** End Patch") || line.starts_with("*** End of File"))
      continue;
    if (line.starts_with("*** Move to:")) {
      std::string to = restTrimmed(line, 12);
      // An open or finished hunk means that change lines have already come, so the move line is
      // too late. A second move line is refused as well.
      if (files.empty() || files.back().kind != Kind::update || hunk || !files.back().hunks.empty() ||
          files.back().moveTo)
        refuse(lineRef(n) + ": '*** Move to: <new path>' goes on the line right after '*** Update File: <old path>'.");
      if (to.empty() || to == files.back().path)
        refuse(lineRef(n) + ": '*** Move to:' needs a new path different from the old one.");
      files.back().moveTo = std::move(to);
      continue;
    }
    std::optional<Kind> heading;
    std::size_t prefix = 0;
    if (line.starts_with("*** Update File:"))
      heading = Kind::update, prefix = 16;
    else if (line.starts_with("*** Add File:"))
      heading = Kind::add, prefix = 13;
    else if (line.starts_with("*** Delete File:"))
      heading = Kind::delete_, prefix = 16;
    if (heading) {
      // Must run before the new file is pushed, because it writes into files.back().
      finishFile(files, hunk, added, pendingBlank);
      std::string path = restTrimmed(line, prefix);
      if (path.empty()) refuse(lineRef(n) + " names no file.");
      FilePatch file;
      file.kind = *heading;
      file.path = std::move(path);
      files.push_back(std::move(file));
      continue;
    }
    if (files.empty()) {
      if (isBlank(line)) continue;
      refuse(lineRef(n) + " comes before any '*** Update File:', '*** Add File:' or '*** Delete File:' heading.");
    }
    switch (files.back().kind) {
      case Kind::add:
        if (line.starts_with('+')) {
          added.emplace_back(line.substr(1));
          pendingBlank = 0;
        } else if (isBlank(line)) {
          // A bare blank line counts as an empty line for now. A later '+' line resets the count
          // and so keeps it; otherwise finishFile removes it.
          added.emplace_back();
          ++pendingBlank;
        } else {
          refuse(lineRef(n) + ": every line of an added file starts with '+'.");
        }
        break;
      case Kind::update:
        if (line.starts_with("@@")) {
          finishHunk(files, hunk);
          hunk.emplace();
          auto rest = trimmedHorizontally(line.substr(2));
          std::optional<std::string> anchor;
          // Tells a unified header from a bare anchor. "@@ -1,3 +1,4 @@ void f()" and "@@ void
          // f()" both give the anchor "void f()". The line numbers are not used in this form.
          if (rest.starts_with('-') || rest.starts_with('+')) {
            auto close = rest.find("@@");
            if (close != std::string_view::npos) anchor = std::string(trimmedHorizontally(rest.substr(close + 2)));
          } else {
            anchor = std::string(rest);
          }
          if (anchor && !anchor->empty()) hunk->anchor = std::move(anchor);
        } else if (!hunk && (line.starts_with("--- ") || line.starts_with("+++ "))) {
          // unified file headers inside the envelope
        } else {
          appendHunkLine(line, hunk);
        }
        break;
      // Lines under a delete heading have no effect.
      case Kind::delete_: break;
    }
  }
  finishFile(files, hunk, added, pendingBlank);
  return files;
}

// The path of a "--- " or "+++ " line: what follows a tab is cut off, and one leading "a/" or "b/"
// is removed, so "--- a/src/x.cpp" gives "src/x.cpp". Nothing for /dev/null, which stands for a
// side that doesn't exist.
std::optional<std::string> headerPath(std::string_view line) {
  std::string_view rest = line.substr(std::min<std::size_t>(4, line.size()));
  if (auto tab = rest.find('\t'); tab != std::string_view::npos) rest = rest.substr(0, tab);
  rest = trimmedHorizontally(rest);
  if (rest == "/dev/null") return std::nullopt;
  if (rest.starts_with("a/") || rest.starts_with("b/")) rest = rest.substr(2);
  return std::string(rest);
}

// Reads a git-style diff. A pair of header lines or a rename starts a file, "@@" starts a hunk,
// and the remaining lines go into the open hunk. Added files are first collected as hunks and
// turned into content at the end.
std::vector<FilePatch> parseUnifiedDiff(const std::vector<std::string_view>& lines) {
  std::vector<FilePatch> files;
  std::optional<Hunk> hunk;
  std::optional<std::string> renameFrom;
  using Kind = FilePatch::Kind;

  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // A file header is recognized only as a pair, which is why the next line is looked at too and
    // then skipped below.
    if (line.starts_with("--- ") && n + 1 < lines.size() && lines[n + 1].starts_with("+++ ")) {
      finishHunk(files, hunk);
      auto oldPath = headerPath(line);
      auto newPath = headerPath(lines[n + 1]);
      FilePatch file;
      if (!oldPath && !newPath) refuse(lineRef(n) + " names no file.");
      if (!newPath) {
        file.kind = Kind::delete_, file.path = *oldPath;
        files.push_back(std::move(file));
      } else if (!oldPath) {
        file.kind = Kind::add, file.path = *newPath;
        files.push_back(std::move(file));
      } else if (*oldPath == *newPath) {
        file.kind = Kind::update, file.path = *oldPath;
        files.push_back(std::move(file));
      } else {
        // For a rename with changes git prints the rename lines and then the header pair with the
        // same two paths. The rename has already made the file, so the hunks go to that entry and
        // no second one is added.
        const bool sameAsRename = !files.empty() && files.back().kind == Kind::update &&
                                  files.back().path == *oldPath && files.back().moveTo == newPath &&
                                  files.back().hunks.empty();
        if (!sameAsRename) {
          file.kind = Kind::update, file.path = *oldPath, file.moveTo = *newPath;
          files.push_back(std::move(file));
        }
      }
      ++n;
      continue;
    }
    if (line.starts_with("rename from ")) {
      finishHunk(files, hunk);
      renameFrom = restTrimmed(line, 12);
      continue;
    }
    if (line.starts_with("rename to ") && renameFrom) {
      std::string to = restTrimmed(line, 10);
      // A rename to the same or an empty path adds no file.
      if (!to.empty() && to != *renameFrom) {
        FilePatch file;
        file.kind = Kind::update, file.path = *renameFrom, file.moveTo = std::move(to);
        files.push_back(std::move(file));
      }
      renameFrom.reset();
      continue;
    }
    // Lines that carry no change of text. They are dropped before the hunk code, which would
    // otherwise take them for context.
    static constexpr std::string_view ignored[] = {
        "similarity index", "old mode",      "new mode",          "diff ",
        "index ",           "new file mode", "deleted file mode", "\\ No newline"};
    bool skip = false;
    for (auto prefix : ignored) skip = skip || line.starts_with(prefix);
    if (skip) continue;
    if (files.empty()) {
      if (isBlank(line)) continue;
      refuse(
          "The patch is not in a form apply_patch reads. Start with '*** Begin Patch' and a '*** Update File: "
          "<path>' heading, or give a unified diff with '--- a/<path>' and '+++ b/<path>' lines.");
    }
    if (line.starts_with("@@")) {
      finishHunk(files, hunk);
      hunk.emplace();
      // "-(\d+),0 ": an empty old range.
      for (std::size_t at = line.find('-'); at != std::string_view::npos; at = line.find('-', at + 1)) {
        std::size_t end = at + 1;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        if (end == at + 1 || line.substr(end, 3) != ",0 ") continue;
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(line.data() + at + 1, line.data() + end, value);
        // A number too large for 64 bits leaves the position unset.
        if (ec == std::errc{}) hunk->insertAfterLine = value;
        break;
      }
      continue;
    }
    appendHunkLine(line, hunk);
  }
  finishHunk(files, hunk);
  // Added files end up as content and deleted files without hunks, so both readers return the same
  // shape and only updates carry hunks.
  for (auto& file : files) {
    if (file.kind == Kind::add) {
      std::string content;
      for (const auto& h : file.hunks)
        for (const auto& l : h.lines)
          if (l.op != Hunk::Op::remove) content += l.text + "\n";
      file.content = std::move(content);
      file.hunks.clear();
    } else if (file.kind == Kind::delete_) {
      file.hunks.clear();
    }
  }
  return files;
}

}  // namespace

// Accepts both forms, with CRLF or LF line ends and with Markdown fence lines around or between
// the parts.
std::vector<FilePatch> parse(std::string_view text) {
  // Has to live until the end of the function, because lines holds views into it. The FilePatch
  // values own copies of their text.
  const std::string unified = TextPieces::replacingAll(text, "\r\n", "\n");
  std::vector<std::string_view> lines;
  for (auto line : TextPieces::splitLines(unified))
    if (!line.starts_with("```")) lines.push_back(line);
  while (!lines.empty() && isBlank(lines.back())) lines.pop_back();

  // One heading anywhere is enough to choose the envelope reader, so a missing "*** Begin Patch"
  // line does no harm.
  bool envelope = false;
  for (auto line : lines)
    envelope = envelope || line.starts_with("*** Begin Patch") || line.starts_with("*** Update File:") ||
               line.starts_with("*** Add File:") || line.starts_with("*** Delete File:");
  auto files = envelope ? parseBeginPatch(lines) : parseUnifiedDiff(lines);

  if (files.empty())
    refuse(
        "The patch names no file. Start with '*** Begin Patch', then '*** Update File: <path>', '*** Add File: "
        "<path>' or '*** Delete File: <path>'.");
  if (files.size() > maxFiles)
    refuse("A patch may change at most " + std::to_string(maxFiles) + " files; split it up.");
  // Old paths and move targets are checked together, so a patch can neither edit a file twice nor
  // move one onto another file it names. Composed forms are compared, so two spellings of the same
  // accents count as one name. With at most 20 files there are at most 40 names, few enough to
  // compare each with each.
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path);
  for (const auto& f : files)
    if (f.moveTo) names.push_back(*f.moveTo);
  std::vector<std::string> composed;
  for (const auto& name : names) composed.push_back(OrvaneCore::TextUnits::composed(name));
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < names.size(); ++j)
      if (i != j && composed[i] == composed[j])
        refuse("The patch names " + names[i] + " more than once. Put all its changes under one heading.");
  // Hunks may be missing only where the move itself is the change.
  for (const auto& f : files)
    if (f.kind == FilePatch::Kind::update && f.hunks.empty() && !f.moveTo)
      refuse("The patch changes nothing in " + f.path + ": give lines starting with '-' and '+'.");
  return files;
}

}  // namespace PatchParser

// Built from the patch alone, so the diff covers the lines of the hunks and not the whole file.
// Deletions and moves without hunks have a title but no diff.
PatchPreview::PatchPreview(const FilePatch& file) {
  switch (file.kind) {
    case FilePatch::Kind::add:
      title = "Add " + file.path;
      diff = UnifiedDiff(file.path, std::nullopt, std::string_view(file.content));
      break;
    case FilePatch::Kind::delete_: title = "Delete " + file.path; break;
    case FilePatch::Kind::update: {
      title = file.moveTo ? "Move " + file.path + " \u2192 " + *file.moveTo : "Update " + file.path;
      if (file.hunks.empty()) break;
      std::string oldText, newText;
      for (std::size_t i = 0; i < file.hunks.size(); ++i) {
        // The same separator goes into both texts, so it shows as an unchanged line between two
        // hunks.
        if (i) oldText += "\n\u22EF\n", newText += "\n\u22EF\n";
        auto join = [](const std::vector<std::string>& lines) {
          std::string out;
          for (std::size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
          return out;
        };
        oldText += join(file.hunks[i].oldLines());
        newText += join(file.hunks[i].newLines());
      }
      diff = UnifiedDiff(file.moveTo.value_or(file.path), std::string_view(oldText), std::string_view(newText));
      // The texts are only fragments: an empty old side means that the hunks just add lines, not
      // that the file is new.
      diff->isNewFile = diff->isDeletion = false;
      break;
    }
  }
}

// Previews all files or none. Only ToolCallError is caught; other exceptions reach the caller.
std::vector<PatchPreview> PatchPreview::previews(std::string_view text) {
  std::vector<PatchPreview> out;
  try {
    for (const auto& file : PatchParser::parse(text)) out.emplace_back(file);
  } catch (const ToolCallError&) {
    out.clear();
  }
  return out;
}

}  // namespace AgentKit
