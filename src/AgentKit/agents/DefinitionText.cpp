#include <AgentKit/agents/DefinitionText.hpp>

#include <textcoding/UTF8.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/FileDescriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit::DefinitionText {

namespace TextUnits = OrvaneCore::TextUnits;

std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  const auto decoded = textcoding::decodeUTF8At(s, i);
  return {decoded.codePoint, decoded.length};
}

std::string_view trimSpacesAndTabs(std::string_view text) { return trimCharacters(text, " \t"); }

std::string_view trimCharacters(std::string_view text, std::string_view characters) {
  auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

namespace {

// The code point that ends at `end` and its length (U+FFFD, one byte, when
// the bytes before `end` are not a well-formed sequence).
std::pair<char32_t, std::size_t> decodeBefore(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto [cp, len] = decodeAt(text, start);
  if (start + len != end) return {0xFFFD, 1};
  return {cp, len};
}

// The length of the line break at `i`, or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return 2;
    return byte >= 0x0A && byte <= 0x0D ? 1 : 0;
  }
  auto [cp, len] = decodeAt(text, i);
  return cp == 0x85 || cp == 0x2028 || cp == 0x2029 ? len : 0;
}

// The end of the line that begins at `i` and the length of its line break.
std::pair<std::size_t, std::size_t> lineEnd(std::string_view text, std::size_t i) {
  for (; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Only these bytes can begin a line break: the ASCII breaks, and the lead
    // bytes of U+0085 (C2 85) and of U+2028 and U+2029 (E2 80 A8/A9).
    if ((byte < 0x0A || byte > 0x0D) && byte != 0xC2 && byte != 0xE2) continue;
    if (auto n = lineBreakAt(text, i)) return {i, n};
  }
  return {text.size(), 0};
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [cp, len] = decodeAt(text, start);
    if (!TextUnits::isWhiteSpace(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    auto [cp, len] = decodeBefore(text, end);
    if (!TextUnits::isWhiteSpace(cp)) break;
    end -= len;
  }
  return text.substr(start, end - start);
}

bool isBlank(std::string_view text) { return trimWhitespace(text).empty(); }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  for (;;) {
    auto [end, breakLength] = lineEnd(text, i);
    lines.push_back(text.substr(i, end - i));
    if (breakLength == 0) return lines;
    i = end + breakLength;
  }
}

std::optional<std::string_view> firstNonBlankLine(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    auto [end, breakLength] = lineEnd(text, i);
    auto line = text.substr(i, end - i);
    if (!isBlank(line)) return line;
    if (breakLength == 0) return std::nullopt;
    i = end + breakLength;
  }
}

std::string joinLines(std::string_view text, std::string_view separator) {
  auto lines = splitLines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
  // Cheap exit: a text of at most `count` bytes has at most `count` characters.
  if (text.size() <= count) return std::string(text);
  auto characters = TextUnits::characters(text);
  if (characters.size() <= count) return std::string(text);
  auto end = characters[count].data() - text.data();
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::optional<std::string> readTextFile(const std::filesystem::path& path, std::optional<std::uintmax_t> maxBytes) {
  // Look before opening: opening a FIFO blocks and opening a device may act.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (maxBytes && static_cast<std::uintmax_t>(info.st_size) > *maxBytes) return std::nullopt;
  // The entry may have been swapped since: O_NONBLOCK keeps a FIFO from
  // blocking the open, and the open file is checked again.
  const sys::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (maxBytes && static_cast<std::uintmax_t>(info.st_size) > *maxBytes) return std::nullopt;
  std::string bytes;
  // One byte more than the size, so that the end shows without a regrowth.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since fstat: read on, within the limit.
      if (maxBytes && bytes.size() > *maxBytes) return std::nullopt;
      bytes.resize(bytes.size() + 4096);
    }
    auto n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (maxBytes && bytes.size() > *maxBytes) return std::nullopt;
  if (!textcoding::isValidUTF8(bytes)) return std::nullopt;
  return bytes;
}

std::vector<std::string> sortedEntryNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> definitionName(std::string_view fileName) {
  if (fileName.size() < 3) return std::nullopt;
  auto extension = TextUnits::lowercased(fileName.substr(fileName.size() - 3));
  if (extension != ".md") return std::nullopt;
  return TextUnits::lowercased(fileName.substr(0, fileName.size() - 3));
}

}  // namespace AgentKit::DefinitionText
