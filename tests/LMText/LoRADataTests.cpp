/*
 * Checks how training texts are loaded, either by data set name within a folder or from one file
 * whose extension selects the format. The tests write small files into a temporary directory and
 * compare the returned texts, then the exact error messages and exception types. Text files yield
 * their non-empty lines, JSON Lines files the text member of their objects.
 */
#include <LMText/training/LoRAData.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using LMText::loadLoRAData;
using TestSupport::TempDirectory;
using Texts = std::vector<std::string>;

// Binary mode keeps line endings as given, which the \r\n cases rely on. The temporary stream
// closes at the end of the statement, so the bytes are on file before a loader opens it.
void writeDataFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LoRAData, FindsTheDataSetFileJSONLinesFirst) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "my data #1";  // escaped in a URL
  writeDataFile(folder / "valid.jsonl", "{\"text\": \"from json\"}\n");
  writeDataFile(folder / "valid.txt", "from text\n");
  writeDataFile(folder / "test.txt", "first\n\n  second  \nthird");
  EXPECT_EQ(loadLoRAData(folder, "valid"), (Texts{"from json"}));
  // The empty line is dropped but the spaces around "second" stay, and the last line counts
  // without a newline after it.
  EXPECT_EQ(loadLoRAData(folder, "test"), (Texts{"first", "  second  ", "third"}));
  EXPECT_EQ(loadLoRAData(folder / "valid.txt"), (Texts{"from text"}));
  try {
    // valid.csv is never written, so this error shows that the extension is judged before the file
    // is opened. The message carries the plain path, not the escaped one.
    loadLoRAData(folder / "valid.csv");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to load data file, unknown type: " + (folder / "valid.csv").string());
  }
}

TEST(LoRAData, AMissingDataSetNamesTheFolderAsAURLPath) {
  EXPECT_EQ(std::string(LMText::LoRADataError("/data", "train").what()),
            "Could not find data file 'train' in directory '/data'.");
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "a b";
  std::filesystem::create_directories(folder);
  try {
    loadLoRAData(folder, "train");
    ADD_FAILURE() << "no error";
  } catch (const LMText::LoRADataError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not find data file 'train' in directory '" + LMText::percentEncodedPath(folder.string()) + "'.");
    // The expected text above uses the same encoding function as the error may, so this fixed
    // fragment checks independently that the space really became %20.
    EXPECT_NE(std::string(e.what()).find("a%20b"), std::string::npos);
  }
}

TEST(LoRAData, LinesAreSplitAtEveryNewlineAndJSONLinesAreStrict) {
  TempDirectory dir;
  struct Case {
    std::string name, file, bytes;
    Texts expected;
  };
  // In the first case the indented object is skipped like the blank line, a missing or null text
  // drops its line, and an empty text is kept, leaving "a" and "". In the third, the literals are
  // split so that a digit after a hex escape is not read as part of it. A file of line breaks
  // alone gives an empty list, not an error.
  const std::vector<Case> cases{
      {"the six-line example",
       "a.jsonl",
       "{\"text\": \"a\"}\n\n  {\"text\": \"b\"}\n{\"prompt\": \"p\"}\n{\"text\": null}\n{\"text\": \"\"}\n",
       {"a", ""}},
      {"Windows line endings", "b.jsonl", "{\"text\": \"x\"}\r\n{\"text\": \"y\"}\r\n", {"x", "y"}},
      {"every newline character",
       "c.txt",
       "1\v2\f3\r4\xC2\x85"
       "5\xE2\x80\xA8"
       "6\xE2\x80\xA9"
       "7",
       {"1", "2", "3", "4", "5", "6", "7"}},
      {"only line breaks", "d.txt", "\n\r\n\n\r", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDataFile(dir.path() / c.file, c.bytes);
    EXPECT_EQ(loadLoRAData(dir.path() / c.file), c.expected);
  }
  // A number where the text should be fails the whole call; so does a line
  // that is not JSON.
  writeDataFile(dir.path() / "n.jsonl", "{\"text\": \"fine\"}\n{\"text\": 7}\n");
  // The valid first line does not save the call: no partial result is returned. A wrong type and
  // broken syntax remain distinguishable by exception type.
  EXPECT_THROW(loadLoRAData(dir.path() / "n.jsonl"), nlohmann::json::type_error);
  writeDataFile(dir.path() / "m.jsonl", "{\"text\": 'single quotes'}\n");
  EXPECT_THROW(loadLoRAData(dir.path() / "m.jsonl"), nlohmann::json::parse_error);
}

}  // namespace
