// Reading adapter training data: one file per data set in a folder, as JSON
// lines (objects with a "text" member) or plain text (one text per line).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMText {

// No file for the data set in the folder.
class LoRADataError : public std::runtime_error {
 public:
  LoRADataError(const std::filesystem::path& directory, const std::string& name);
  const std::filesystem::path& directory() const { return directory_; }
  const std::string& name() const { return name_; }

 private:
  std::filesystem::path directory_;
  std::string name_;
};

// The texts of the data set `name` in `directory`: name.jsonl when it
// exists, else name.txt; throws LoRADataError when neither does.
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name);
// One data file, its form chosen by the extension ("jsonl" or "txt"); any
// other extension throws std::invalid_argument.
std::vector<std::string> loadLoRAData(const std::filesystem::path& file);
// The "text" of every line that starts with "{" (strict JSON; a line that
// does not decode, or whose text is neither a string nor null, fails the
// whole call with nlohmann::json's error).
std::vector<std::string> readJSONLinesDataFile(const std::filesystem::path& file);
// Every non-empty line, unchanged.
std::vector<std::string> readPlainTextDataFile(const std::filesystem::path& file);

// A file's text split at each of the seven newline characters (LF, VT, FF,
// CR, U+0085, U+2028, U+2029); each one ends a line, so CR LF gives an empty
// line between them.
std::vector<std::string> splitDataLines(const std::string& text);
// A path as a URL writes it: bytes other than unreserved characters, "/"
// and the path's sub-delimiters percent-encoded.
std::string percentEncodedPath(const std::string& path);

}  // namespace LMText
