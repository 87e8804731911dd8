/*
 * Turns the file of a data set into a list of training texts. Loading by name tries the extensions
 * in order and hands the first path that exists to the single-file loader, which chooses a reader
 * by extension. Both readers take the whole file into memory as valid UTF-8 and cut it with the
 * same line splitter, so they agree on what a line is. No state is kept between calls.
 */
#include <LMText/training/LoRAData.hpp>

#include <jsontext/Parse.hpp>
#include <textcoding/UTF8.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace LMText {

std::string percentEncodedPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a zero byte would pass as plain; this
    // test sends it on to become %00.
    if (plain && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space (0x20) gives %20, and a two-byte UTF-8 letter gives
      // two such groups.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

LoRADataError::LoRADataError(const std::filesystem::path& directory, const std::string& name)
    : std::runtime_error("Could not find data file '" + name + "' in directory '" +
                         percentEncodedPath(directory.string()) + "'."),
      directory_(directory),
      name_(name) {}

namespace {

// The whole file as UTF-8 text (invalid bytes become U+FFFD).
std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  return textcoding::toValidUTF8(bytes.str());
}

}  // namespace

std::vector<std::string> splitDataLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes taken up by the newline that starts at i, 0 when there is none. The longer forms check
    // that their remaining bytes exist before reading them.
    std::size_t width = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
      width = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      width = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      width = 3;
    if (width == 0) {
      line += text[i];
      continue;
    }
    lines.push_back(std::move(line));
    // A moved-from string has an unspecified value, so it must be cleared before it collects the
    // next line.
    line.clear();
    // The loop's own ++i covers the last byte: a three-byte newline at 5 sets i to 7, and the scan
    // goes on at 8.
    i += width - 1;
  }
  // Text after the last newline is still a line, but a final newline adds no empty one: "a\nb\n"
  // gives "a" and "b".
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> readJSONLinesDataFile(const std::filesystem::path& file) {
  std::vector<std::string> texts;
  for (const std::string& line : splitDataLines(readText(file))) {
    if (line.empty() || line.front() != '{') continue;
    const nlohmann::json record = jsontext::parse(line);
    if (!record.is_object()) throw nlohmann::json::type_error::create(302, "a data line is not an object", &record);
    auto it = record.find("text");
    // A record without a text is passed over, while an empty string counts as a text and is kept.
    if (it == record.end() || it->is_null()) continue;
    texts.push_back(it->get<std::string>());  // throws the type error for any other kind
  }
  return texts;
}

std::vector<std::string> readPlainTextDataFile(const std::filesystem::path& file) {
  std::vector<std::string> texts;
  for (std::string& line : splitDataLines(readText(file)))
    if (!line.empty()) texts.push_back(std::move(line));
  return texts;
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".jsonl") return readJSONLinesDataFile(file);
  if (extension == ".txt") return readPlainTextDataFile(file);
  throw std::invalid_argument("Unable to load data file, unknown type: " + file.string());
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name) {
  for (const char* extension : {"jsonl", "txt"}) {
    // The extension is appended, not replaced, so a name that contains a dot stays whole.
    const std::filesystem::path candidate = directory / (name + "." + extension);
    // With an error code, exists() reports failure as false instead of throwing, and the search
    // moves on.
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) return loadLoRAData(candidate);
  }
  throw LoRADataError(directory, name);
}

}  // namespace LMText
