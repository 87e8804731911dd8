// Attachment records: the row of table `attachment`, the folder test, and the
// JSON form with its required keys and kinds.
#include <ChatKit/records/StoredAttachment.hpp>

#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;

namespace {

// The id is upper case here and in the JSON, while the file names built on it in `readPicture` are
// lower case.
const UUID attachmentA = uuid("A77AC4ED-0000-4000-8000-00000000000A");

// A picture whose text was read: kind document, MIME type of the picture.
StoredAttachment readPicture() {
  // The two paths differ only in their extension: the extracted text sits beside the picture, in
  // the folder named after the thread.
  return StoredAttachment{attachmentA,
                          threadA,
                          StoredAttachment::Kind::document,
                          "scan.jpg",
                          "image/jpeg",
                          52'000,
                          "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9/a77ac4ed-0000-4000-8000-00000000000a.jpg",
                          "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9/a77ac4ed-0000-4000-8000-00000000000a.txt"};
}

TEST(StoredAttachmentRecord, RoundTripsThroughItsTableAndJSON) {
  RecordDatabase db;
  // Both attachments name `threadA` as their thread, so it is added before they are inserted.
  db.addThread(threadA);
  StoredAttachment picture = readPicture();
  StoredAttachment image = picture;
  // Both records go into the same table, so the copy needs an id of its own.
  image.id = UUID::random();
  image.kind = StoredAttachment::Kind::image;
  // Leaves the optional path unset, so the round trip covers a row without extracted text as well
  // as one with it.
  image.extractedTextPath.reset();
  EXPECT_EQ(db.roundTrip(picture), picture);
  EXPECT_EQ(db.roundTrip(image), image);
  // The kind is stored as a word and comes from the record, not from the MIME type, which is
  // image/jpeg in this row. The query finds `picture`, since `image` was given a new id.
  EXPECT_EQ(db.row("SELECT kind FROM attachment WHERE id = ?", attachmentA).get<std::string>(0), "document");

  auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  JSONDecoder d = OrvaneCore::makeSnakeCaseJSONDecoder();
  EXPECT_EQ(d.decode<StoredAttachment>(encoder.encode(picture)), picture);
  EXPECT_EQ(d.decode<StoredAttachment>(encoder.encode(image)), image);
}

TEST(StoredAttachmentJSON, WritesExtractedTextPathOnlyWhenSet) {
  StoredAttachment a = readPicture();
  a.kind = StoredAttachment::Kind::image;
  a.extractedTextPath.reset();
  // An unset path leaves out the `extracted_text_path` key altogether instead of writing null. The
  // remaining keys are snake_case and sorted, and slashes are not escaped.
  EXPECT_EQ(
      OrvaneCore::makeSnakeCaseJSONEncoder().encode(a),
      R"({"bytes":52000,"filename":"scan.jpg","id":"A77AC4ED-0000-4000-8000-00000000000A","kind":"image",)"
      R"("mime":"image/jpeg","path":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9/a77ac4ed-0000-4000-8000-00000000000a.jpg",)"
      R"("thread_id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})");
}

TEST(StoredAttachmentJSON, DecodingNeedsSevenKeysAndAKnownKind) {
  // A default decoder is enough here: it finds the snake_case keys that the snake-case encoder
  // wrote.
  JSONDecoder d;
  JSON base = JSONDecoder::parse(OrvaneCore::makeSnakeCaseJSONEncoder().encode(readPicture()));
  // For the one optional key, null and a missing key both read as unset.
  JSON nullText = base;
  nullText["extracted_text_path"] = nullptr;
  EXPECT_FALSE(d.value<StoredAttachment>(nullText).extractedTextPath);
  JSON noText = base;
  noText.erase("extracted_text_path");
  EXPECT_FALSE(d.value<StoredAttachment>(noText).extractedTextPath);

  // Each key is removed from a fresh copy of a valid object, so the exception can only come from
  // that one key.
  for (const char* key : {"id", "thread_id", "kind", "filename", "mime", "bytes", "path"}) {
    JSON missing = base;
    missing.erase(key);
    EXPECT_THROW(d.value<StoredAttachment>(missing), OrvaneCore::DecodingError) << key;
  }
  struct Case {
    JSON kind;
    std::optional<StoredAttachment::Kind> read;
  };
  // An unset `read` marks a kind that must be refused. The words are matched exactly, so "Image"
  // fails like the unknown "video", and a number is not accepted either.
  const Case kinds[] = {{"image", StoredAttachment::Kind::image},
                        {"document", StoredAttachment::Kind::document},
                        {"Image", std::nullopt},
                        {"video", std::nullopt},
                        {1, std::nullopt}};
  for (const auto& c : kinds) {
    JSON j = base;
    j["kind"] = c.kind;
    if (c.read) {
      EXPECT_EQ(d.value<StoredAttachment>(j).kind, *c.read);
    } else {
      EXPECT_THROW(d.value<StoredAttachment>(j), OrvaneCore::DecodingError) << c.kind.dump();
    }
  }
  JSON wrongType = base;
  // A number in quotes is not converted, although its digits are valid.
  wrongType["bytes"] = "52000";
  EXPECT_THROW(d.value<StoredAttachment>(wrongType), OrvaneCore::DecodingError);
}

TEST(StoredAttachmentValue, FolderTestAndEquality) {
  struct Case {
    const char* mime;
    bool folder;
  };
  // The MIME type must match exactly: other capitals or a trailing space make it an ordinary file.
  // The kind is document in each case, so it has no part in the result.
  const Case cases[] = {{"inode/directory", true},
                        {"Inode/Directory", false},
                        {"inode/directory ", false},
                        {"application/octet-stream", false},
                        {"image/jpeg", false}};
  for (const auto& c : cases) {
    StoredAttachment a = readPicture();
    a.mime = c.mime;
    EXPECT_EQ(a.isFolder(), c.folder) << c.mime;
  }

  StoredAttachment a = readPicture(), b = readPicture();
  // One byte of difference, 52001 against 52000, is enough to make the records unequal.
  b.bytes += 1;
  EXPECT_NE(a, b);
  // `a` is given twice and kept once, so the set holds `a` and `b`.
  std::unordered_set<StoredAttachment> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
