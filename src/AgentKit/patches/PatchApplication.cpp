// Planning apply_patch: every file of a parsed patch becomes one or more
// planned writes, with hunks located by their lines (never by the numbers of
// their headers) and added lines indented like the lines they replace.
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/edits/TextPieces.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/PathPieces.hpp>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AgentKit {

namespace {

using TextPieces::trimmedHorizontally;
using Hunk = FilePatch::Hunk;

// Starts with a line break so that it can follow any message. It is a plain char array, so a
// message made of a literal alone has to be wrapped in std::string before this is added.
const char nothingChanged[] = "\nNothing was changed.";

std::string_view withoutTrailingSpaceAndTab(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares two lines as text, not as bytes: an "é" stored as one code point equals an "e" followed
// by a combining accent. locate and the anchor search both use it, so a patch matches a file that
// spells its accents the other way.
bool equalText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Canonically equivalent texts are equal; ASCII has one form only.
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // Two unequal ASCII texts cannot be equivalent, so the costly composing is kept for lines with
  // other characters.
  if (ascii(a) && ascii(b)) return false;
  return OrvaneCore::TextUnits::composed(a) == OrvaneCore::TextUnits::composed(b);
}

// The run of spaces and tabs a line starts with, as a view into that line; it must not outlive the
// line. A line of only blanks is returned whole.
std::string_view lead(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

std::string shownPath(const ResolvedPath& p) { return p.displayPath(); }

// An empty relative path is the project root and is shown as ".".
std::string secretRefusal(std::string_view relative) {
  return "'" + std::string(relative.empty() ? "." : relative) +
         "' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. Ask the user for "
         "the specific value or setting name you need.";
}

// Uses lstat, so a link to a folder is not a folder here and does not go down the folder move
// path. Any lstat failure also gives false.
bool isFolder(const std::filesystem::path& url) {
  struct stat st {};
  return ::lstat(url.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose target is gone still counts as something in the way.
bool existsAt(const std::filesystem::path& url) {
  struct stat st {};
  return ::lstat(url.c_str(), &st) == 0;
}

}  // namespace

// Returns the index of the first matched line, or nothing. Each pass searches the whole range
// before a looser one starts, so an exact match far down wins over a nearer one that differs in
// white space.
std::optional<std::size_t> FilePatch::locate(const std::vector<std::string>& wanted,
                                             const std::vector<std::string_view>& lines, std::size_t from) {
  const std::size_t n = wanted.size(), h = lines.size();
  // The sizes are unsigned, so h < n has to be tested before h - n is computed. With 3 lines and 2
  // wanted, the last possible start is 1 and a from of 2 gives nothing.
  if (h < n || from > h - n) return std::nullopt;
  if (n == 0) return from;
  auto pass = [&](auto&& same) -> std::optional<std::size_t> {
    for (std::size_t p = from; p + n <= h; ++p) {
      std::size_t j = 0;
      while (j < n && same(lines[p + j], std::string_view(wanted[j]))) ++j;
      if (j == n) return p;
    }
    return std::nullopt;
  };
  if (auto p = pass([](std::string_view a, std::string_view b) { return equalText(a, b); })) return p;
  if (auto p = pass([](std::string_view a, std::string_view b) {
        return equalText(withoutTrailingSpaceAndTab(a), withoutTrailingSpaceAndTab(b));
      }))
    return p;
  return pass(
      [](std::string_view a, std::string_view b) { return equalText(trimmedHorizontally(a), trimmedHorizontally(b)); });
}

// Works on a list of lines that changes with every hunk. Each hunk is located in the text the
// earlier hunks left, starting behind the last one, and is replaced there. An exception leaves no
// partial result, since only the finished text is returned.
std::string FilePatch::applyHunks(const std::vector<Hunk>& hunks, std::string_view text, std::string_view path) {
  // An empty text counts as ending with a line end, so lines inserted into an empty file get a
  // final one.
  const bool endsWithLineEnd = text.empty() || text.back() == '\n';
  std::vector<std::string> lines;
  if (!text.empty()) {
    for (auto piece : TextPieces::splitLines(text)) lines.emplace_back(piece);
    // After a final line end the split leaves one empty piece that is no line of the file.
    // "a\nb\n" is held as "a" and "b", and the line end is put back at the end.
    if (endsWithLineEnd) lines.pop_back();
  }
  // Built anew for each search, because the views point into strings that the insertions and
  // removals below move or destroy.
  auto views = [&] {
    std::vector<std::string_view> out(lines.begin(), lines.end());
    return out;
  };

  // Index from which the next hunk is searched first.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const Hunk& hunk = hunks[i];
    // The anchor only moves the starting point: when no line from the cursor on equals it, the
    // cursor stays and the hunk is still searched. The cursor is set on the anchor line itself, so
    // that line may also be the hunk's first context line.
    if (hunk.anchor) {
      for (std::size_t k = std::min(cursor, lines.size()); k < lines.size(); ++k)
        if (equalText(trimmedHorizontally(lines[k]), *hunk.anchor)) {
          cursor = k;
          break;
        }
    }
    const auto oldLines = hunk.oldLines();
    const auto newLines = hunk.newLines();
    if (oldLines.empty()) {
      std::size_t at;
      if (hunk.insertAfterLine)
        at = static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(*hunk.insertAfterLine, 0),
                                                             static_cast<std::int64_t>(lines.size())));
      else if (hunk.anchor)
        at = std::min(cursor + 1, lines.size());
      else
        at = lines.size();
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), newLines.begin(), newLines.end());
      cursor = at + newLines.size();
      continue;
    }
    auto found = locate(oldLines, views(), cursor);
    // Hunks may come out of file order: when nothing matches behind the cursor, the whole text is
    // searched from its first line.
    if (!found) found = locate(oldLines, views(), 0);
    if (!found) {
      // The hint is looked up with the first old line that isn't blank, since a blank line would
      // resemble too many places. If all are blank, the first one is used.
      std::string first = oldLines.front();
      for (const auto& l : oldLines)
        if (!TextPieces::isBlank(l)) {
          first = l;
          break;
        }
      throw ToolCallError("Change " + std::to_string(i + 1) + " of " + std::to_string(hunks.size()) + " for " +
                          std::string(path) +
                          " does not match the file: its context and '-' lines must be the file's lines." +
                          FileTools::closestLinesHint(first, text) +
                          "\nNothing was changed. Read the file again and send the patch with its current lines.");
    }
    const std::size_t p = *found;
    // The indentation the file has and the patch lacks, per old line.
    std::vector<std::string> extra(oldLines.size());
    // A loose match may differ in indentation. For a file line "    foo();" matched by a patch
    // line "foo();" the extra is four spaces. If the patch line's lead is not the start of the
    // file line's lead, as with tabs against spaces, the extra stays empty.
    for (std::size_t j = 0; j < oldLines.size(); ++j) {
      auto fileLead = lead(lines[p + j]), oldLead = lead(oldLines[j]);
      if (fileLead.starts_with(oldLead)) extra[j] = std::string(fileLead.substr(oldLead.size()));
    }
    std::vector<std::string> replacement;
    // oldIndex counts the context and removed lines passed so far, which makes it an index into
    // oldLines, extra and, from p on, the file's lines. This relies on oldLines keeping the order
    // of hunk.lines.
    std::size_t oldIndex = 0, reference = 0;
    bool afterContext = true;
    for (const auto& line : hunk.lines) {
      switch (line.op) {
        case Hunk::Op::context:
          // The file's own line is kept, not the patch's text, so a match that ignored white space
          // does not rewrite context lines.
          replacement.push_back(lines[p + oldIndex]);
          ++oldIndex;
          reference = 0;
          afterContext = true;
          break;
        case Hunk::Op::remove:
          // Added lines that follow take the indentation of the last removed line. For context a,
          // removed b, added c, the reference is 1 and c gets extra[1].
          reference = oldIndex;
          ++oldIndex;
          afterContext = false;
          break;
        case Hunk::Op::add: {
          // Behind context, or at the start of the hunk, an added line follows the next old line,
          // or the last one when none is left. oldLines is not empty here, so size() - 1 cannot
          // wrap around.
          std::size_t k = afterContext ? std::min(oldIndex, oldLines.size() - 1) : reference;
          // An empty added line stays empty; adding indentation would leave trailing spaces in the
          // file.
          replacement.push_back(line.text.empty() ? line.text : extra[k] + line.text);
          break;
        }
      }
    }
    // Must come after the loop above, which still reads the matched lines from this list.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(p),
                lines.begin() + static_cast<std::ptrdiff_t>(p + oldLines.size()));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(p), replacement.begin(), replacement.end());
    // Puts the cursor behind the new lines, so the next hunk does not match text this one just
    // added unless the search from the top is needed.
    cursor = p + replacement.size();
  }
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  // A text that lost all its lines becomes empty, not a single line end.
  if (!lines.empty() && endsWithLineEnd) out += '\n';
  return out;
}

// Turns a patch into planned writes in the order of its files. The first problem throws, so the
// caller gets plans for the whole patch or none. A moved file yields two plans and a moved folder
// two per file, so there can be more plans than files in the patch.
std::vector<PlannedWrite> FileTools::planPatch(std::string_view patch) const {
  const std::string tooLarge = std::to_string(limits.writeBytes / 1024) + " KB.";
  if (static_cast<std::int64_t>(patch.size()) > limits.writeBytes)
    throw ToolCallError("The patch is larger than " + tooLarge);
  std::vector<PlannedWrite> plans;
  for (const auto& file : PatchParser::parse(patch)) {
    switch (file.kind) {
      case FilePatch::Kind::add: {
        auto plan = planWrite(file.path, file.content);
        // An old text in the plan means the file is already there, and adding must not replace it.
        if (plan.old)
          throw ToolCallError(plan.path.relative +
                              " already exists; change it with '*** Update File:' instead of adding it." +
                              nothingChanged);
        plans.push_back(std::move(plan));
        break;
      }
      case FilePatch::Kind::delete_: plans.push_back(planDelete(file.path)); break;
      case FilePatch::Kind::update: {
        auto resolved = resolve(file.path, true);
        // Folders are taken out before anything reads the path as a file. planFolderMove does its
        // own checks, including the one for secrets on each file.
        if (isFolder(resolved.url)) {
          auto moves = planFolderMove(resolved, file.moveTo, !file.hunks.empty());
          plans.insert(plans.end(), moves.begin(), moves.end());
          break;
        }
        // Comes before the file is read, because a hunk that fails to match puts a hint made from
        // the file's text into its message.
        if (protectSecrets && SecretFiles::isSecret(resolved.relative))
          throw ToolCallError(secretRefusal(resolved.relative));
        auto source = readForChange(resolved);
        if (!source.text)
          throw ToolCallError("'" + shownPath(resolved) + "' does not exist. Use '*** Add File:' to create it." +
                              nothingChanged);
        if (auto denial = writeDenial(resolved, true, file.moveTo.has_value()))
          throw ToolCallError(permissionRefusal(resolved.relative, file.moveTo ? "moved" : "changed", *denial) +
                              nothingChanged);
        // For a move without hunks this gives the text back unchanged.
        std::string text = FilePatch::applyHunks(file.hunks, *source.text, resolved.relative);
        // The edited text has to fit the encoding the file already has. The error is thrown again
        // only to add that nothing was changed.
        try {
          checkEncodable(text, source.encoding, resolved.relative);
        } catch (const ToolCallError& error) {
          throw ToolCallError(error.message() + nothingChanged);
        }
        if (static_cast<std::int64_t>(text.size()) > limits.writeBytes)
          throw ToolCallError("Content is larger than " + tooLarge);
        // A move is a write at the new path followed by a deletion of the old one, in that order,
        // so the plan that creates the text precedes the plan that removes it.
        if (file.moveTo) {
          auto destination = planWrite(*file.moveTo, text);
          if (destination.old)
            throw ToolCallError(destination.path.relative + " already exists, so " + resolved.relative +
                                " cannot be moved there." + nothingChanged);
          // Replaces the diff planWrite made for a new file with one against the source's text, so
          // only the lines the patch changes show. A pure move has no diff hunks, and its summary
          // then leaves out the counts.
          destination.diff =
              UnifiedDiff(destination.path.relative, std::string_view(*source.text), std::string_view(text));
          destination.movedFrom = resolved.relative;
          // The destination keeps the encoding of the source.
          destination.encoding = source.encoding;
          destination.summary = "Moved " + resolved.relative + " \u2192 " + destination.path.relative +
                                (destination.diff.hunks.empty() ? "" : " (" + destination.diff.countsText() + ")");
          auto removal = planDelete(file.path);
          removal.isMoveSource = true;
          plans.push_back(std::move(destination));
          plans.push_back(std::move(removal));
          break;
        }
        // Only reached without a move: a move is a change even when the text stays the same.
        if (text == *source.text)
          throw ToolCallError("The patch leaves " + resolved.relative + " as it is; nothing to change.");
        PlannedWrite plan;
        plan.path = resolved;
        plan.old = source.text;
        plan.new_ = std::move(text);
        plan.encoding = source.encoding;
        // Built from the plan's own copies, since text was moved from just above.
        plan.diff = UnifiedDiff(resolved.relative, std::string_view(*plan.old), std::string_view(*plan.new_));
        plan.summary =
            "Edited " + resolved.relative + " (" + plan.diff.countsText() + ")" + encodingNote(source.encoding);
        plans.push_back(std::move(plan));
        break;
      }
    }
  }
  return plans;
}

namespace {

// Neither flag is set for a regular file. The name is a relative path such as "sub/a.txt", not
// just the last part.
struct FolderItem {
  std::string name;  // below the moved folder
  bool isFolder;
  bool isLink;
};

// Every item below the folder, depth first; links are never entered. The
// first permission failure is remembered and the walk goes on.
void enumerate(int dir, const std::string& prefix, std::vector<FolderItem>& out,
               std::optional<std::pair<int, std::string>>& denied) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so the stream works on a
  // duplicate. The caller's dir is still needed for fstatat and openat below.
  int copy = ::dup(dir);
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!stream) {
    if (copy >= 0) ::close(copy);
    return;
  }
  // All names are read and the stream closed before going deeper, so each level of the recursion
  // does not hold an open stream as well.
  std::vector<std::string> names;
  while (auto* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // An item that can no longer be examined, for example because it was just deleted, is left
    // out.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode), link = S_ISLNK(st.st_mode);
    out.push_back({relative, folder, link});
    if (!folder) continue;
    // O_NOFOLLOW keeps the walk inside the folder even if the item was swapped for a link after
    // fstatat looked at it.
    sys::FileDescriptor sub{::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!sub.valid()) {
      int e = errno;
      if ((e == EPERM || e == EACCES || e == EROFS) && !denied) denied = std::pair{e, relative};
      continue;
    }
    enumerate(sub.get(), relative, out, denied);
  }
}

}  // namespace

// Plans a folder move file by file: first the whole tree is listed and checked, then each file
// gets a write below the new folder and a deletion below the old one. Folders are not planned
// themselves, so empty subfolders are not carried over.
std::vector<PlannedWrite> FileTools::planFolderMove(const ResolvedPath& folder, const std::optional<std::string>& to,
                                                    bool hasHunks) const {
  const std::string path = folder.relative;
  if (!to)
    throw ToolCallError("'" + shownPath(folder) +
                        "' is a folder. To move it put '*** Move to: <new folder>' on the "
                        "next line." +
                        nothingChanged);
  if (hasHunks)
    throw ToolCallError("'" + shownPath(folder) + "' is a folder: it can be moved, but hunks only apply to a file." +
                        nothingChanged);
  if (path.empty()) throw ToolCallError(std::string("The project root cannot be moved.") + nothingChanged);
  const auto target = resolve(*to, true);
  const std::string destination = target.relative;
  if (destination.empty())
    throw ToolCallError(std::string("A folder cannot be moved onto the project root.") + nothingChanged);
  // The added "/" keeps siblings apart: "src" may move to "src2" but not to "src/old".
  if (destination == path || destination.starts_with(path + "/"))
    throw ToolCallError(path + " cannot be moved into itself (" + destination + ")." + nothingChanged);
  // Since nothing exists at the target, the writes planned below it are not checked one by one for
  // an existing file.
  if (existsAt(target.url))
    throw ToolCallError(destination + " already exists, so " + path + " cannot be moved there." + nothingChanged);
  if (auto denial = readDenial(folder)) throw ToolCallError(permissionRefusal(path, "moved", *denial) + nothingChanged);

  sys::FileDescriptor dir = root_.open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir.valid()) throw ToolCallError("Could not read " + path + "." + nothingChanged);
  std::vector<FolderItem> items;
  std::optional<std::pair<int, std::string>> denied;
  enumerate(dir.get(), "", items, denied);
  std::vector<std::string> names;
  for (const auto& item : items) {
    if (item.isLink)
      throw ToolCallError(path + "/" + item.name +
                          " is a link; apply_patch does not move folders with links in them. Use run_command with mv." +
                          nothingChanged);
    // Folders need no entry, as the files' paths name them.
    if (item.isFolder) continue;
    auto slash = item.name.rfind('/');
    // Finder's .DS_Store files are not moved and do not count toward the limit. removeIfEmpty
    // deletes them when nothing else is left.
    if ((slash == std::string::npos ? item.name : item.name.substr(slash + 1)) == ".DS_Store") continue;
    // Tested before adding, so 200 files pass and the 201st is refused.
    if (names.size() == 200)
      throw ToolCallError(path +
                          " holds more than 200 files; apply_patch does not move a folder that large. Use run_command "
                          "with mv." +
                          nothingChanged);
    names.push_back(item.name);
  }
  // Looked at after the items, so a link or too many files is reported before a subfolder that
  // could not be opened.
  if (denied) {
    const std::string item = path + "/" + denied->second;
    throw ToolCallError(permissionRefusal(item, "moved", PermissionDenial{item, true, denied->first == EPERM, false}) +
                        nothingChanged);
  }
  // The walk sorts within each folder; this sorts whole paths. "a/b" came before "a.txt" in the
  // walk and comes after it now, because '.' sorts before '/'.
  std::sort(names.begin(), names.end());
  if (names.empty()) throw ToolCallError(path + " has no files in it to move." + nothingChanged);

  std::vector<PlannedWrite> writes, deletions;
  for (const auto& name : names) {
    auto source = resolve(path + "/" + name, true);
    if (protectSecrets && SecretFiles::isSecret(source.relative))
      throw ToolCallError(secretRefusal(source.relative) + nothingChanged);
    // A file that has no text and one that readForChange refuses end in the same message, which
    // points to mv.
    std::optional<std::string> reason;
    ChangeSource read;
    try {
      read = readForChange(source);
      if (!read.text) reason = "Could not read " + source.relative + ".";
    } catch (const ToolCallError& error) {
      reason = error.message();
    }
    if (reason)
      throw ToolCallError(*reason +
                          " apply_patch moves folders of text files only; use run_command with mv for this one." +
                          nothingChanged);
    auto write = planWrite(destination + "/" + name, *read.text);
    // The text compared with itself: moving a folder changes no content, so there are no lines to
    // show.
    write.diff = UnifiedDiff(write.path.relative, std::string_view(*read.text), std::string_view(*read.text));
    write.movedFrom = source.relative;
    write.encoding = read.encoding;
    write.summary = "Moved " + source.relative + " \u2192 " + write.path.relative;
    write.inFolderMove = true;
    auto removal = planDelete(source.relative);
    removal.isMoveSource = true;
    writes.push_back(std::move(write));
    deletions.push_back(std::move(removal));
  }
  FolderMove move{path, destination, {}};
  for (const auto& w : writes) move.files.push_back(w.path.relative);
  // The first write stands for the whole move: it carries the list of new paths and the summary
  // with the file count, while the others stay marked as parts of it. names is not empty here, so
  // front() exists.
  writes.front().inFolderMove = false;
  writes.front().folderMove = std::move(move);
  writes.front().summary = "Moved folder " + path + " \u2192 " + destination + " (" +
                           TextPieces::counted(static_cast<long long>(names.size()), "file") + ")";
  // All writes come before all deletions: three files give three writes, then three deletions.
  writes.insert(writes.end(), deletions.begin(), deletions.end());
  return writes;
}

namespace {

// Removes the folder when it holds nothing but .DS_Store files and subfolders for which the same
// is true. Returns false when something else is in it, and throws std::system_error when listing
// or removing fails. Even when the result is false, empty subfolders may already be gone.
bool removeIfEmpty(int parent, const std::string& name) {
  sys::FileDescriptor dir{::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!dir.valid()) throw std::system_error(errno, std::generic_category(), "list " + name);
  int copy = ::dup(dir.get());
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!stream) {
    if (copy >= 0) ::close(copy);
    throw std::system_error(errno, std::generic_category(), "list " + name);
  }
  std::vector<std::string> names;
  while (auto* entry = ::readdir(stream)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(stream);
  bool removable = true;
  std::vector<std::string> leftovers;
  // The loop does not stop at the first item that stays, so the remaining subfolders still get
  // their turn.
  for (const auto& n : names) {
    struct stat st {};
    // An item that cannot be examined counts as content and keeps the folder, unless it is named
    // .DS_Store.
    const bool read = ::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (read && S_ISDIR(st.st_mode)) {
      if (!removeIfEmpty(dir.get(), n)) removable = false;
    } else if (n == ".DS_Store") {
      leftovers.push_back(n);
    } else {
      removable = false;
    }
  }
  // The .DS_Store files go only once it is certain that the folder goes too.
  if (!removable) return false;
  for (const auto& n : leftovers)
    if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "remove " + n);
  // The system refuses to remove a folder that isn't empty, so a file that appeared after the
  // listing is not lost; it ends in an exception.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
    throw std::system_error(errno, std::generic_category(), "remove " + name);
  return true;
}

}  // namespace

// Splits the path into the parent, which is opened, and the last name, which is removed relative
// to it: "a/b/c" gives "a/b" and "c". A single name leaves the parent empty, which stands for the
// root.
bool FileTools::removeFolderIfEmpty(const std::string& relative) const {
  auto pieces = sys::pathPieces(relative);
  if (pieces.empty()) return false;  // never the project root
  const std::string name(pieces.back());
  pieces.pop_back();
  std::string parent;
  for (const auto p : pieces) {
    if (!parent.empty()) parent += '/';
    parent += p;
  }
  auto folder = openFolderBeneath(root_.descriptor(), parent, false);
  return removeIfEmpty(folder.get(), name);
}

}  // namespace AgentKit
