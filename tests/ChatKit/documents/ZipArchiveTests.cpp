/*
 * Builds small ZIP archives in memory, some with deliberately false fields, and checks what the
 * reader makes of them. A writer collects entries and returns the bytes, the reader is constructed
 * over a view of them, and entries are then looked up and their data read. Both opening and
 * reading report trouble by throwing, which a helper turns into a value that can be compared. Each
 * test keeps the bytes in a string that lives as long as the reader does. The end of the file
 * checks the rendering of Markdown tables.
 */
#include <gtest/gtest.h>

#include <functional>

#include <ChatKit/documents/TableText.hpp>
#include <ChatKit/documents/ZipArchive.hpp>

#include "ZipWriter.hpp"

using ChatKit::ZipArchive;
using ChatKitTests::ZipEntrySpec;
using ChatKitTests::ZipWriter;
using Kind = ZipArchive::ZipError::Kind;

namespace {

// The error a call throws, or nothing when it returns.
std::optional<ZipArchive::ZipError> errorOf(const std::function<void()>& call) {
  // Only the archive's own error type is turned into a value. Anything else passes through and
  // fails the calling test.
  try {
    call();
  } catch (const ZipArchive::ZipError& e) {
    return e;
  }
  return std::nullopt;
}

// An archive without entries is just the end record: 22 fixed bytes followed by the comment.
std::string endRecordOnly(std::string_view comment = "") {
  ZipWriter zip;
  zip.comment = std::string(comment);
  return zip.build();
}

}  // namespace

TEST(ZipArchive, OpeningTable) {
  struct Case {
    std::string name;
    std::string bytes;
    // Without a value the archive must open, and only then is the entry count compared.
    std::optional<Kind> error;
    std::size_t entries = 0;
  };
  std::string signatureInComment = ZipWriter().add("a.txt", "A", 0).build();
  {
    // A comment holding a second, bogus end record: the one nearest the end wins.
    ZipWriter zip;
    zip.add("a.txt", "A", 0);
    std::string fake;
    // The signature and 18 zero bytes make 4 + 18 = 22 bytes, a complete end record with an empty
    // comment. It therefore ends exactly where the file ends, and the expected count is its zero,
    // not the one real entry.
    ZipWriter::u32(fake, 0x06054B50);
    fake += std::string(18, '\0');  // zero entries, offset 0
    zip.comment = "xx" + fake;
    signatureInComment = zip.build();
  }
  ZipWriter zip64Count;
  zip64Count.add("a", "A", 0);
  // In the ZIP format, a count of 0xFFFF says that the real number is in a ZIP64 record, as
  // 0xFFFFFFFF does for the offset below. The reader is expected to refuse both as corrupt.
  zip64Count.entryCount = 0xFFFF;
  ZipWriter zip64Offset;
  zip64Offset.add("a", "A", 0);
  zip64Offset.directoryOffset = 0xFFFFFFFF;
  ZipWriter directoryPastEnd;
  directoryPastEnd.add("a", "A", 0);
  // This is just below the ZIP64 marker, so it counts as an ordinary offset and has to fail the
  // check against the archive's size.
  directoryPastEnd.directoryOffset = 0xFFFFFF00;
  ZipWriter tooManyEntries;  // the count walks past the directory into the end record
  tooManyEntries.add("a", "A", 0);
  tooManyEntries.entryCount = 40;
  std::string truncatedName = ZipWriter().add("name-that-is-long", "A", 0).build();
  // Shrink the archive so that the name runs past the end: keep the end record
  // but point its directory at the last 20 bytes before it.
  std::string nameOutside = truncatedName;
  {
    std::size_t end = nameOutside.size() - 22;
    // The only central header takes 46 bytes plus the 17 of the name, so it starts 63 bytes before
    // the end record. An offset of 60 before it lands three bytes inside the header, where no
    // header signature stands.
    std::uint32_t offset = static_cast<std::uint32_t>(end - 60);
    std::string patched;
    ZipWriter::u32(patched, offset);
    // In the end record the directory offset is at byte 16 and the directory size at byte 12. Each
    // patch swaps four bytes for four, so the positions stay valid.
    nameOutside.replace(end + 16, 4, patched);
    std::string size;
    ZipWriter::u32(size, 0);
    nameOutside.replace(end + 12, 4, size);
  }

  // The comment length is a 16-bit field, so the end record can start at most 22 + 65,535 = 65,557
  // bytes before the end. One more byte after the longest comment pushes it out of reach, and the
  // file no longer counts as a ZIP.
  const std::vector<Case> cases = {
      {"21 bytes", std::string(21, '\0'), Kind::notAZip},
      {"22-byte end record", endRecordOnly(), std::nullopt, 0},
      {"longest comment", endRecordOnly(std::string(65'535, 'c')), std::nullopt, 0},
      {"record too far from the end", endRecordOnly(std::string(65'535, 'c')) + "x", Kind::notAZip},
      {"no end record", std::string(100, 'z'), Kind::notAZip},
      {"signature inside the comment", signatureInComment, std::nullopt, 0},
      {"ZIP64 entry count", zip64Count.build(), Kind::corrupt},
      {"ZIP64 directory offset", zip64Offset.build(), Kind::corrupt},
      {"directory past the end", directoryPastEnd.build(), Kind::corrupt},
      {"entry count beyond the directory", tooManyEntries.build(), Kind::corrupt},
      {"bad central header", nameOutside, Kind::corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional lets the archive be constructed inside the lambda, where its error is caught,
    // and still be used afterwards.
    std::optional<ZipArchive> archive;
    auto error = errorOf([&] { archive.emplace(std::string_view(c.bytes)); });
    if (c.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), *c.error);
    } else {
      ASSERT_FALSE(error.has_value());
      EXPECT_EQ(archive->entries().size(), c.entries);
    }
  }
}

TEST(ZipArchive, EntryTable) {
  const std::string text = "Hello, archive. Hello, archive. Hello, archive.";
  ZipWriter zip;
  zip.add("dup.txt", "first", 0);
  zip.add("dup.txt", "second", 0);
  zip.add("Word/document.xml", "upper", 0);
  zip.add("/word/document.xml", "slash", 0);
  zip.add("folder/", "", 0);
  // Bit 0 of the flags marks an encrypted entry; its data must be refused even though the payload
  // here is plain.
  zip.add(ZipEntrySpec{"secret.txt", "plain", 0, 1});
  // With a declared size of zero the result is empty, although the payload is no valid deflate
  // data.
  zip.add(ZipEntrySpec{"empty.bin", "", 8, 0, 0, std::string("\xFF\xFF garbage")});
  // 256 * 1024 * 1024 = 268,435,456 is the largest size allowed. This entry passes the size check
  // and fails on its payload, while the next one, a byte larger, fails on the size.
  zip.add(ZipEntrySpec{"exact.bin", "", 8, 0, 268'435'456, std::string("x")});
  zip.add(ZipEntrySpec{"over.bin", "", 8, 0, 268'435'457, std::string("x")});
  zip.add(ZipEntrySpec{"m12", "x", 12});
  zip.add(ZipEntrySpec{"m14", "x", 14});
  zip.add(ZipEntrySpec{"m93", "x", 93});
  // Three stored bytes against a declared five count as corrupt. The opposite case, "long.bin",
  // declares 10 for a text of 47 bytes and is cut instead.
  zip.add(ZipEntrySpec{"sizes.txt", "abc", 0, 0, 5});
  zip.add(ZipEntrySpec{"described.txt", text, 8, 0, std::nullopt, std::nullopt, true});
  zip.add(ZipEntrySpec{"described-stored.txt", text, 0, 0, std::nullopt, std::nullopt, true});
  // The byte FF is not valid UTF-8. In the entry's name it turns into the replacement character,
  // EF BF BD, and the entry is found under that name.
  zip.add(std::string("bad\xFFname.txt"), "named", 0);
  zip.add("short.bin", text);
  zip.add(ZipEntrySpec{"long.bin", "", 8, 0, 10, ChatKitTests::deflateRaw(text)});
  zip.add("caf\xC3\xA9.txt", "composed", 0);
  const std::string bytes = zip.build();
  ZipArchive archive{std::string_view(bytes)};

  // Both entries named "dup.txt" are counted; the lookup below returns the first.
  EXPECT_EQ(archive.entries().size(), 19u);
  EXPECT_EQ(archive.data(*archive.entry("dup.txt")), "first");
  // Names are matched with their case and leading slash intact, so neither "Word/document.xml" nor
  // "/word/document.xml" answers to this name.
  EXPECT_EQ(archive.entry("word/document.xml"), nullptr);
  EXPECT_NE(archive.entry("/word/document.xml"), nullptr);
  EXPECT_EQ(archive.data(*archive.entry("folder/")), "");
  EXPECT_EQ(archive.data(*archive.entry("empty.bin")), "");
  EXPECT_EQ(archive.data(*archive.entry("described.txt")), text);
  EXPECT_EQ(archive.data(*archive.entry("described-stored.txt")), text);
  EXPECT_EQ(archive.data(*archive.entry("long.bin")), text.substr(0, 10));  // cut at the declared size
  ASSERT_NE(archive.entry("bad\xEF\xBF\xBDname.txt"), nullptr);
  EXPECT_EQ(archive.data(*archive.entry("bad\xEF\xBF\xBDname.txt")), "named");
  EXPECT_NE(archive.entry("cafe\xCC\x81.txt"), nullptr);  // canonically equivalent

  struct Failure {
    std::string entry;
    ZipArchive::ZipError error;
  };
  const std::vector<Failure> failures = {
      {"secret.txt", ZipArchive::ZipError::encrypted()},
      {"exact.bin", ZipArchive::ZipError::corrupt()},  // allowed in size; the payload is short
      {"over.bin", ZipArchive::ZipError::entryTooLarge()},
      {"m12", ZipArchive::ZipError::unsupportedMethod(12)},
      {"m14", ZipArchive::ZipError::unsupportedMethod(14)},
      {"m93", ZipArchive::ZipError::unsupportedMethod(93)},
      {"sizes.txt", ZipArchive::ZipError::corrupt()},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.entry);
    auto error = errorOf([&] { archive.data(*archive.entry(f.entry)); });
    ASSERT_TRUE(error.has_value());
    // The whole error is compared, so for an unsupported method the number has to match too.
    EXPECT_EQ(*error, f.error);
  }
}

TEST(ZipArchive, BudgetShrinksOnlyBySuccessfulReads) {
  ZipWriter zip;
  zip.add("big", std::string(101, 'b'));
  zip.add("small", std::string(60, 's'));
  // The payload is too short to be a deflate stream: three of its eight bits are the block header,
  // and the remaining five cannot hold the seven-bit code that ends the block.
  zip.add(ZipEntrySpec{"broken", "", 8, 0, 50, std::string("\x03")});
  const std::string bytes = zip.build();
  ZipArchive archive{std::string_view(bytes)};
  // The budget is shared by successive reads and lowered in place. The 101 bytes of "big" exceed
  // it and the broken entry fails, so it stays at 100; "small" then takes 60 and leaves 40.
  std::int64_t budget = 100;
  EXPECT_EQ(errorOf([&] { archive.data("big", budget); }), ZipArchive::ZipError::entryTooLarge());
  EXPECT_EQ(budget, 100);
  EXPECT_EQ(errorOf([&] { archive.data("broken", budget); }), ZipArchive::ZipError::corrupt());
  EXPECT_EQ(budget, 100);
  // Reading by name reports a missing entry as an error, whereas entry() returns null.
  EXPECT_EQ(errorOf([&] { archive.data("absent", budget); }), ZipArchive::ZipError::missingEntry("absent"));
  EXPECT_EQ(archive.data("small", budget), std::string(60, 's'));
  EXPECT_EQ(budget, 40);
}

TEST(ZipArchive, OutOfRangeFieldsNeverReadOutsideTheData) {
  const std::string good = ZipWriter().add("a.txt", "content here", 0).build();
  auto patched = [&](std::size_t at, std::uint32_t value) {
    std::string bytes = good, field;
    ZipWriter::u32(field, value);
    bytes.replace(at, 4, field);
    return bytes;
  };
  // Counted from the end: 22 bytes of end record, 46 of central header and 5 for the name "a.txt".
  // Within the header, byte 20 holds the compressed size and byte 42 the offset of the local
  // header.
  const std::size_t directory = good.size() - 22 - 46 - 5;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"local header past the end", patched(directory + 42, 0xFFFFFFF0)},
      {"local header offset near the end", patched(directory + 42, static_cast<std::uint32_t>(good.size() - 3))},
      {"compressed size past the end", patched(directory + 20, 0xFFFFFFFF)},
      {"offset plus size overflowing", patched(directory + 20, 0x7FFFFFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ZipArchive::ZipError> error;
    try {
      // A bad field may be noticed when opening or only when reading, so errors from both places
      // end up in the same variable.
      ZipArchive archive{std::string_view(c.bytes)};
      error = errorOf([&] { archive.data(archive.entries().front()); });
    } catch (const ZipArchive::ZipError& e) {
      error = e;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->kind() == Kind::corrupt || error->kind() == Kind::notAZip ||
                error->kind() == Kind::entryTooLarge);
  }
  // Every truncation of a real archive opens cleanly or fails with an error.
  const std::string deflated = ZipWriter().add("a.xml", std::string(300, 'q')).add("b.xml", "bee").build();
  for (std::size_t cut = 0; cut < deflated.size(); ++cut) {
    // The original end record is put back behind the shortened data, so it is still found but
    // describes a directory that has moved or is partly gone.
    std::string bytes = deflated.substr(0, cut) + deflated.substr(deflated.size() - 22);
    try {
      ZipArchive archive{std::string_view(bytes)};
      // The outcome of each read is ignored on purpose; the loop fails only through a crash or an
      // exception of another type.
      for (const auto& e : archive.entries()) errorOf([&] { archive.data(e); });
    } catch (const ZipArchive::ZipError&) {}
  }
}

// The one real inflate of a full-size entry: exactly 256 MiB is read.
TEST(ZipArchive, ReadsAnEntryOfExactlyTheLargestSize) {
  const std::string zeros(static_cast<std::size_t>(ZipArchive::maxEntrySize), '\0');
  ZipWriter zip;
  // The content is left empty and the deflated bytes are passed as the payload, so the full size
  // has to be declared by hand.
  zip.add(ZipEntrySpec{"zeros.bin", "", 8, 0, static_cast<std::uint32_t>(zeros.size()),
                       ChatKitTests::deflateRaw(zeros, 1)});
  const std::string bytes = zip.build();
  ZipArchive archive{std::string_view(bytes)};
  const std::string data = archive.data(archive.entries().front());
  EXPECT_EQ(data.size(), zeros.size());
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
}

TEST(TableText, RendersRowsAsAMarkdownTable) {
  EXPECT_EQ(ChatKit::TableText::markdown({{"a"}, {"b", "c", "d"}, {"e", "f"}}),
            "| a |  |  |\n| --- | --- | --- |\n| b | c | d |\n| e | f |  |");
  // Cells are trimmed, bars are escaped and each line break becomes one space, with a CR LF pair
  // counting as a single break.
  EXPECT_EQ(ChatKit::TableText::row({" x|y ", "one\r\ntwo\nthree\rfour"}, 2), "| x\\|y | one two three four |");
  EXPECT_EQ(ChatKit::TableText::markdown({}), "");
  // Rows without cells give no columns, so the result is empty and has no separator line either.
  EXPECT_EQ(ChatKit::TableText::markdown({{}, {}}), "");
}
