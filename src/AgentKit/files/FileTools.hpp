// The agent's file tools for one project: the resolution of the paths the
// model writes, the one tree walk every lookup shares (ignore rules, file
// manager order, a depth limit, links never followed into folders), the
// listing, finding, reading and search tools, and the access tests and texts
// that tell the model an item is blocked by the file system rather than
// missing or empty. Every refusal is a ToolCallError whose message goes back
// to the model.
#pragma once

#include <AgentKit/files/TextFileEncoding.hpp>
#include <AgentKit/project/GivenFiles.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/Clock.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sys {
class Logger;
}

namespace AgentKit {

struct FileEdit;
struct PlannedWrite;
struct EditOutcome;

// EPERM, EACCES and EROFS: the file system refuses, as opposed to a missing item.
bool isDenialErrno(int e);

// An item the file system refuses to open or change.
struct PermissionDenial {
  std::string path;  // project-relative: the target or a folder above it; empty for the root
  bool isFolder = false;
  bool notPermitted = false;  // EPERM rather than EACCES or EROFS
  bool forWriting = false;
  bool operator==(const PermissionDenial&) const = default;
};

// What ends a search early: the time it may take, at most `longest` (the
// agent session gives the turn's remaining budget), and the cancellation of
// the turn, which ends it at once with conc::CancellationError.
struct SearchBudget {
  static constexpr conc::Duration longest = std::chrono::minutes(1);
  conc::Duration time = longest;
  std::optional<conc::CancellationToken> token;
};

// A walk visitor's answer for one entry.
enum class WalkStep {
  proceed,       // go on; a folder is entered
  skipContents,  // go on without entering this folder
  stop,          // end the whole walk
};

class FileTools {
 public:
  struct Limits {
    std::int64_t listEntries = 500;            // lines of one listing
    std::int64_t listDepth = 12;               // levels a walk reads; a folder at the last level is shown, not opened
    std::int64_t readLines = 400;              // lines read_file shows without a limit; a limit is cut to 5 times this
    std::int64_t readBytes = 262'144;          // UTF-8 bytes of numbered lines in one read_file result
    std::int64_t maxLineLength = 2000;         // longest line read_file shows whole, in characters
    std::int64_t searchResults = 200;          // result lines of one search
    std::int64_t searchFileBytes = 1'048'576;  // larger text files are not searched
    std::int64_t searchFiles = 20000;          // files one search examines
    std::int64_t searchDocuments = 200;        // documents whose text one search reads
    std::int64_t searchDocumentBytes = 20'971'520;  // larger documents are not searched
    std::int64_t writeBytes = 2'097'152;            // largest new content or patch
    bool operator==(const Limits&) const = default;
  };

  // Receives the project-relative path of each entry and whether it is a
  // folder (a link to a folder counts as a file).
  using Visitor = std::function<WalkStep(const std::string& relative, bool isFolder)>;
  // Short texts while scanned pages are recognised.
  using Progress = std::function<void(const std::string&)>;

  // The extensions read_file reads as documents, and the first eight, whose
  // text search reads.
  static constexpr std::array<std::string_view, 18> documentExtensions{"pdf",  "docx", "xlsx", "pptx", "rtf",  "doc",
                                                                       "odt",  "epub", "png",  "jpg",  "jpeg", "heic",
                                                                       "heif", "tif",  "tiff", "gif",  "bmp",  "webp"};
  static constexpr std::size_t searchableDocumentCount = 8;
  static constexpr std::int64_t maxDocumentBytes = 52'428'800;

  // Default limits, secrets protected.
  explicit FileTools(ProjectRoot root);
  FileTools(ProjectRoot root, Limits limits, bool protectSecrets)
      : limits(limits), protectSecrets(protectSecrets), root_(std::move(root)) {}
  const ProjectRoot& root() const { return root_; }

  Limits limits;
  // Files that look like they hold secrets are neither read, searched nor edited.
  bool protectSecrets = true;
  // Languages for text recognition of scanned pages and pictures.
  std::vector<std::string> recognitionLanguages;
  // The session's read-only copies of files given from outside the project.
  std::optional<GivenFiles> given;
  // Where search notes a line whose match ran out of time; none is fine.
  const sys::Logger* logger = nullptr;

  // A path the model wrote, inside the project; "given:" paths are refused
  // (only read_file opens them).
  ResolvedPath resolve(std::string_view path, bool forWriting) const;
  // Walks a folder depth first and returns the folders that could not be
  // opened for lack of permission, in the order met. Never throws.
  std::vector<std::string> walk(const ResolvedPath& under, const Visitor& visit) const;

  // The list_files tool: two levels, or with a glob the matching files.
  std::string listFiles(std::string_view path, std::optional<std::string_view> glob) const;
  // The glob tool: paths matching the pattern, at most `limit`, no remark at the cut.
  std::string glob(std::string_view pattern, std::int64_t limit) const;
  // File paths that contain the query (both lower-cased), in walk order.
  std::vector<std::string> files(std::string_view query, std::int64_t limit) const;

  // Where read_file finds a path: a given copy or a project file.
  struct ReadTarget {
    ResolvedPath resolved;
    std::string shown;  // the path the result names
    bool isGiven = false;
  };
  ReadTarget resolveForReading(std::string_view path) const;
  // The read_file tool: numbered lines, a window at a time. Text files are
  // streamed, so memory stays bounded whatever the file's size; FIFOs,
  // sockets and devices are never read.
  std::string readFile(std::string_view path, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                       const Progress& progress = {}) const;
  // A document's header line and text; refusals are ToolCallErrors.
  std::pair<std::string, std::string> readDocument(const ReadTarget& target, std::int64_t size,
                                                   const Progress& progress) const;
  // The search tool: a regular expression over every text file and document.
  // A file reached through a link is judged by where the link leads.
  std::string search(std::string_view pattern, std::optional<std::string_view> glob,
                     const SearchBudget& budget = {}) const;

  // Whether reading the item is blocked: a folder on the way without search
  // permission, or the item itself. Never throws; any other failure is no
  // denial, so the tool meets the real error itself.
  std::optional<PermissionDenial> readDenial(const ResolvedPath& resolved) const;

  // Opens the item for reading (a folder as a directory stream, a file
  // read-only without blocking) and closes it: EPERM, EACCES or EROFS, or
  // nothing.
  static std::optional<int> openErrno(const std::string& path, bool isFolder);
  // The errno (1, 13 or 30) that an error stands for, looking first at a
  // nested error; nothing for any other error.
  static std::optional<int> permissionErrno(const std::exception& error);
  // The refusal for a tool call naming `path`; `verb` is "listed", "read",
  // "changed", "created", "deleted" or "moved".
  static std::string permissionRefusal(std::string_view path, std::string_view verb, const PermissionDenial& denial);
  // The note a lookup appends for items it could not open; empty for none.
  static std::string deniedNote(const std::vector<std::string>& folders, const std::vector<std::string>& files,
                                std::string_view verb);

  // Planned changes: nothing on disk is touched while planning; apply writes
  // a plan only when the file is still as the plan saw it. Every write and
  // deletion works below the root's descriptor without following links, so a
  // folder swapped for a link after planning cannot bend it out of the project.
  PlannedWrite planWrite(std::string_view path, std::string_view content) const;
  PlannedWrite planEdit(std::string_view path, std::string_view old, std::string_view replacement,
                        bool replaceAll) const;
  PlannedWrite planMultiEdit(std::string_view path, const std::vector<FileEdit>& edits) const;
  PlannedWrite planDelete(std::string_view path) const;
  // The test that the file is still as planned (a refusal is thrown).
  void checkUnchanged(const PlannedWrite& plan) const;
  void apply(const PlannedWrite& plan) const;
  // Several plans (a patch): every content test runs before the first write,
  // so a file changed since planning stops the patch before anything is
  // written; only an I/O failure can leave it half applied.
  void applyAll(const std::vector<PlannedWrite>& plans) const;

  struct ChangeSource {
    std::optional<std::string> text;  // absent when there is no file
    TextFileEncoding encoding = TextFileEncoding::utf8;
  };
  ChangeSource readForChange(const ResolvedPath& resolved) const;
  std::optional<PermissionDenial> writeDenial(const ResolvedPath& resolved, bool exists, bool folderOnly) const;
  static void checkEncodable(std::string_view text, TextFileEncoding encoding, std::string_view path);
  static std::string encodingNote(TextFileEncoding encoding);
  // The atomic write that keeps the permission bits of the file it replaces
  // (or sets `mode`), below the root; missing folders are created.
  void writeKeepingPermissions(std::string_view bytes, const std::string& relative,
                               std::optional<unsigned> mode = {}) const;

  // Edit matching.
  static EditOutcome applyEdit(const FileEdit& edit, std::string_view text, std::string_view path);
  static std::optional<std::pair<std::string, std::string>> escapedMatch(std::string_view old,
                                                                         std::string_view replacement,
                                                                         std::string_view text);
  static bool duplicatesBoundaryLine(std::string_view old, std::string_view replacement, std::string_view text);
  static std::string closestLinesHint(std::string_view old, std::string_view text);
  static double lineSimilarity(std::string_view a, std::string_view b);

  // The apply_patch tool's planning.
  std::vector<PlannedWrite> planPatch(std::string_view patch) const;
  std::vector<PlannedWrite> planFolderMove(const ResolvedPath& folder, const std::optional<std::string>& to,
                                           bool hasHunks) const;
  // Removes a folder that holds nothing but empty folders and ".DS_Store"
  // files; its emptied subfolders go even when it stays. Throws
  // std::system_error when it cannot be listed or removed.
  bool removeFolderIfEmpty(const std::string& relative) const;

 private:
  ProjectRoot root_;
};

}  // namespace AgentKit
