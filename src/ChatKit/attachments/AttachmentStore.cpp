/*
 * Turns a chosen file or folder into files under a thread's folder and a record of where they lie.
 * An import takes one of three ways (folder, document, picture); each gets its text or JPEG first
 * and touches the store only afterwards, so a failed extraction leaves nothing behind. Records
 * hold paths relative to a root but not which root, so later reads and removals must be given the
 * same private flag as the import. Each recorded path passes through one check before it is used.
 */
#include <ChatKit/attachments/AttachmentStore.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <utf8proc.h>

#include <OrvaneCore/text/FinderOrder.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <sys/FileUtil.hpp>

#include <ChatKit/attachments/FileType.hpp>
#include <ChatKit/attachments/ImagePreprocessor.hpp>

namespace fs = std::filesystem;

namespace ChatKit {

namespace {

using OrvaneCore::UserFacingError;

[[noreturn]] void attachmentHasNoText() { throw UserFacingError(UserFacingError::Case::documentHasNoText); }

// The size that the file system reports, 0 when it reports none.
std::int64_t reportedSize(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// `relative` appended to `root`, unless it is absolute, empty, or has a "."
// or ".." component, any of which could name something outside the root.
std::optional<fs::path> inside(const fs::path& root, std::string_view relative) {
  fs::path rel(relative);
  // An empty path has no components for the loop below to refuse, and would otherwise name the
  // root folder itself.
  if (relative.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  // A trailing slash shows up as an empty last component, so "a/" is refused while "a/b.txt"
  // passes.
  for (const auto& part : rel)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  return root / rel;
}

// The root and the thread's folder in it, ready for files. A root that another
// user made (or a link of theirs) is refused rather than written into, and the
// root is made readable by this user only.
fs::path threadFolderReady(const fs::path& root, const std::string& threadFolderName) {
  fs::create_directories(root);
  // One describes the name itself, the other what it leads to. Both owners are compared, so a link
  // passes only when this user owns the link and the folder behind it.
  struct stat link {};
  struct stat target {};
  if (::lstat(root.c_str(), &link) != 0 || ::stat(root.c_str(), &target) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot inspect " + root.string());
  if (!S_ISDIR(target.st_mode) || link.st_uid != ::geteuid() || target.st_uid != ::geteuid())
    throw std::system_error(EACCES, std::generic_category(), root.string() + " belongs to another user");
  // Any group or other bit triggers the change: 0755 & 0077 is 0055, so the mode becomes 0700; a
  // root already at 0700 is left alone. The thread's folder is made only after this.
  if ((target.st_mode & 0077) != 0 && ::chmod(root.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot restrict " + root.string());
  fs::path folder = root / threadFolderName;
  fs::create_directories(folder);
  return folder;
}

// A file that is already gone counts as removed, so callers need not test for it first.
void removeQuietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void removeTreeQuietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Malformed UTF-8 counts as no white space, so trimming stops at it. The length is meaningful only
// when the result is true.
bool isWhiteSpaceAt(std::string_view text, std::size_t at, std::size_t& length) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (n <= 0) return false;
  length = static_cast<std::size_t>(n);
  return OrvaneCore::TextUnits::isWhiteSpace(static_cast<char32_t>(cp));
}

// White space and line breaks trimmed from both ends.
std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0, length = 0;
  while (begin < text.size() && isWhiteSpaceAt(text, begin, length)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The character must end exactly where the kept text ends. With a space followed by a stray
    // 0x80, the step back reaches the space, but its length of 1 stops short of the end, so both
    // bytes stay.
    if (!isWhiteSpaceAt(text.substr(0, end), start, length) || start + length != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string readTextFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  return text;
}

}  // namespace

AttachmentStore::AttachmentStore(fs::path savedRoot, fs::path privateRoot)
    : savedRoot_(std::move(savedRoot)), privateRoot_(std::move(privateRoot)) {}

AttachmentStore AttachmentStore::forUser(const sys::Folders& folders) {
  return AttachmentStore(folders.data / "attachments", folders.cache / "Orvane-private-attachments");
}

AttachmentStore AttachmentStore::temporary() {
  fs::path base = fs::temp_directory_path() / ("orvane-attachments-" + UUID::random().uuidString());
  return AttachmentStore(base / "saved", base / "private");
}

// An unknown or missing extension gives a document, which leaves it to the extractor to accept or
// refuse the file.
StoredAttachment::Kind AttachmentStore::attachmentKind(const fs::path& file) {
  auto type = FileType::forExtension(lowercaseExtension(file));
  return type && type->isImage() ? StoredAttachment::Kind::image : StoredAttachment::Kind::document;
}

bool AttachmentStore::isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Compares text only and never touches the disk. The added slash keeps "/a/bc/x.txt" from counting
// as inside "/a/b", while "/a/b/c/x.txt" gives "c/x.txt". Only the file is normalised here, so the
// folder path must come normalised and without a trailing slash.
std::string AttachmentStore::relativePath(const fs::path& file, std::string_view folderPath) {
  std::string path = file.lexically_normal().string();
  std::string prefix = std::string(folderPath) + "/";
  if (path.starts_with(prefix)) return path.substr(prefix.size());
  return file.filename().string();
}

// Works in two passes: the walk collects candidates by name, type and size, then the sorted list
// is read until a budget is used up. Sorting in between makes the choice of files independent of
// the order in which the disk lists them.
AttachmentStore::FolderText AttachmentStore::folderText(const fs::path& folder, const conc::CancellationToken& cancel) {
  fs::path base = folder.lexically_normal();
  std::string basePath = base.string();
  while (basePath.size() > 1 && basePath.back() == '/') basePath.pop_back();

  std::error_code ec;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  if (ec) attachmentHasNoText();
  struct Candidate {
    fs::path file;
    std::string relative;
  };
  std::vector<Candidate> candidates;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // A failure during the walk ends it, but the candidates found so far are still used.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code statError;
    // The entry itself, not what a link points to: a link is neither a
    // regular file nor a folder to descend into.
    auto status = entry.symlink_status(statError);
    if (statError) continue;
    if (name.starts_with(".")) {
      // Stops the next increment from entering the folder, so nothing below a hidden folder is
      // looked at; a plain "continue" would skip only the folder's own entry.
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_directory(status)) {
      // Names are compared exactly, case included: "build" is skipped but "Build" is entered.
      if (std::find(skippedFolderNames.begin(), skippedFolderNames.end(), name) != skippedFolderNames.end())
        it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    std::error_code sizeError;
    auto size = entry.file_size(sizeError);
    // A file whose size cannot be read stays in the list; if reading it fails too, it drops out in
    // the second pass.
    if (!sizeError && size > static_cast<std::uintmax_t>(maxDocumentBytes)) continue;
    if (attachmentKind(entry.path()) != StoredAttachment::Kind::document) continue;
    candidates.push_back({entry.path(), relativePath(entry.path(), basePath)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return OrvaneCore::finderLess(a.relative, b.relative);
  });

  FolderText result;
  std::size_t characters = 0;
  for (const auto& c : candidates) {
    // Both budgets are tested before a file is read, so the file that crosses the character budget
    // is kept whole. Files that give no text do not count towards the 2000.
    if (result.fileCount >= maxFolderFiles || characters >= maxFolderCharacters) break;
    cancel.throwIfCancelled();
    std::string text;
    try {
      text = DocumentExtractor::extract(c.file, false).text;
    } catch (const conc::CancellationError&) {
      // Must come before the catch-all below, which would take a cancellation for an unreadable
      // file and carry on.
      throw;
    } catch (...) {
      continue;  // a file that cannot be read is left out
    }
    std::string_view body = trimmed(text);
    // A NUL byte is taken as a sign of binary data, and the whole file is left out.
    if (body.empty() || body.find('\0') != std::string_view::npos) continue;
    std::string header = c.relative;
    // A file name may hold a line break, which would split the header line and could pass for a
    // further one.
    std::replace(header.begin(), header.end(), '\n', ' ');
    if (!result.text.empty()) result.text += "\n\n";
    result.text += "=== File: " + header + " ===\n";
    result.text += body;
    // Counts characters rather than bytes, and only those of the bodies: headers and blank lines
    // between files are not included.
    characters += OrvaneCore::TextUnits::characterCount(body);
    ++result.fileCount;
  }
  if (result.fileCount == 0) attachmentHasNoText();
  return result;
}

AttachmentStore::Imported AttachmentStore::importAttachment(const fs::path& source, const UUID& threadID,
                                                            bool isPrivate, bool recognizeText,
                                                            const std::vector<std::string>& languages,
                                                            const ExtractionProgress& progress,
                                                            const conc::CancellationToken& cancel) const {
  // The new identifier names every file of this import, so attaching the same source twice gives
  // two independent sets of files.
  UUID id = UUID::random();
  std::string base = id.lowercaseString();
  std::string threadFolderName = threadID.uuidString();
  const fs::path& chosenRoot = root(isPrivate);
  fs::path threadFolder = chosenRoot / threadFolderName;
  std::string prefix = threadFolderName + "/";
  std::string filename = source.filename().string();
  if (filename.empty()) filename = source.parent_path().filename().string();  // "…/folder/"
  // An unreadable size counts as 0 and passes the limits below; the extractor or the picture
  // reader then has to deal with the file.
  std::int64_t size = reportedSize(source);

  // The kind starts as document, which is right for folders too; only a picture kept as a picture
  // changes it.
  Imported result{StoredAttachment{id, threadID, StoredAttachment::Kind::document, filename, "", 0, "", std::nullopt},
                  Recognition{}};
  StoredAttachment& a = result.attachment;

  // Comes before the test by kind, which sees only the name: a folder called "holiday.png" would
  // otherwise be taken for a picture.
  if (isFolder(source)) {
    FolderText folder = folderText(source, cancel);
    threadFolderReady(chosenRoot, threadFolderName);
    sys::writeFileAtomically(threadFolder / (base + ".txt"), folder.text);
    a.mime = std::string(folderMIME);
    a.bytes = static_cast<std::int64_t>(folder.text.size());
    a.path = prefix + base + ".txt";
    // A folder has no copy of its own, so both paths name the same text file. Removing the
    // attachment tries that file twice, and the second try finds nothing.
    a.extractedTextPath = a.path;
    return result;
  }

  if (attachmentKind(source) == StoredAttachment::Kind::document) {
    // The limit itself is allowed: 104,857,600 bytes pass, one more is refused.
    if (size > maxDocumentBytes) throw UserFacingError(UserFacingError::Case::attachmentTooLong);
    // Scanned pages are always read for documents, whatever the caller asked.
    ExtractedDocument doc = DocumentExtractor::extract(source, true, {languages, progress}, cancel);
    std::string extension = lowercaseExtension(source);
    std::string storedName = extension.empty() ? base : base + "." + extension;
    threadFolderReady(chosenRoot, threadFolderName);
    removeQuietly(threadFolder / storedName);
    fs::copy_file(source, threadFolder / storedName, fs::copy_options::overwrite_existing);
    // Written after the copy on purpose to be kept in mind: for a ".txt" source both names are
    // equal, and the extracted text is what the file ends up holding.
    sys::writeFileAtomically(threadFolder / (base + ".txt"), doc.text);
    a.mime = std::string(doc.contentType.preferredMIME.value_or("application/octet-stream"));
    // The size of the source, whereas a folder records the size of its text and a picture that of
    // its JPEG.
    a.bytes = size;
    a.path = prefix + storedName;
    a.extractedTextPath = prefix + base + ".txt";
    result.recognition = {doc.recognizedPages, doc.skippedPages};
    return result;
  }

  // Checked before opening, because the picture reader holds the whole file in memory.
  if (size > maxImageBytes) throw UserFacingError(UserFacingError::Case::imageUnreadable);
  ImageSource image = ImageSource::open(source);
  PreparedImage prepared = ImagePreprocessor::prepare(image);
  a.mime = "image/jpeg";
  a.bytes = static_cast<std::int64_t>(prepared.jpeg.size());
  a.path = prefix + base + ".jpg";
  if (recognizeText) {
    // Recognition reads the source at its full size, not the scaled-down JPEG, and runs before
    // anything is written.
    ExtractedDocument doc = DocumentExtractor::extract(source, true, {languages, progress}, cancel);
    threadFolderReady(chosenRoot, threadFolderName);
    sys::writeFileAtomically(threadFolder / (base + ".jpg"), prepared.jpeg);
    sys::writeFileAtomically(threadFolder / (base + ".txt"), doc.text);
    a.kind = StoredAttachment::Kind::document;  // a recognised picture travels as text
    a.extractedTextPath = prefix + base + ".txt";
    // The picture counts as one recognised page.
    result.recognition = {1, 0};
  } else {
    threadFolderReady(chosenRoot, threadFolderName);
    sys::writeFileAtomically(threadFolder / (base + ".jpg"), prepared.jpeg);
    // No text path is set here, so asking for the text throws and there is no vector file.
    a.kind = StoredAttachment::Kind::image;
  }
  return result;
}

// The flag must match the one given at import, since the recorded path does not tell the roots
// apart.
std::string AttachmentStore::extractedText(const StoredAttachment& attachment, bool isPrivate) const {
  if (!attachment.extractedTextPath) attachmentHasNoText();
  auto file = inside(root(isPrivate), *attachment.extractedTextPath);
  if (!file) throw std::system_error(EACCES, std::generic_category(), "attachment text path leaves its folder");
  std::string text = readTextFile(*file);
  return text;
}

std::optional<fs::path> AttachmentStore::fileURL(const StoredAttachment& attachment, bool isPrivate) const {
  return inside(root(isPrivate), attachment.path);
}

std::optional<fs::path> AttachmentStore::vectorFileURL(const StoredAttachment& attachment, bool isPrivate) const {
  if (!attachment.extractedTextPath) return std::nullopt;
  auto file = inside(root(isPrivate), *attachment.extractedTextPath);
  // "<thread>/<id>.txt" becomes "<thread>/<id>.vec"; the file need not exist.
  if (file) file->replace_extension(".vec");
  return file;
}

// Each path is checked and removed on its own, so a refused path or a missing file does not keep
// the others from being removed.
void AttachmentStore::deleteFiles(const StoredAttachment& attachment, bool isPrivate) const noexcept {
  try {
    if (auto file = inside(root(isPrivate), attachment.path)) removeQuietly(*file);
    if (attachment.extractedTextPath) {
      if (auto text = inside(root(isPrivate), *attachment.extractedTextPath)) removeQuietly(*text);
      if (auto vectors = vectorFileURL(attachment, isPrivate)) removeQuietly(*vectors);
    }
  } catch (...) {
    // Building a path can only fail for want of memory; a removal never fails the caller.
  }
}

// Takes the whole folder, and with it any files that a failed import left without a record.
void AttachmentStore::deleteThreadFiles(const UUID& threadID, bool isPrivate) const noexcept {
  try {
    removeTreeQuietly(root(isPrivate) / threadID.uuidString());
  } catch (...) {}
}

// The root goes as well; the next import that writes makes it again and restricts it.
void AttachmentStore::deleteAllSaved() const noexcept { removeTreeQuietly(savedRoot_); }
void AttachmentStore::deleteAllPrivate() const noexcept { removeTreeQuietly(privateRoot_); }

}  // namespace ChatKit
