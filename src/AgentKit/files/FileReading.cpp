// The read_file tool of FileTools: given copies, project files streamed in
// bounded memory, and documents through the document extractor.
#include <AgentKit/files/FileTools.hpp>

#include <AgentKit/files/TextFileEncoding.hpp>
#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/tools/ToolCallError.hpp>
#include <ChatKit/documents/DocumentExtractor.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <conc/CancellationToken.hpp>
#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

namespace TextUnits = OrvaneCore::TextUnits;

constexpr std::size_t readChunkBytes = 1 << 16;

// Takes what follows the last dot, so "a.tar.gz" gives "gz". A dot before the last slash belongs
// to a folder: "dir.d/file" has no extension.
std::string lowerExtension(const std::string& name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return TextUnits::lowercased(std::string_view(name).substr(dot + 1));
}

// Counts the lines of a text given in pieces (split at line feeds, a final
// line feed ending the last line) and keeps only the lines of one window,
// each cut to a fixed number of bytes. A line shows at least
// min(its bytes, `shownFloor`) bytes, so once the kept lines pass the result's
// byte budget no later line can be shown, and none is kept.
class LineWindow {
 public:
  // `first` and `last` are line numbers counted from 1, both included.
  LineWindow(std::int64_t first, std::int64_t last, std::size_t maxLineBytes, std::size_t shownFloor,
             std::size_t byteBudget)
      : first_(first), last_(last), maxLineBytes_(maxLineBytes), shownFloor_(shownFloor), byteBudget_(byteBudget) {}

  // Pieces may end anywhere, even inside a line; `open_` carries the unfinished line over to the
  // next call. "ab" followed by "c\nd" gives the two lines "abc" and "d".
  void add(std::string_view text) {
    while (!text.empty()) {
      auto end = text.find('\n');
      std::string_view piece = text.substr(0, end);
      // A line begins only when something follows the previous line feed, so "a\n" is one line and
      // an empty text has none.
      if (!open_) {
        open_ = true;
        ++count_;
        if (keeping_) committed_ += std::min(kept_.back().text.size(), shownFloor_);
        keeping_ = count_ >= first_ && count_ <= last_ && committed_ <= byteBudget_;
        if (keeping_) kept_.push_back({});
      }
      if (keeping_) {
        auto& line = kept_.back();
        // Bytes beyond the room are dropped, but the line is marked so that the reader learns of
        // the cut. The cut goes by bytes and may split a character.
        std::size_t room = maxLineBytes_ > line.text.size() ? maxLineBytes_ - line.text.size() : 0;
        if (piece.size() > room) line.cut = true;
        line.text.append(piece.substr(0, room));
      }
      if (end == std::string_view::npos) return;
      open_ = false;
      text.remove_prefix(end + 1);
    }
  }

  struct Line {
    std::string text;
    bool cut = false;  // longer than the bytes kept
  };
  std::int64_t count() const { return count_; }
  const std::vector<Line>& kept() const { return kept_; }

 private:
  std::int64_t first_, last_;
  std::size_t maxLineBytes_, shownFloor_, byteBudget_;
  std::int64_t count_ = 0;
  std::size_t committed_ = 0;
  bool open_ = false;  // the last line has not ended yet
  bool keeping_ = false;
  std::vector<Line> kept_;
};

// Reads a whole open file in pieces from the start.
template <typename Sink>
bool readAll(int fd, Sink&& sink) {
  // pread takes its own offset and leaves the file position alone, so the same descriptor can be
  // read from the start again, as readFile does for its second pass.
  std::string buffer(readChunkBytes, '\0');
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    offset += got;
    // A sink that returns false ends the reading early, and that still counts as success; only a
    // read error gives false.
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return true;
  }
}

std::string binaryRefusal(const std::string& path, std::int64_t size) {
  return "'" + path + "' is a binary file (" + std::to_string(size) + " bytes) and can't be read as text.";
}

}  // namespace

// Turns the path the model wrote into a file to open and a name to show. A path marked as given
// must name one of the user's files, or the refusal lists those there are. Another path is
// resolved in the project, with the given files as a fallback.
FileTools::ReadTarget FileTools::resolveForReading(std::string_view path) const {
  std::string trimmed{TextUnits::trimmed(path)};
  if (GivenFiles::isGiven(trimmed)) {
    auto name = GivenFiles::name(trimmed);
    std::optional<std::filesystem::path> copy;
    if (given && name) copy = given->url(*name);
    if (copy) return {ResolvedPath{*copy, *name}, trimmed, true};
    std::vector<std::string> names = given ? given->files() : std::vector<std::string>{};
    std::string text = "'" + trimmed + "' is not among the files the user gave. ";
    if (names.empty()) {
      text += "The user gave no files from outside the project.";
    } else {
      text += "Given: ";
      for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + std::string("given:") + names[i];
      text += ".";
    }
    throw ToolCallError(text);
  }
  ResolvedPath resolved = resolve(path, false);
  if (given) {
    std::string_view name = trimmed;
    if (name.starts_with("given/"))
      name.remove_prefix(6);
    else if (name.starts_with("./"))
      name.remove_prefix(2);
    // A project file wins over a given one of the same name; the fallback applies only if nothing
    // is there. Because lstat doesn't follow links, a dangling link counts as present.
    // "given/a.txt" and "./a.txt" are both looked up as "a.txt".
    struct stat st {};
    if (::lstat(resolved.url.c_str(), &st) != 0 && errno == ENOENT) {
      if (auto copy = given->url(name))
        return {ResolvedPath{*copy, std::string(name)}, "given:" + std::string(name), true};
    }
  }
  return {resolved, resolved.displayPath(), false};
}

// Refuses what can't or mustn't be read, then reads the file twice: once to learn its encoding,
// once to decode it and collect the wanted lines. The whole file passes through in both passes
// because the answer states the total number of lines, but only the window's lines stay in memory.
// A file that isn't text goes to readDocument instead.
std::string FileTools::readFile(std::string_view path, std::optional<std::int64_t> offset,
                                std::optional<std::int64_t> limit, const Progress& progress) const {
  ReadTarget target = resolveForReading(path);
  const std::string& shown = target.shown;
  // Comes before the tests below, since behind a closed folder lstat fails and the file would be
  // reported as missing.
  if (!target.isGiven) {
    if (auto denial = readDenial(target.resolved))
      throw ToolCallError(permissionRefusal(target.resolved.relative, "read", *denial));
  }
  struct stat st {};
  bool exists = ::lstat(target.resolved.url.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw ToolCallError("'" + shown + "' is a folder. Use list_files.");
  // Stands before the test for existence, so a name that looks secret gets the same answer whether
  // or not the file exists.
  if (protectSecrets && SecretFiles::isSecret(target.resolved.relative))
    throw ToolCallError("'" + shown +
                        "' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. Ask "
                        "the user for the specific value or setting name you need.");
  if (!exists) throw ToolCallError("'" + shown + "' does not exist.");
  // FIFOs, sockets and devices would block the turn or never end: they are
  // never opened, and answered as binary.
  if (!S_ISREG(st.st_mode)) throw ToolCallError(binaryRefusal(shown, static_cast<std::int64_t>(st.st_size)));
  // The file may have been replaced since the lstat above. O_NONBLOCK keeps the open from hanging
  // on a FIFO put in its place, and the type is tested again on the open descriptor.
  sys::FileDescriptor fd =
      target.isGiven
          ? sys::FileDescriptor{::open(target.resolved.url.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)}
          : root_.open(target.resolved, O_RDONLY | O_NONBLOCK);
  // fstat overwrites `st`, so the type and size used from here on belong to the file actually
  // opened.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) throw ToolCallError("'" + shown + "' does not exist.");
  if (!S_ISREG(st.st_mode)) throw ToolCallError(binaryRefusal(shown, static_cast<std::int64_t>(st.st_size)));

  // First pass: is it text, and in which encoding.
  TextFileEncodings::Sniffer sniffer(true);
  const auto size = static_cast<std::int64_t>(st.st_size);
  // Reading stops as soon as the sniffer rules out text, so a large binary file needn't be read to
  // its end.
  if (!readAll(fd.get(), [&](std::string_view piece) {
        sniffer.feed(piece);
        return !sniffer.failed();
      }))
    throw ToolCallError("'" + shown + "' does not exist.");
  auto encoding = sniffer.finish();

  const std::int64_t first = std::max<std::int64_t>(offset.value_or(1), 1);
  const std::int64_t wanted = std::min(limit.value_or(limits.readLines), 5 * limits.readLines);
  const std::int64_t lastWanted = first + std::max<std::int64_t>(wanted, 1) - 1;
  // Also serves as the window's floor in bytes: a character takes at least one byte, so a line cut
  // to this many characters still shows that many bytes.
  const std::size_t maxLine = static_cast<std::size_t>(std::max<std::int64_t>(limits.maxLineLength, 1));
  // Enough bytes for the longest line shown whole in all but pathological
  // texts (a character is rarely more than a few bytes).
  LineWindow window(first, lastWanted, maxLine * 16 + 64, maxLine,
                    static_cast<std::size_t>(std::max<std::int64_t>(limits.readBytes, 0)));
  std::string header;
  if (encoding) {
    if (*encoding != TextFileEncoding::utf8) {
      std::string name{TextFileEncodings::displayName(*encoding)};
      header = "(" + shown + " is " + name + " text, shown here converted. edit_file and write_file keep it in " +
               name + ".)\n";
    }
    // The decoder lives across pieces because a character may be split between two of them. The
    // buffer is cleared each time so that the window receives no text twice.
    TextFileEncodings::StreamDecoder decoder(*encoding);
    std::string decoded;
    if (!readAll(fd.get(), [&](std::string_view piece) {
          decoded.clear();
          decoder.feed(piece, decoded);
          window.add(decoded);
          return true;
        }))
      throw ToolCallError("'" + shown + "' does not exist.");
    decoded.clear();
    // Hands over whatever the decoder still holds at the end of the file, so an incomplete last
    // character isn't silently lost.
    decoder.finish(decoded);
    window.add(decoded);
  } else {
    // A document's text comes back whole and goes through the same window, so offset, limit and
    // truncation work as for text files.
    auto [documentHeader, text] = readDocument(target, size, progress);
    header = std::move(documentHeader);
    window.add(text);
  }
  fd = sys::FileDescriptor{};

  const std::int64_t n = window.count();
  // Must precede the offset test, or an empty file would be answered with an error about the
  // offset.
  if (n == 0) return "(empty file: " + shown + ")";
  if (first > n)
    throw ToolCallError("offset " + std::to_string(first) + " is past the end of " + shown + " (" + std::to_string(n) +
                        " lines).");
  std::string body;
  // Holds the number of the last line shown, and so starts one before the first.
  std::int64_t lineNumber = first - 1;
  for (const auto& kept : window.kept()) {
    std::string line = kept.text;
    // The byte cut in the window can leave half a character at the end, which must be repaired
    // before the text is split into characters.
    if (!textcoding::isValidUTF8(line)) line = textcoding::toValidUTF8(line);
    auto characters = TextUnits::characters(line);
    if (kept.cut || characters.size() > maxLine) {
      // The distance from the start of the line to the first character too many is the length to
      // keep: with a maximum of 3, "abcde" gives 3 bytes and "abc" remains. A line already cut by
      // bytes but within the maximum keeps all it has and only gets the mark.
      std::size_t bytes = characters.size() > maxLine
                              ? static_cast<std::size_t>(characters[maxLine].data() - line.data())
                              : line.size();
      line = line.substr(0, bytes) + " … (line truncated)";
    }
    std::string entry = std::to_string(lineNumber + 1) + "\t" + line + "\n";
    // Only whole entries are added, number and tab included in the size. Stopping at the first
    // that doesn't fit keeps the numbers consecutive, so the note below can name the next offset.
    if (static_cast<std::int64_t>(body.size() + entry.size()) > limits.readBytes) break;
    body += entry;
    ++lineNumber;
  }
  std::string note;
  if (lineNumber < n)
    note = "… (" + shown + " has " + std::to_string(n) + " lines; showing " + std::to_string(first) + "-" +
           std::to_string(lineNumber) + ". Use offset " + std::to_string(lineNumber + 1) + " to continue.)\n";
  return header + body + note;
}

// Returns a header and the extracted text. The extension and the size are tested first, so the
// extractor runs only on listed types within the size limit.
std::pair<std::string, std::string> FileTools::readDocument(const ReadTarget& target, std::int64_t size,
                                                            const Progress& progress) const {
  const std::string& shown = target.shown;
  std::string extension = lowerExtension(target.resolved.url.filename().string());
  if (std::find(documentExtensions.begin(), documentExtensions.end(), extension) == documentExtensions.end())
    throw ToolCallError(binaryRefusal(shown, size));
  if (size > maxDocumentBytes)
    throw ToolCallError("'" + shown + "' is " + std::to_string(size / 1'048'576) +
                        " MB; read_file opens documents up to " + std::to_string(maxDocumentBytes / 1'048'576) +
                        " MB.");
  ChatKit::ExtractedDocument document;
  try {
    ChatKit::ExtractionProgress pages;
    // Without a progress receiver the callback stays empty. It captures by reference, which holds
    // because `progress` and `shown` outlive the extract call below.
    if (progress)
      pages = [&](int page, int count) {
        progress("Reading scanned page " + std::to_string(page) + " of " + std::to_string(count) + " in " + shown +
                 "…\n");
      };
    document = ChatKit::DocumentExtractor::extract(target.resolved.url, true, {recognitionLanguages, pages});
  } catch (const conc::CancellationError&) {
    // Cancellation has its own handler so that a stopped reading isn't reported as a binary file
    // by the last handler.
    throw ToolCallError("Reading '" + shown + "' was stopped before all its scanned pages were read.");
  } catch (const OrvaneCore::UserFacingError& error) {
    if (error.kind() == OrvaneCore::UserFacingError::Case::documentHasNoText)
      throw ToolCallError("'" + shown +
                          "' has no text that could be read (no text layer, and none was recognised in the picture).");
    throw ToolCallError("'" + shown + "' could not be read: " + error.message());
  } catch (...) {
    // Whatever else the extractor throws is taken to mean that the content doesn't fit its
    // extension, and gets the answer for binary files.
    throw ToolCallError(binaryRefusal(shown, size));
  }
  std::string upper;
  // Converts ASCII letters by hand, which doesn't depend on the process's locale.
  for (char c : extension) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string header = "(Text taken from " + upper + " file " + shown;
  int recognised = document.recognizedPages, skipped = document.skippedPages;
  // Says how much of the text comes from recognition, because such text can be wrong; an image has
  // no pages to count and gets its own wording.
  if (recognised > 0) {
    if (document.kind == ChatKit::ExtractedDocument::Kind::image)
      header += "; read from the picture, so it may hold mistakes";
    else if (recognised == 1)
      header += "; 1 scanned page was read from the picture and may hold mistakes";
    else
      header += "; " + std::to_string(recognised) + " scanned pages were read from the picture and may hold mistakes";
  }
  if (skipped > 0) header += "; " + std::to_string(skipped) + " scanned pages were not read";
  // The warning is needed because the text shown isn't what the file holds: an edit based on it
  // would match nothing, and a write would replace the document with plain text.
  header += ". This is not the file's own content: do not use edit_file or write_file on it.)\n";
  return {std::move(header), std::move(document.text)};
}

}  // namespace AgentKit
