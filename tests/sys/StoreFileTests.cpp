// The two ways the application reads its files: a store file that no longer
// decodes is set aside under a name that never replaces an earlier copy and
// reported; a file the user chose is read only when it is a regular file of
// bounded size.
#include <sys/ChosenFile.hpp>
#include <sys/StoreFile.hpp>

#include "TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(StoreFile, ADamagedFileIsSetAsideUnderTheFirstFreeNumberAndReported) {
  systest::TempFolder tmp;
  const fs::path file = tmp.path() / "queue.json";
  sys::Log::Options options;
  options.folder = tmp.path() / "logs";
  options.toStandardError = false;
  sys::Log log(options);
  sys::DamagedFiles damaged;
  int heard = 0;
  damaged.setListener([&] { ++heard; });
  const sys::StoreFileReporting reporting(log.logger("store"), &damaged);
  const auto decode = [](const std::string& text) {
    if (text != "good") throw std::runtime_error("not a queue");
    return 7;
  };

  EXPECT_EQ(sys::readStoreFile(file, decode, reporting), std::nullopt);  // no file: nothing to report
  write(file, "good");
  EXPECT_EQ(sys::readStoreFile(file, decode, reporting), 7);
  EXPECT_EQ(heard, 0);

  // The first copy is taken already; so is the journal of the second.
  write(tmp.path() / "queue.json.damaged-1", "earlier");
  write(tmp.path() / "queue.json.damaged-2-wal", "earlier journal");
  write(file, "bad");
  write(tmp.path() / "queue.json-wal", "journal");
  const auto kept = sys::setAsideDamagedFile(file, "not a queue", reporting, {"-wal"});
  EXPECT_EQ(kept, tmp.path() / "queue.json.damaged-3");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(tmp.path() / "queue.json-wal"));
  std::ifstream journal(tmp.path() / "queue.json.damaged-3-wal");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(journal), {}), "journal");
  std::ifstream earlier(tmp.path() / "queue.json.damaged-1");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");

  write(file, "worse");
  EXPECT_EQ(sys::readStoreFile(file, decode, reporting), std::nullopt);
  EXPECT_TRUE(fs::exists(tmp.path() / "queue.json.damaged-2"));
  EXPECT_EQ(heard, 2);
  const auto reports = damaged.take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (sys::DamagedFile{file, tmp.path() / "queue.json.damaged-2", "not a queue"}));
  EXPECT_TRUE(damaged.take().empty());  // each is told once
  EXPECT_NE(log.readBack().find("queue.json is damaged (not a queue): kept aside as queue.json.damaged-2"),
            std::string::npos);
}

TEST(ChosenFile, OnlyARegularFileOfBoundedSizeIsRead) {
  systest::TempFolder tmp;
  const fs::path file = tmp.path() / "export.json";
  write(file, "0123456789");
  EXPECT_EQ(sys::readChosenFile(file, 10), "0123456789");
  const auto kindOf = [](const fs::path& path, std::uintmax_t limit) -> std::optional<sys::ChosenFileError::Kind> {
    try {
      sys::readChosenFile(path, limit);
    } catch (const sys::ChosenFileError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  EXPECT_EQ(kindOf(file, 9), sys::ChosenFileError::Kind::tooLarge);
  EXPECT_EQ(kindOf("/dev/zero", 1u << 30), sys::ChosenFileError::Kind::notAFile);
  EXPECT_EQ(kindOf(tmp.path(), 1u << 30), sys::ChosenFileError::Kind::notAFile);
  // A FIFO is refused at once, without waiting for a writer.
  const fs::path fifo = tmp.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return kindOf(fifo, 100); });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer";
    std::ofstream(fifo).close();
  }
  EXPECT_EQ(reading.get(), sys::ChosenFileError::Kind::notAFile);
  EXPECT_THROW(sys::readChosenFile(tmp.path() / "missing.json", 100), std::system_error);
}

}  // namespace
