// Planning the changing file tools (write_file, edit_file, multi_edit,
// delete_file) and applying an approved plan.
#include <AgentKit/edits/PlannedWrite.hpp>
#include <AgentKit/edits/TextPieces.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/project/ConfinedFiles.hpp>
#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>
#include <sys/PathPieces.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AgentKit {

namespace {

namespace Encodings = TextFileEncodings;
using TextPieces::counted;

// Larger files are not read whole for a change.
constexpr std::size_t maxChangeBytes = 64 * 1024 * 1024;

std::string shown(const ResolvedPath& p) { return p.displayPath(); }

std::string secretRefusal(const ResolvedPath& p) {
  return "'" + shown(p) +
         "' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. Ask the user for "
         "the specific value or setting name you need.";
}

struct ItemState {
  bool exists = false;
  bool isFolder = false;
};

// lstat reports a link as an item of its own, not as the folder it points to. If the call fails
// for whatever reason, the item counts as absent.
ItemState stateOf(const std::filesystem::path& url) {
  struct stat st {};
  if (::lstat(url.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

// Begins with a line feed because planEdits puts it straight after the closing bracket of the
// summary.
const char escapeNote[] =
    "\nNote: 'old' was not in the file as written; it matched once escape sequences such as \\n were read as the "
    "characters they stand for. Check the result.";

}  // namespace

// Reads the text a change starts from, with the encoding to write it back in. No text means that
// nothing is there yet: planWrite takes that as a new UTF-8 file, planEdits refuses it. A file
// that can't be read whole or decoded throws, so no edit starts from part of a file.
FileTools::ChangeSource FileTools::readForChange(const ResolvedPath& resolved) const {
  if (auto denial = readDenial(resolved)) throw ToolCallError(permissionRefusal(resolved.relative, "changed", *denial));
  struct stat st {};
  // Other lstat failures go on to the read, so that they aren't mistaken for a new file.
  if (::lstat(resolved.url.c_str(), &st) != 0 && errno == ENOENT) return {std::nullopt, TextFileEncoding::utf8};
  auto read = readRegularFile(root_.descriptor(), resolved.relative, maxChangeBytes);
  if (!read || !read->complete) throw ToolCallError("Could not read " + resolved.relative + ".");
  auto decoded = Encodings::decode(read->bytes, true);
  if (!decoded) throw ToolCallError(resolved.relative + " is a binary file; the agent only edits text files.");
  return {std::move(decoded->text), decoded->encoding};
}

// Finds the item whose permissions would stop the change, or nothing. An existing file must be
// writable itself unless folderOnly is set, as for a deletion. After that the nearest existing
// folder above it is tested: for "a/b/c.txt" with just "a" present, the walk tries a/b, then a,
// and stops there. The planning methods call this to refuse early; apply calls it after a failure
// to name the cause.
std::optional<PermissionDenial> FileTools::writeDenial(const ResolvedPath& resolved, bool exists,
                                                       bool folderOnly) const {
  if (exists && !folderOnly) {
    if (::access(resolved.url.c_str(), W_OK) != 0 && isDenialErrno(errno))
      return PermissionDenial{resolved.relative, false, errno == EPERM, true};
  }
  // The last piece is the item's own name, so the walk starts at the folder that holds it.
  auto pieces = sys::pathPieces(resolved.relative);
  if (!pieces.empty()) pieces.pop_back();
  while (true) {
    std::string relative;
    for (const auto p : pieces) {
      if (!relative.empty()) relative += '/';
      relative += p;
    }
    const std::string candidate = relative.empty() ? root_.path() : root_.path() + "/" + relative;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      // A file standing where a folder is needed is not a permission matter, so no denial is
      // returned.
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      // Adding or removing an entry takes both write and search rights on the folder.
      if (::access(candidate.c_str(), W_OK | X_OK) != 0 && isDenialErrno(errno))
        return PermissionDenial{relative, true, errno == EPERM, true};
      return std::nullopt;
    }
    // With no pieces left, the project root itself has just been tried, and the walk must not go
    // above it.
    if (pieces.empty()) return std::nullopt;
    pieces.pop_back();
  }
}

// Returns quietly if the whole text can be stored in the encoding and throws otherwise. Planning
// runs it before anything is written, and apply uses it to word the refusal when encoding fails.
void FileTools::checkEncodable(std::string_view text, TextFileEncoding encoding, std::string_view path) {
  auto missing = Encodings::unencodableCharacters(encoding, text, 5);
  if (missing.empty() && Encodings::data(encoding, text)) return;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", \"" : "\"") + missing[i] + "\"";
  throw ToolCallError(std::string(path) + " is stored as " + std::string(Encodings::displayName(encoding)) +
                      ", which can't hold " + list +
                      ". Nothing was changed. Use only characters that encoding has, or ask the user before "
                      "converting the file to UTF-8.");
}

std::string FileTools::encodingNote(TextFileEncoding encoding) {
  // UTF-8 files get no note. For others the text starts with a blank, so it can follow a summary
  // directly.
  if (encoding == TextFileEncoding::utf8) return {};
  return " (kept as " + std::string(Encodings::displayName(encoding)) + ")";
}

// Plans replacing or creating a whole file and writes nothing itself. The checks run before the
// plan is filled in, so a returned plan has passed the folder, size, permission and encoding
// tests; apply does the writing later.
PlannedWrite FileTools::planWrite(std::string_view path, std::string_view content) const {
  auto resolved = resolve(path, true);
  if (stateOf(resolved.url).isFolder || resolved.relative.empty()) {
    if (stateOf(resolved.url).isFolder) throw ToolCallError("'" + shown(resolved) + "' is a folder.");
    throw ToolCallError("Give a file path, not the project root.");
  }
  // Counts the bytes of the content as given, before any conversion to the file's encoding.
  // Content of exactly the limit passes.
  if (static_cast<std::int64_t>(content.size()) > limits.writeBytes)
    throw ToolCallError("Content is larger than " + std::to_string(limits.writeBytes / 1024) + " KB.");
  auto source = readForChange(resolved);
  const bool exists = source.text.has_value();
  if (auto denial = writeDenial(resolved, exists, false))
    throw ToolCallError(permissionRefusal(resolved.relative, exists ? "changed" : "created", *denial));
  // An existing file keeps its encoding, so the new content has to fit into that one.
  checkEncodable(content, source.encoding, resolved.relative);

  PlannedWrite plan;
  plan.path = resolved;
  // checkUnchanged later compares this with the file. Left unset, it says that the file must still
  // be absent.
  plan.old = source.text;
  plan.new_ = std::string(content);
  plan.encoding = source.encoding;
  plan.diff = UnifiedDiff(resolved.relative, plan.old ? std::optional<std::string_view>(*plan.old) : std::nullopt,
                          std::string_view(*plan.new_));
  if (exists)
    plan.summary = "Wrote " + resolved.relative + " (" + plan.diff.countsText() + ")" + encodingNote(source.encoding);
  else
    plan.summary =
        "Created " + resolved.relative + " (" + std::to_string(UnifiedDiff::lines(content).size()) + " lines)";
  return plan;
}

namespace {

// edit_file (`single`) and multi_edit share every step but the wrapping of
// refusals, the size and no-op tests and the summary.
PlannedWrite planEdits(const FileTools& tools, std::string_view path, const std::vector<FileEdit>& edits, bool single) {
  auto resolved = tools.resolve(path, true);
  // Must come before the read: the diff and the closest-lines hint would otherwise carry lines of
  // the file into a message.
  if (tools.protectSecrets && SecretFiles::isSecret(resolved.relative)) throw ToolCallError(secretRefusal(resolved));
  auto source = tools.readForChange(resolved);
  if (!source.text) throw ToolCallError("'" + shown(resolved) + "' does not exist. Use write_file to create it.");
  if (auto denial = tools.writeDenial(resolved, true, false))
    throw ToolCallError(FileTools::permissionRefusal(resolved.relative, "changed", *denial));
  if (edits.empty()) throw ToolCallError("multi_edit needs at least one edit.");

  // The edits run on a copy in memory, so a failing edit leaves the file as it was.
  std::string text = *source.text;
  int replacements = 0;
  bool retried = false;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    try {
      // An edit sees the result of those before it. With the text "a", the edits a to b and b to c
      // give "c"; in the opposite order the first one fails, as there is no "b" yet.
      auto outcome = FileTools::applyEdit(edits[i], text, resolved.relative);
      text = std::move(outcome.text);
      replacements += outcome.count;
      retried = retried || outcome.usedEscapeRetry;
    } catch (const ToolCallError& error) {
      // A single edit needs no position in its message. For multi_edit the number, counted from 1,
      // tells which edit failed.
      if (single) throw;
      throw ToolCallError("Edit " + std::to_string(i + 1) + " of " + std::to_string(edits.size()) +
                          (i > 0 ? " (as the file reads after the edits before it)" : "") + ": " + error.message() +
                          "\nNothing was changed.");
    }
  }
  if (!single) {
    if (static_cast<std::int64_t>(text.size()) > tools.limits.writeBytes)
      throw ToolCallError("Content is larger than " + std::to_string(tools.limits.writeBytes / 1024) + " KB.");
    // Possible with several edits, such as a to b and then b to a. A single edit can't end up here
    // unchanged, because applyEdit refuses equal texts and escapedMatch skips equal pairs.
    if (text == *source.text) throw ToolCallError("The edits cancel each other out; nothing to change.");
  }
  // The end result is what counts, so a character that one edit adds and a later one removes does
  // no harm.
  FileTools::checkEncodable(text, source.encoding, resolved.relative);

  PlannedWrite plan;
  plan.path = resolved;
  plan.old = source.text;
  plan.new_ = std::move(text);
  plan.encoding = source.encoding;
  plan.diff = UnifiedDiff(resolved.relative, std::string_view(*plan.old), std::string_view(*plan.new_));
  plan.summary = "Edited " + resolved.relative + " (" + (single ? "" : counted(long(edits.size()), "edit") + ", ") +
                 counted(replacements, "replacement") + ", " + plan.diff.countsText() + ")" +
                 (retried ? escapeNote : "") + FileTools::encodingNote(source.encoding);
  return plan;
}

}  // namespace

PlannedWrite FileTools::planEdit(std::string_view path, std::string_view old, std::string_view replacement,
                                 bool replaceAll) const {
  return planEdits(*this, path, {FileEdit{std::string(old), std::string(replacement), replaceAll}}, true);
}

PlannedWrite FileTools::planMultiEdit(std::string_view path, const std::vector<FileEdit>& edits) const {
  return planEdits(*this, path, edits, false);
}

// Leaves new_ unset, which is how checkUnchanged and apply recognise a deletion.
PlannedWrite FileTools::planDelete(std::string_view path) const {
  auto resolved = resolve(path, true);
  if (auto denial = readDenial(resolved)) throw ToolCallError(permissionRefusal(resolved.relative, "deleted", *denial));
  auto state = stateOf(resolved.url);
  if (state.isFolder) throw ToolCallError("'" + shown(resolved) + "' is a folder; delete_file only deletes files.");
  if (!state.exists) throw ToolCallError("'" + shown(resolved) + "' does not exist.");
  // folderOnly is set because unlinking changes the folder, not the file, so a read-only file may
  // be deleted.
  if (auto denial = writeDenial(resolved, true, true))
    throw ToolCallError(permissionRefusal(resolved.relative, "deleted", *denial));
  std::string old;
  try {
    // If this throws, 'old' stays empty rather than unset: the diff then shows no removed lines,
    // and checkUnchanged skips its comparison.
    old = readForChange(resolved).text.value_or("");
  } catch (const ToolCallError&) {
    // A binary or unreadable file can still be deleted.
  }
  PlannedWrite plan;
  plan.path = resolved;
  plan.old = std::move(old);
  plan.diff = UnifiedDiff(resolved.relative, std::string_view(*plan.old), std::nullopt);
  plan.summary = "Deleted " + resolved.relative;
  return plan;
}

namespace {

// The plan's location resolved again now, so that a folder that became a
// link since planning is refused with the path refusal.
ResolvedPath resolvedNow(const ProjectRoot& root, const PlannedWrite& plan) {
  try {
    return root.resolve(plan.path.relative, true);
  } catch (const PathError& error) {
    throw ToolCallError(error.message());
  }
}

// A walk that met a link where a folder was (it appeared after the check).
[[noreturn]] void refuseLink(const ProjectRoot& root, const std::string& relative, const ConfinementError& error) {
  // Resolving again may give the usual refusal. If the path is accepted this time, for instance
  // because the link has gone, the code below words the refusal itself.
  try {
    root.resolve(relative, true);
  } catch (const PathError& refusal) {
    throw ToolCallError(refusal.message());
  }
  std::string target = "another place";
  char buffer[4096];
  // readlinkat writes no terminating NUL, so the returned length is needed. If it fails, the
  // general wording stays.
  auto n = ::readlinkat(root.descriptor(), error.at().c_str(), buffer, sizeof buffer);
  if (n > 0) target.assign(buffer, static_cast<std::size_t>(n));
  throw ToolCallError(PathError::linkOutside(relative, error.at(), target).message());
}

}  // namespace

// Throws if the file no longer matches what the plan was made from. A plan with old text needs the
// same text on disk; one without needs the file to be absent. It resolves the path anew instead of
// using the planned location.
void FileTools::checkUnchanged(const PlannedWrite& plan) const {
  const auto resolved = resolvedNow(root_, plan);
  // Taken before the read, to choose between "changed" and "does not exist" if the read fails.
  const bool existed = stateOf(resolved.url).exists;
  const std::string& path = resolved.relative;
  if (plan.old) {
    // An empty old text in a deletion also stands for a file that planDelete could not read as
    // text, so there is nothing to compare.
    if (!plan.new_ && plan.old->empty()) return;
    auto read = readRegularFile(root_.descriptor(), path, maxChangeBytes);
    if (!read || !read->complete) {
      if (existed) throw ToolCallError(path + " changed since the edit was proposed; read it again.");
      throw ToolCallError("'" + resolved.displayPath() + "' does not exist.");
    }
    auto decoded = Encodings::decode(read->bytes, true);
    // Both sides are decoded text, since plan.old came from the same decoding.
    if (!decoded || decoded->text != *plan.old)
      throw ToolCallError(path + " changed since the edit was proposed; read it again.");
  } else if (existed) {
    // The plan was for a new file; going on would replace content that its diff never showed.
    throw ToolCallError(path + " was created by someone else meanwhile; read it and try again.");
  }
}

void FileTools::writeKeepingPermissions(std::string_view bytes, const std::string& relative,
                                        std::optional<unsigned> mode) const {
  auto [parent, name] = parentAndName(relative);
  try {
    // The file is then replaced through this folder's handle, so its path isn't walked by name
    // again.
    auto folder = openFolderBeneath(root_.descriptor(), parent, true);
    replaceFileAt(folder.get(), name, bytes, mode);
  } catch (const ConfinementError& error) {
    refuseLink(root_, relative, error);
  }
}

// Carries out one plan: checks it against the disk, resolves the path again, then writes new_ in
// the planned encoding or, without new_, unlinks the file. Failures leave as ToolCallError, with
// permission problems and links worded as refusals and the rest as "Could not write".
void FileTools::apply(const PlannedWrite& plan) const {
  checkUnchanged(plan);
  const auto resolved = resolvedNow(root_, plan);
  const std::string& path = resolved.relative;
  // Noted before the write, because it decides between "changed" and "created" if permission is
  // refused.
  const bool existed = stateOf(resolved.url).exists;
  try {
    if (plan.new_) {
      auto bytes = Encodings::data(plan.encoding, *plan.new_);
      // checkEncodable throws whenever the encoding yields no bytes, so the empty fallback on the
      // next line isn't written in that case.
      if (!bytes) checkEncodable(*plan.new_, plan.encoding, path);
      writeKeepingPermissions(bytes.value_or(""), path);
    } else {
      auto [parent, name] = parentAndName(path);
      auto folder = openFolderBeneath(root_.descriptor(), parent, false);
      struct stat st {};
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        throw ToolCallError("'" + resolved.displayPath() + "' is a folder; delete_file only deletes files.");
      // ENOENT counts as done, since the file is gone as wanted. If the name is a link, the link
      // is removed and not its target.
      if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "delete");
    }
  } catch (const ToolCallError&) {
    // Passed on unchanged, so that a finished message doesn't get "Could not write" put in front
    // of it by the general handler below.
    throw;
  } catch (const ConfinementError& error) {
    // Serves the deletion branch; writeKeepingPermissions turns its own ConfinementError into a
    // refusal.
    refuseLink(root_, path, error);
  } catch (const std::exception& error) {
    const bool deletion = !plan.new_;
    if (auto e = permissionErrno(error)) {
      // The error number doesn't tell which item refused, so writeDenial looks for it now. If it
      // finds none, the file itself is named.
      auto denial = writeDenial(resolved, existed, deletion).value_or(PermissionDenial{path, false, *e == EPERM, true});
      throw ToolCallError(permissionRefusal(path, deletion ? "deleted" : existed ? "changed" : "created", denial));
    }
    std::string description = error.what();
    // The code's own message leaves out the prefix that what() carries, such as "delete: ".
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) description = system->code().message();
    throw ToolCallError("Could not write " + path + ": " + description);
  }
}

void FileTools::applyAll(const std::vector<PlannedWrite>& plans) const {
  // The whole batch is checked before the first write, so one outdated plan stops it with nothing
  // changed. apply then checks its plan again right before writing. The plans must be for
  // different files: a second plan for the same file would no longer find its old text. If a write
  // fails, the plans before it stay applied.
  for (const auto& plan : plans) checkUnchanged(plan);
  for (const auto& plan : plans) apply(plan);
}

}  // namespace AgentKit
