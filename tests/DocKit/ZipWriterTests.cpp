// The ZIP writer: exact layout of small archives, the system's unzip and the
// tree's reader accepting them, and the limits the format cannot hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <ChatKit/documents/ZipArchive.hpp>
#include <DocKit/ZipWriter.hpp>

namespace {

using DocKit::ZipWriter::Entry;
namespace ZipWriter = DocKit::ZipWriter;

// Reads two bytes, low byte first. The cast to an unsigned byte matters where char is signed: a
// byte such as 0xC2 would otherwise turn negative and fill the upper bits. Nothing checks the
// range, so tests assert the archive's size before reading fixed offsets.
std::uint32_t read16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
// The low half comes first, so the bytes 50 4B 05 06 read as 0x06054B50.
std::uint32_t read32(const std::string& b, std::size_t at) { return read16(b, at) | read16(b, at + 2) << 16; }

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  const auto zip = ZipWriter::archive({});
  ASSERT_EQ(zip.size(), 22u);
  EXPECT_EQ(read32(zip, 0), 0x06054B50u);
  // Offsets 8 and 10 hold the entry counts, 12 the directory's size and 16 its offset.
  EXPECT_EQ(read16(zip, 8), 0u);
  EXPECT_EQ(read16(zip, 10), 0u);
  EXPECT_EQ(read32(zip, 12), 0u);
  EXPECT_EQ(read32(zip, 16), 0u);
}

TEST(ZipWriter, OneEntryLayout) {
  EXPECT_EQ(ZipWriter::crc32("abc"), 0x352441C2u);
  EXPECT_EQ(ZipWriter::crc32(""), 0u);
  const auto zip = ZipWriter::archive({Entry("a.txt", "abc")});
  // The local record takes 30 + 5 + 3 = 38 bytes, the directory header 46 + 5 = 51 and the end
  // record 22, which makes 111.
  ASSERT_EQ(zip.size(), 111u);
  EXPECT_EQ(read32(zip, 0), 0x04034B50u);
  EXPECT_EQ(read32(zip, 14), 0x352441C2u);
  EXPECT_EQ(read32(zip, 18), 3u);
  EXPECT_EQ(read32(zip, 22), 3u);
  // Name and data lie side by side, so there is no extra field and the data is stored
  // uncompressed.
  EXPECT_EQ(zip.substr(30, 8), "a.txtabc");
  EXPECT_EQ(read32(zip, 38), 0x02014B50u);
  EXPECT_EQ(read32(zip, 38 + 16), 0x352441C2u);
  // This field points back to the entry's local record, here at the start of the archive.
  EXPECT_EQ(read32(zip, 38 + 42), 0u);
  const std::size_t end = 111 - 22;
  EXPECT_EQ(read32(zip, end), 0x06054B50u);
  EXPECT_EQ(read32(zip, end + 12), 51u);
  EXPECT_EQ(read32(zip, end + 16), 38u);
}

TEST(ZipWriter, EntriesOffsetsNamesAndDates) {
  const std::string name = "d\xC3\xA9j\xC3\xA0.txt";  // 8 characters, 10 bytes
  const auto zip = ZipWriter::archive({Entry("empty", ""), Entry(name, "xy")});
  // Local records: 30 + 5 + 0, then 30 + 8 + 2.
  const std::size_t second = 35;
  EXPECT_EQ(read32(zip, 14), 0u);  // the empty entry's CRC
  EXPECT_EQ(read32(zip, 18), 0u);
  EXPECT_EQ(read32(zip, second), 0x04034B50u);
  // The length field counts bytes, not characters.
  EXPECT_EQ(read16(zip, second + 26), 10u);
  // 35 + 42 puts the directory at 77, and the second header follows at 77 + 46 + 5 = 128.
  const std::size_t directory = second + 30 + 10 + 2;
  const std::size_t secondHeader = directory + 46 + 5;
  EXPECT_EQ(read32(zip, secondHeader), 0x02014B50u);
  EXPECT_EQ(read16(zip, secondHeader + 28), 10u);
  EXPECT_EQ(read32(zip, secondHeader + 42), second);
  for (const std::size_t local : {std::size_t(0), second}) {
    EXPECT_EQ(read16(zip, local + 6), 0u);  // flags: bit 11 clear
    // Time and date stay zero, so the output does not depend on when it was written.
    EXPECT_EQ(read16(zip, local + 10), 0u);
    EXPECT_EQ(read16(zip, local + 12), 0u);
  }
  for (const std::size_t header : {directory, secondHeader}) {
    EXPECT_EQ(read16(zip, header + 8), 0u);
    EXPECT_EQ(read16(zip, header + 12), 0u);
    EXPECT_EQ(read16(zip, header + 14), 0u);
  }
}

TEST(ZipWriter, SystemUnzipAndTheReaderAcceptTheArchive) {
  // The entries cover an empty file, a path with a folder, bytes that are not text and a name
  // outside ASCII.
  const std::vector<Entry> entries{Entry("a.txt", "abc"), Entry("dir/empty.bin", ""),
                                   Entry("word/document.xml", std::string(5000, 'x') + "\x01\xff"),
                                   Entry("caf\xC3\xA9.txt", "caf\xC3\xA9")};
  const auto zip = ZipWriter::archive(entries);

  const ChatKit::ZipArchive reader(zip);
  ASSERT_EQ(reader.entries().size(), entries.size());
  for (const auto& entry : entries) {
    const auto* found = reader.entry(entry.path);
    ASSERT_NE(found, nullptr) << entry.path;
    EXPECT_EQ(reader.data(*found), entry.data);
  }

  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("zipwriter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "test.zip";
  // The unnamed stream closes at the end of this statement, so the file is complete before unzip
  // opens it.
  std::ofstream(file, std::ios::binary) << zip;
  const std::string command = "unzip -tq '" + file.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ofstream(folder / "empty.zip", std::ios::binary) << ZipWriter::archive({});
  // An archive without entries is reported as empty (status 1), not damaged.
  const std::string empty = "unzip -tq '" + (folder / "empty.zip").string() + "' >/dev/null 2>&1";
  EXPECT_LE(WEXITSTATUS(std::system(empty.c_str())), 1);
  std::filesystem::remove_all(folder);
}

TEST(ZipWriter, RefusesWhatTheFormatCannotHold) {
  // The name length is a 16-bit field, so 65535 bytes is the longest name that fits.
  EXPECT_THROW(ZipWriter::archive({Entry(std::string(65536, 'n'), "")}), ZipWriter::TooLarge);
  EXPECT_NO_THROW(ZipWriter::archive({Entry(std::string(65535, 'n'), "")}));
  // The entry count has 16 bits as well. All entries share one name, so this also shows that
  // duplicate names are accepted.
  std::vector<Entry> many(65536, Entry("x", ""));
  EXPECT_THROW(ZipWriter::archive(many), ZipWriter::TooLarge);
  many.pop_back();
  EXPECT_NO_THROW(ZipWriter::archive(many));
}

}  // namespace
