#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <OrvaneCore/UserFacingError.hpp>

#include <ChatKit/attachments/AttachmentStore.hpp>
#include <ChatKit/attachments/ImagePreprocessor.hpp>

#include <poppler-document.h>
#include <poppler-page.h>

#include "../ChatFixtures.hpp"
#include "../ImageFixtures.hpp"
#include "../documents/ZipWriter.hpp"
#include "support/PdfWriter.hpp"
#include "support/PictureFiles.hpp"
#include "support/TextPictureFile.hpp"

namespace fs = std::filesystem;
using ChatKit::AttachmentStore;
using ChatKit::StoredAttachment;
using ChatKit::UUID;
using OrvaneCore::UserFacingError;

namespace ChatKitTests {
namespace {

// Runs `f` and gives the case of the UserFacingError it throws.
template <class F>
UserFacingError::Case failureOf(F f) {
  try {
    f();
  } catch (const UserFacingError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no UserFacingError thrown";
  return UserFacingError::Case::unknown;
}

std::size_t fileCount(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++n;
  return n;
}

class AttachmentStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path sources = dir.path / "sources";
  AttachmentStore store{dir.path / "Orvane" / "attachments", dir.path / "private"};
  UUID thread = UUID::random();

  fs::path source(const std::string& name, const std::string& bytes) {
    fs::path p = sources / name;
    writeFile(p, bytes);
    return p;
  }
  fs::path sparse(const std::string& name, std::uintmax_t size) {
    fs::path p = source(name, "");
    fs::resize_file(p, size);
    return p;
  }
};

TEST_F(AttachmentStoreTest, KindComesFromTheExtensionAlone) {
  EXPECT_EQ(AttachmentStore::attachmentKind("a/photo.PNG"), StoredAttachment::Kind::image);
  EXPECT_EQ(AttachmentStore::attachmentKind("photo.jpeg"), StoredAttachment::Kind::image);
  EXPECT_EQ(AttachmentStore::attachmentKind("Report.PDF"), StoredAttachment::Kind::document);
  EXPECT_EQ(AttachmentStore::attachmentKind("Makefile"), StoredAttachment::Kind::document);
  EXPECT_EQ(AttachmentStore::attachmentKind("data.unknownext"), StoredAttachment::Kind::document);
  // A text file named like a picture is still a picture by name.
  EXPECT_EQ(AttachmentStore::attachmentKind(source("fake.gif", "hello")), StoredAttachment::Kind::image);
}

TEST_F(AttachmentStoreTest, DocumentIsCopiedWithItsTextUnderTheThreadFolder) {
  auto imported = store.importAttachment(source("Notes.MD", "# Title\nbody\n"), thread, false, false);
  const StoredAttachment& a = imported.attachment;
  std::string id = a.id.lowercaseString();
  std::string folder = thread.uuidString();
  EXPECT_EQ(a.threadID, thread);
  EXPECT_EQ(a.kind, StoredAttachment::Kind::document);
  EXPECT_EQ(a.filename, "Notes.MD");
  EXPECT_EQ(a.mime, "text/markdown");
  EXPECT_EQ(a.bytes, 13);
  EXPECT_EQ(a.path, folder + "/" + id + ".md");
  EXPECT_EQ(a.extractedTextPath, folder + "/" + id + ".txt");
  EXPECT_EQ(imported.recognition, (AttachmentStore::Recognition{0, 0}));
  EXPECT_EQ(readFile(store.savedRoot() / a.path), "# Title\nbody\n");
  EXPECT_EQ(store.extractedText(a, false), "# Title\nbody\n");
  EXPECT_EQ(store.fileURL(a, false), store.savedRoot() / a.path);
  EXPECT_FALSE(fs::exists(store.privateRoot()));
}

TEST_F(AttachmentStoreTest, FileWithoutExtensionIsStoredUnderTheBareIdentifier) {
  auto a = store.importAttachment(source("Makefile", "all:"), thread, true, false).attachment;
  EXPECT_EQ(a.path, thread.uuidString() + "/" + a.id.lowercaseString());
  EXPECT_EQ(a.mime, "application/octet-stream");
  EXPECT_TRUE(fs::exists(store.privateRoot() / a.path));
}

TEST_F(AttachmentStoreTest, SizeLimitsAreTestedBeforeReadingAndAcceptTheExactLimit) {
  EXPECT_EQ(failureOf([&] {
              store.importAttachment(sparse("big.txt", AttachmentStore::maxDocumentBytes + 1), thread, false, false);
            }),
            UserFacingError::Case::attachmentTooLong);
  EXPECT_EQ(failureOf([&] {
              store.importAttachment(sparse("big.png", AttachmentStore::maxImageBytes + 1), thread, false, false);
            }),
            UserFacingError::Case::imageUnreadable);
  EXPECT_EQ(fileCount(store.savedRoot()), 0u);

  // A picture padded to exactly the limit is read like any other.
  fs::path png = sources / "exact.png";
  writePNG(png, 8, 4);
  fs::resize_file(png, AttachmentStore::maxImageBytes);
  EXPECT_EQ(store.importAttachment(png, thread, false, false).attachment.kind, StoredAttachment::Kind::image);

  auto doc = store.importAttachment(sparse("exact.log", AttachmentStore::maxDocumentBytes), thread, false, false);
  EXPECT_EQ(doc.attachment.bytes, AttachmentStore::maxDocumentBytes);
}

TEST_F(AttachmentStoreTest, PictureIsStoredAsAReducedJpegWithoutItsSource) {
  fs::path png = sources / "Wide.png";
  writePNG(png, 3136, 100);
  auto imported = store.importAttachment(png, thread, false, false);
  const StoredAttachment& a = imported.attachment;
  EXPECT_EQ(a.kind, StoredAttachment::Kind::image);
  EXPECT_EQ(a.mime, "image/jpeg");
  EXPECT_EQ(a.filename, "Wide.png");
  EXPECT_EQ(a.path, thread.uuidString() + "/" + a.id.lowercaseString() + ".jpg");
  EXPECT_EQ(a.extractedTextPath, std::nullopt);
  EXPECT_EQ(imported.recognition, (AttachmentStore::Recognition{0, 0}));
  std::string jpeg = readFile(store.savedRoot() / a.path);
  EXPECT_EQ(a.bytes, static_cast<std::int64_t>(jpeg.size()));
  auto facts = readJpegFacts(jpeg);
  EXPECT_EQ(facts.width, 1568);
  EXPECT_EQ(facts.height, 50);
  EXPECT_EQ(fileCount(store.savedRoot()), 1u);
  EXPECT_EQ(failureOf([&] { store.extractedText(a, false); }), UserFacingError::Case::documentHasNoText);
}

using TestSupport::writeTextPicture;

TEST_F(AttachmentStoreTest, RecognisedPictureTravelsAsItsText) {
  fs::path png = sources / "scan.png";
  writeTextPicture(png, "Meeting at noon");
  auto imported = store.importAttachment(png, thread, false, true);
  const StoredAttachment& a = imported.attachment;
  std::string base = thread.uuidString() + "/" + a.id.lowercaseString();
  EXPECT_EQ(a.kind, StoredAttachment::Kind::document);
  EXPECT_EQ(a.mime, "image/jpeg");
  EXPECT_EQ(a.path, base + ".jpg");
  EXPECT_EQ(a.extractedTextPath, base + ".txt");
  EXPECT_EQ(imported.recognition, (AttachmentStore::Recognition{1, 0}));
  EXPECT_EQ(store.extractedText(a, false), "Meeting at noon");

  // A picture without any text cannot travel as text.
  writePNG(sources / "blank.png", 20, 10);
  EXPECT_EQ(failureOf([&] { store.importAttachment(sources / "blank.png", thread, false, true); }),
            UserFacingError::Case::documentHasNoText);
}

TEST_F(AttachmentStoreTest, OfficeFilesAndPDFsGiveTheirText) {
  TestSupport::PdfPage page;
  page.text(72, 700, 12, "Quarterly figures are attached");
  writeFile(sources / "report.pdf", TestSupport::pdfFile({page}));
  auto pdf = store.importAttachment(sources / "report.pdf", thread, false, false);
  EXPECT_EQ(pdf.attachment.mime, "application/pdf");
  EXPECT_EQ(store.extractedText(pdf.attachment, false), "Quarterly figures are attached");
  EXPECT_EQ(pdf.recognition, (AttachmentStore::Recognition{0, 0}));

  writeFile(sources / "memo.docx",
            package({{"word/document.xml",
                      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                      "<w:p><w:r><w:t>Memo body</w:t></w:r></w:p></w:body></w:document>"}}));
  auto docx = store.importAttachment(sources / "memo.docx", thread, false, false);
  EXPECT_EQ(docx.attachment.kind, StoredAttachment::Kind::document);
  EXPECT_EQ(store.extractedText(docx.attachment, false), "Memo body");
}

TEST_F(AttachmentStoreTest, UnreadablePictureFails) {
  EXPECT_EQ(failureOf([&] { store.importAttachment(source("broken.png", "not a picture"), thread, false, false); }),
            UserFacingError::Case::imageUnreadable);
  EXPECT_EQ(failureOf([&] { store.importAttachment(sources / "missing.jpg", thread, false, false); }),
            UserFacingError::Case::imageUnreadable);
}

TEST_F(AttachmentStoreTest, FolderBecomesOneTextInFinderOrder) {
  fs::path folder = sources / "project";
  writeFile(folder / "a" / "10.txt", "ten");
  writeFile(folder / "a" / "2.txt", "  two\n");
  writeFile(folder / "B.md", "bee");
  writeFile(folder / "line\nbreak.txt", "broken name");
  writeFile(folder / "empty.txt", " \n ");
  writeFile(folder / "nul.txt", std::string("a\0b", 3));
  writeFile(folder / ".hidden.txt", "hidden");
  writeFile(folder / ".config" / "x.txt", "hidden folder");
  writeFile(folder / "node_modules" / "dep.js", "dependency");
  writeFile(folder / "build" / "out.txt", "built");
  writePNG(folder / "picture.png", 2, 2);

  auto text = AttachmentStore::folderText(folder);
  EXPECT_EQ(text.fileCount, 4u);
  EXPECT_EQ(text.text,
            "=== File: a/2.txt ===\ntwo\n\n"
            "=== File: a/10.txt ===\nten\n\n"
            "=== File: B.md ===\nbee\n\n"
            "=== File: line break.txt ===\nbroken name");

  auto imported = store.importAttachment(folder, thread, false, false);
  const StoredAttachment& a = imported.attachment;
  EXPECT_EQ(a.filename, "project");
  EXPECT_EQ(a.mime, "inode/directory");
  EXPECT_TRUE(a.isFolder());
  EXPECT_EQ(a.path, a.extractedTextPath);
  EXPECT_EQ(a.bytes, static_cast<std::int64_t>(text.text.size()));
  EXPECT_EQ(store.extractedText(a, false), text.text);
}

TEST_F(AttachmentStoreTest, FolderWithoutReadableTextFails) {
  fs::path pictures = sources / "pictures";
  writePNG(pictures / "one.png", 2, 2);
  fs::path empty = sources / "empty";
  writeFile(empty / "blank.txt", "");
  fs::path deps = sources / "deps";
  writeFile(deps / "node_modules" / "x.txt", "text");
  for (const fs::path& folder : {pictures, empty, deps, sources / "missing"})
    EXPECT_EQ(failureOf([&] { AttachmentStore::folderText(folder); }), UserFacingError::Case::documentHasNoText)
        << folder;
}

TEST_F(AttachmentStoreTest, FolderTextStopsAtTheFileBudget) {
  fs::path folder = sources / "many";
  for (std::size_t i = 0; i <= AttachmentStore::maxFolderFiles; ++i)
    writeFile(folder / (std::to_string(i) + ".txt"), "x");
  auto text = AttachmentStore::folderText(folder);
  EXPECT_EQ(text.fileCount, AttachmentStore::maxFolderFiles);
  EXPECT_THAT(text.text, testing::Not(testing::HasSubstr("=== File: 2000.txt ===")));
  EXPECT_THAT(text.text, testing::HasSubstr("=== File: 1999.txt ==="));
}

TEST_F(AttachmentStoreTest, RecordedPathsNeverLeadOutOfTheRoot) {
  fs::path outside = dir.path / "Orvane" / "keep.txt";
  writeFile(outside, "keep");
  for (std::string path : {std::string("../keep.txt"), thread.uuidString() + "/../../keep.txt",
                           (dir.path / "Orvane" / "keep.txt").string(), std::string("")}) {
    StoredAttachment a{UUID::random(), thread, StoredAttachment::Kind::document, "keep.txt", "text/plain", 4,
                       path,           path};
    EXPECT_EQ(store.fileURL(a, false), std::nullopt) << path;
    EXPECT_THROW(store.extractedText(a, false), std::system_error) << path;
    store.deleteFiles(a, false);
    EXPECT_TRUE(fs::exists(outside)) << path;
  }
}

TEST_F(AttachmentStoreTest, RootIsForThisUserOnly) {
  store.importAttachment(source("a.txt", "A"), thread, true, false);
  EXPECT_EQ(fs::status(store.privateRoot()).permissions() & fs::perms::mask, fs::perms::owner_all);

  // A root with the fixed name that someone else made first is not written into.
  AttachmentStore taken(dir.path / "saved2", dir.path / "taken");
  fs::create_directories(taken.privateRoot());
  if (::chown(taken.privateRoot().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs the right to give a folder away";
  EXPECT_THROW(taken.importAttachment(source("b.txt", "B"), thread, true, false), std::system_error);
  EXPECT_TRUE(fs::is_empty(taken.privateRoot()));
  fs::remove(taken.privateRoot());
  fs::create_directory_symlink(store.privateRoot(), taken.privateRoot());
  ASSERT_EQ(::lchown(taken.privateRoot().c_str(), 65534, 65534), 0);
  EXPECT_THROW(taken.importAttachment(source("b.txt", "B"), thread, true, false), std::system_error);
}

TEST_F(AttachmentStoreTest, DeletionRemovesTextAndVectorsAndNeverFails) {
  auto a = store.importAttachment(source("doc.txt", "words"), thread, false, false).attachment;
  fs::path vectors = store.savedRoot() / thread.uuidString() / (a.id.lowercaseString() + ".vec");
  writeFile(vectors, "vec");
  store.deleteFiles(a, false);
  EXPECT_EQ(fileCount(store.savedRoot()), 0u);
  store.deleteFiles(a, false);
  store.deleteThreadFiles(thread, false);
  EXPECT_FALSE(fs::exists(store.savedRoot() / thread.uuidString()));
  store.deleteThreadFiles(thread, false);
  store.deleteAllSaved();
  store.deleteAllPrivate();
  EXPECT_FALSE(fs::exists(store.savedRoot()));
}

TEST_F(AttachmentStoreTest, TheApplicationsPrivateRootIsTheUsersOwnFolderUnderTheCache) {
  const auto folders = sys::Folders::under(dir.path / "home");
  const auto user = AttachmentStore::forUser(folders);
  EXPECT_EQ(user.savedRoot(), folders.data / "attachments");
  EXPECT_EQ(user.privateRoot(), folders.cache / "Orvane-private-attachments");
  EXPECT_FALSE(user.privateRoot().string().starts_with(fs::temp_directory_path().string() + "/Orvane"));
  auto imported = user.importAttachment(source("a.txt", "hello"), thread, true, false);
  struct stat st {};
  ASSERT_EQ(::stat(user.privateRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(user.privateRoot() / imported.attachment.path), "hello");
}

TEST(AttachmentStoreTemporary, RootsLieInOneNewFolderThatIsNotCreated) {
  auto a = AttachmentStore::temporary(), b = AttachmentStore::temporary();
  EXPECT_EQ(a.savedRoot().filename(), "saved");
  EXPECT_EQ(a.privateRoot().filename(), "private");
  EXPECT_EQ(a.savedRoot().parent_path(), a.privateRoot().parent_path());
  EXPECT_THAT(a.savedRoot().parent_path().filename().string(), testing::StartsWith("orvane-attachments-"));
  EXPECT_NE(a.savedRoot(), b.savedRoot());
  EXPECT_FALSE(fs::exists(a.savedRoot().parent_path()));
}

TEST(AttachmentStoreRelativePath, InsideOrJustTheName) {
  EXPECT_EQ(AttachmentStore::relativePath("/p/src/a.txt", "/p"), "src/a.txt");
  EXPECT_EQ(AttachmentStore::relativePath("/q/a.txt", "/p"), "a.txt");
  EXPECT_EQ(AttachmentStore::relativePath("/pp/a.txt", "/p"), "a.txt");
}

TEST(ImagePreprocessor, AppliesTheExifOrientationAndDropsTheSegment) {
  auto source = ChatKit::ImageSource::fromData(jpegBytes(40, 20, 6));
  EXPECT_TRUE(readJpegFacts(source.data()).hasAPP1);
  auto prepared = ChatKit::ImagePreprocessor::prepare(source);
  EXPECT_EQ(prepared.width, 20);
  EXPECT_EQ(prepared.height, 40);
  auto facts = readJpegFacts(prepared.jpeg);
  EXPECT_EQ(facts.width, 20);
  EXPECT_EQ(facts.height, 40);
  EXPECT_FALSE(facts.hasAPP1);
}

TEST(ImagePreprocessor, ScalesDownToTheLongerSideLimitButNeverUp) {
  auto big = ChatKit::ImagePreprocessor::prepare(ChatKit::ImageSource::fromData(jpegBytes(1000, 4000)));
  EXPECT_EQ(big.width, 392);
  EXPECT_EQ(big.height, 1568);
  auto small = ChatKit::ImagePreprocessor::prepare(ChatKit::ImageSource::fromData(jpegBytes(30, 17)));
  EXPECT_EQ(small.width, 30);
  EXPECT_EQ(small.height, 17);
}

TEST(ImagePreprocessor, RefusesWhatIsNoPicture) {
  EXPECT_THROW(ChatKit::ImagePreprocessor::prepare(ChatKit::ImageSource::fromData("GIF89a")), UserFacingError);
  std::string truncated = jpegBytes(64, 64).substr(0, 100);
  EXPECT_THROW(ChatKit::ImagePreprocessor::prepare(ChatKit::ImageSource::fromData(truncated)), UserFacingError);
}

}  // namespace
}  // namespace ChatKitTests
