// The files behind chat attachments: a copy of each attached document, a JPEG
// of each attached picture and the text read out of documents, pictures and
// folders, one folder per thread under a root for saved chats and a root for
// private chats. The chat store owns one and records what an import returns.
//
// Layout below a root: <THREAD-UUID>/<attachment-uuid>.<ext> (a document's
// copy), .jpg (a picture), .txt (extracted text, UTF-8) and .vec (written by
// the text retrieval beside the text, only deleted here). Recorded paths are
// relative to the root, and a recorded path that would lead out of its root
// is never followed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/CancellationToken.hpp>
#include <sys/Folders.hpp>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class AttachmentStore {
 public:
  // The text-recognition outcome of one import.
  struct Recognition {
    int recognizedPages = 0;
    int skippedPages = 0;
    bool operator==(const Recognition&) const = default;
  };

  struct Imported {
    StoredAttachment attachment;
    Recognition recognition;
  };

  struct FolderText {
    std::string text;
    std::size_t fileCount = 0;
  };

  static constexpr std::int64_t maxImageBytes = 52'428'800;      // 50 MiB
  static constexpr std::int64_t maxDocumentBytes = 104'857'600;  // 100 MiB, also per file of a folder
  static constexpr std::string_view folderMIME = StoredAttachment::folderMIME;
  static constexpr std::size_t maxFolderFiles = 2000;
  static constexpr std::size_t maxFolderCharacters = 40'000'000;
  static constexpr std::array<std::string_view, 11> skippedFolderNames{"node_modules", ".git",        ".build", "build",
                                                                       "dist",         "DerivedData", "Pods",   ".venv",
                                                                       "venv",         "__pycache__", "target"};

  AttachmentStore(std::filesystem::path savedRoot, std::filesystem::path privateRoot);
  // The application's roots: "attachments" in the data folder for saved
  // chats, and for private chats "Orvane-private-attachments" in the user's
  // own cache folder, never a fixed name in the shared temporary directory
  // (another user could take that name first). The private root is made
  // readable by this user only when files are first written to it.
  static AttachmentStore forUser(const sys::Folders& folders);
  // Roots "saved" and "private" in a new "orvane-attachments-<UUID>" folder of
  // the temporary directory; nothing is created until an import writes.
  static AttachmentStore temporary();

  const std::filesystem::path& savedRoot() const { return savedRoot_; }
  const std::filesystem::path& privateRoot() const { return privateRoot_; }
  const std::filesystem::path& root(bool isPrivate) const { return isPrivate ? privateRoot_ : savedRoot_; }

  // Imports a file or folder into the thread's folder. Throws
  // OrvaneCore::UserFacingError (attachmentTooLong, imageUnreadable,
  // documentHasNoText, or the extractor's), conc::CancellationError, and the
  // file system's errors. Files written before a failure stay behind.
  Imported importAttachment(const std::filesystem::path& source, const UUID& threadID, bool isPrivate,
                            bool recognizeText, const std::vector<std::string>& languages = {},
                            const ExtractionProgress& progress = {},
                            const conc::CancellationToken& cancel = conc::CancellationToken()) const;

  // The attachment's extracted text. Throws documentHasNoText when it has none,
  // std::system_error when the file cannot be read or its path leaves the root.
  std::string extractedText(const StoredAttachment& attachment, bool isPrivate) const;
  // The root with the attachment's path appended; nothing when that path would
  // lead out of the root (an absolute path or one with a ".." component).
  std::optional<std::filesystem::path> fileURL(const StoredAttachment& attachment, bool isPrivate) const;

  // The passage-vector file beside the attachment's extracted text: its
  // extension replaced by "vec" (added when it has none). Nothing without
  // extracted text, or when that path would lead out of the root.
  std::optional<std::filesystem::path> vectorFileURL(const StoredAttachment& attachment, bool isPrivate) const;

  // Removals that never fail and never stop part-way.
  void deleteFiles(const StoredAttachment& attachment, bool isPrivate) const noexcept;
  void deleteThreadFiles(const UUID& threadID, bool isPrivate) const noexcept;
  void deleteAllSaved() const noexcept;
  void deleteAllPrivate() const noexcept;

  // Image when the extension names a picture type, else document; only the
  // name is looked at.
  static StoredAttachment::Kind attachmentKind(const std::filesystem::path& file);
  // A directory (this system has no package directories).
  static bool isFolder(const std::filesystem::path& path);
  // The text of the folder's readable files, each under a "=== File: <path> ==="
  // header, in Finder order, within the file and character budgets. Throws
  // documentHasNoText when the folder cannot be listed or no file gives text.
  static FolderText folderText(const std::filesystem::path& folder,
                               const conc::CancellationToken& cancel = conc::CancellationToken());
  // The file's path relative to the folder path, or its last component when it
  // does not lie inside.
  static std::string relativePath(const std::filesystem::path& file, std::string_view folderPath);

 private:
  std::filesystem::path savedRoot_;
  std::filesystem::path privateRoot_;
};

}  // namespace ChatKit
