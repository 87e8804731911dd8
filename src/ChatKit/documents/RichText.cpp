/*
 * Turns three document formats into plain UTF-8 text, each by its own route. RTF is scanned byte
 * by byte: ordinary bytes gather in a pending run, which is converted through the current code
 * page whenever a group ends, other text has to follow it, or the input runs out. OpenDocument
 * text is walked as XML events, with a stack of open paragraphs that empties into the result as
 * each one closes. Word files go to a child process whose output is read from a pipe under a time
 * and a size limit, and the child is reaped before its exit status is judged.
 */
#include <ChatKit/documents/RichText.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/XmlEvents.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <textcoding/UTF8.hpp>

namespace ChatKit::RichText {

namespace {

// ---- RTF ----

void appendCodePoint(std::string& out, char32_t c) {
  // Surrogates have no UTF-8 encoding of their own, so an unpaired half becomes U+FFFD.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  textcoding::appendUTF8(out, c);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Bytes of the document's code page to UTF-8.
class CodePage {
 public:
  // A name that does not open leaves the converter chosen earlier in place.
  void select(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> opened(ucnv_open(name.c_str(), &status));
    if (U_SUCCESS(status) && opened) converter_ = std::move(opened);
  }
  // 65001 bypasses the converter, and any other number switches back to it. For 932, "windows-932"
  // is tried first, then "cp932" if no converter is held by then.
  void selectNumber(long number) {
    if (number == 65001) {
      utf8_ = true;
      return;
    }
    utf8_ = false;
    select("windows-" + std::to_string(number));
    if (number != 1252 && !converter_) select("cp" + std::to_string(number));
  }
  void appendTo(std::string& out, const std::string& bytes) {
    if (bytes.empty()) return;
    if (utf8_) {
      // The run is judged as a whole: one malformed sequence turns all of it into a single U+FFFD.
      out += textcoding::isValidUTF8(bytes) ? bytes : std::string("\xEF\xBF\xBD");
      return;
    }
    // A document that names no code page is read as windows-1252.
    if (!converter_) select("windows-1252");
    if (!converter_) {
      // With no converter at all, each byte becomes the code point of the same number, so 0xE9
      // gives U+00E9.
      for (unsigned char c : bytes) appendCodePoint(out, c);
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter_.get(), status);
    if (U_FAILURE(status)) return;
    text.toUTF8String(out);
  }

 private:
  std::unique_ptr<UConverter, ConverterCloser> converter_;
  bool utf8_ = false;
};

// Matches the exact word, and is asked only about a control word that comes first in its group. A
// match drops the text up to the group's closing brace, nested groups included, because they start
// from a copy of the outer state.
bool ignoredDestination(std::string_view word) {
  static constexpr std::array<std::string_view, 15> names = {
      "fonttbl",  "colortbl",  "stylesheet",         "info",      "pict",
      "filetbl",  "listtable", "listoverridetable",  "rsidtbl",   "generator",
      "xmlnstbl", "themedata", "colorschememapping", "datastore", "latentstyles"};
  for (auto name : names)
    if (word == name) return true;
  return false;
}

struct GroupState {
  bool ignored = false;
  long unicodeSkip = 1;
};

class RTFReader {
 public:
  explicit RTFReader(std::string_view rtf) : in_(rtf) {}

  std::string read() {
    if (!in_.starts_with("{\\rtf")) throw RichTextError("not an RTF document");
    std::vector<GroupState> stack;
    GroupState state;
    while (at_ < in_.size()) {
      const char c = in_[at_];
      if (c == '{') {
        ++at_;
        // 256 open groups are accepted; the next opening brace throws.
        if (static_cast<int>(stack.size()) >= maxRTFDepth) throw RichTextError("RTF groups nested too deeply");
        stack.push_back(state);
        destinationStart_ = true;
        continue;
      }
      if (c == '}') {
        ++at_;
        // The run is converted before the outer state returns, so text of this group keeps its
        // place in the output.
        flush();
        if (stack.empty()) break;  // the document's last brace
        state = stack.back();
        stack.pop_back();
        skip_ = 0;
        destinationStart_ = false;
        continue;
      }
      if (c == '\\') {
        ++at_;
        controlSymbol(state);
        continue;
      }
      ++at_;
      destinationStart_ = false;
      if (c == '\r' || c == '\n') continue;
      if (skipOne()) continue;
      if (state.ignored) continue;
      pending_ += c;
    }
    flush();
    return out_;
  }

 private:
  // A character that stands in for the last \u is dropped.
  bool skipOne() {
    if (skip_ <= 0) return false;
    --skip_;
    return true;
  }

  // Pending bytes came earlier in the document, so they are flushed first to keep the order.
  void emit(GroupState& state, std::string_view text) {
    if (state.ignored) return;
    flush();
    out_ += text;
  }

  void flush() {
    codePage_.appendTo(out_, pending_);
    pending_.clear();
  }

  void controlSymbol(GroupState& state) {
    if (at_ >= in_.size()) return;
    const char c = in_[at_];
    // Remembered before the flag is cleared: only the first control after an opening brace may
    // name a destination.
    const bool atStart = destinationStart_;
    destinationStart_ = false;
    if (std::isalpha(static_cast<unsigned char>(c))) {
      const std::size_t start = at_;
      while (at_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[at_]))) ++at_;
      const std::string_view word = in_.substr(start, at_ - start);
      std::optional<long> parameter;
      const std::size_t numberStart = at_;
      if (at_ < in_.size() && in_[at_] == '-') ++at_;
      long value = 0;
      bool digits = false;
      while (at_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[at_]))) {
        // Further digits are consumed but not added once the value reaches 100,000,000. It
        // therefore stays at or below 999,999,999, which fits even a 32-bit long.
        if (value < 100'000'000) value = value * 10 + (in_[at_] - '0');
        ++at_;
        digits = true;
      }
      if (digits)
        parameter = in_[numberStart] == '-' ? -value : value;
      else
        at_ = numberStart;
      // One space ends a control word and belongs to it; a second space is text.
      if (at_ < in_.size() && in_[at_] == ' ') ++at_;
      controlWord(state, word, parameter, atStart);
      return;
    }
    ++at_;
    switch (c) {
      case '\'': {
        if (at_ + 2 > in_.size()) return;
        const std::string hex(in_.substr(at_, 2));
        at_ += 2;
        if (skipOne() || state.ignored) return;
        char* end = nullptr;
        const long byte = std::strtol(hex.c_str(), &end, 16);
        // The byte joins the pending run instead of being converted at once, so a character
        // spelled as two escapes, such as \'82\'a0 in code page 932, reaches the converter whole.
        if (end == hex.c_str() + 2) pending_ += static_cast<char>(byte);
        return;
      }
      case '*': state.ignored = true; return;
      case '\\':
      case '{':
      case '}':
        if (skipOne()) return;
        if (!state.ignored) pending_ += c;
        return;
      case '~':
        if (!skipOne()) emit(state, "\xC2\xA0");
        return;
      case '_':
        if (!skipOne()) emit(state, "-");
        return;
      case '\n':
      case '\r':
        if (!skipOne()) emit(state, "\n");
        return;
      default: skipOne(); return;  // \- (optional hyphen), \: and others carry no text
    }
  }

  void controlWord(GroupState& state, std::string_view word, std::optional<long> parameter, bool atStart) {
    if (word == "bin") {
      // Raw bytes follow, which may hold anything, braces included.
      const auto count = static_cast<std::size_t>(std::max(0L, parameter.value_or(0)));
      // Comparing with the bytes that remain avoids overflow in at_ + count; a count past the end
      // moves to the end.
      at_ = count > in_.size() - at_ ? in_.size() : at_ + count;
      return;
    }
    if (word == "uc") {
      state.unicodeSkip = std::max(0L, parameter.value_or(1));
      return;
    }
    if (word == "u" && parameter) {
      long value = *parameter;
      // RTF writes values above 32767 as negative 16-bit numbers: -10179 becomes 55357, which is
      // 0xD83D.
      if (value < 0) value += 65536;
      if (!state.ignored) {
        flush();
        // A pair of \u halves of a character beyond the first plane.
        if (value >= 0xD800 && value <= 0xDBFF) {
          // Nothing is written yet; the high half waits for its low half. 0xD83D followed by
          // 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
          highSurrogate_ = static_cast<char32_t>(value);
        } else if (value >= 0xDC00 && value <= 0xDFFF && highSurrogate_) {
          appendCodePoint(out_, 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (static_cast<char32_t>(value) - 0xDC00));
          highSurrogate_ = 0;
        } else {
          appendCodePoint(out_, static_cast<char32_t>(value));
        }
      }
      skip_ = state.unicodeSkip;
      return;
    }
    if (skipOne()) return;
    if (word == "ansicpg" && parameter)
      codePage_.selectNumber(*parameter);
    else if (word == "mac")
      codePage_.select("macintosh");
    else if (word == "pc")
      codePage_.select("ibm-437");
    else if (word == "pca")
      codePage_.select("ibm-850");
    else if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row")
      emit(state, "\n");
    else if (word == "tab" || word == "cell")
      emit(state, "\t");
    else if (word == "emdash")
      emit(state, "\u2014");
    else if (word == "endash")
      emit(state, "\u2013");
    else if (word == "bullet")
      emit(state, "\u2022");
    else if (word == "lquote")
      emit(state, "\u2018");
    else if (word == "rquote")
      emit(state, "\u2019");
    else if (word == "ldblquote")
      emit(state, "\u201C");
    else if (word == "rdblquote")
      emit(state, "\u201D");
    else if (atStart && ignoredDestination(word))
      state.ignored = true;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
  std::string pending_;  // code-page bytes not yet converted
  CodePage codePage_;
  long skip_ = 0;
  char32_t highSurrogate_ = 0;
  bool destinationStart_ = false;
};

// ---- OpenDocument text ----

constexpr std::string_view textNamespace = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
// 256 MiB, the budget for content.xml.
constexpr std::int64_t odtByteBudget = 268'435'456;

// Text counts only while a paragraph or heading is open. A paragraph nested in another, such as
// one in a footnote, closes first and so comes out on a line before the one around it.
class ODTWalk final : public XmlEvents {
 public:
  std::string result;

  void startElement(std::string_view uri, std::string_view name, const Attributes& attributes) override {
    if (uri != textNamespace) return;
    if (name == "p" || name == "h") {
      lines_.emplace_back();
    } else if (!lines_.empty() && name == "tab") {
      lines_.back() += '\t';
    } else if (!lines_.empty() && name == "line-break") {
      lines_.back() += '\n';
    } else if (!lines_.empty() && name == "s") {
      long count = 1;
      // A missing count means one space. An unreadable or zero count is raised to 1, and the cap
      // of 10,000 bounds what one small element can add.
      for (const auto& [key, value] : attributes)
        if (key == "c") count = std::clamp(std::strtol(std::string(value).c_str(), nullptr, 10), 1L, 10'000L);
      lines_.back().append(static_cast<std::size_t>(count), ' ');
    }
  }
  void endElement(std::string_view uri, std::string_view name) override {
    if (uri != textNamespace || (name != "p" && name != "h") || lines_.empty()) return;
    if (!result.empty()) result += '\n';
    result += lines_.back();
    lines_.pop_back();
  }
  void characters(std::string_view text) override {
    if (!lines_.empty()) lines_.back() += text;
  }

 private:
  std::vector<std::string> lines_;  // paragraphs being read, innermost last
};

// ---- Word .doc through antiword ----

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string rtfText(std::string_view rtf) { return RTFReader(rtf).read(); }

std::string odtText(std::string_view bytes) {
  ZipArchive archive(bytes);
  std::int64_t budget = odtByteBudget;
  const std::string content = archive.data("content.xml", budget);
  ODTWalk walk;
  std::int64_t elements = DocumentLimits::maxElements;
  // Has to come before the parse, which draws on this budget.
  walk.spendElementsFrom(elements);
  // A parse error discards the text gathered so far; no partial document is returned.
  if (!walk.parse(content, true)) throw ZipArchive::ZipError::corrupt();
  return walk.result;
}

std::string docText(const std::filesystem::path& file) {
  static const char* const program = "/usr/bin/antiword";
  // An absolute path starts with a slash, so a file name that begins with a hyphen cannot be taken
  // for an option.
  const std::string path = std::filesystem::absolute(file).string();
  int pipeEnds[2];
  // Close-on-exec keeps both original ends out of the child; only the copy made on its standard
  // output survives.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw RichTextError("cannot make a pipe");
  Descriptor readEnd{pipeEnds[0]}, writeEnd{pipeEnds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::array<std::string, 6> arguments = {"antiword", "-w", "0", "-m", "UTF-8.txt", path};
  // One slot more than the arguments: the last stays null and ends the list.
  std::array<char*, 7> argv{};
  for (std::size_t i = 0; i < arguments.size(); ++i) argv[i] = arguments[i].data();
  std::string pathVariable = "PATH=/usr/bin:/bin";
  std::array<char*, 2> environment = {pathVariable.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw RichTextError("antiword could not be started");
  ::close(writeEnd.fd);
  // The parent's write end must be closed, or the read below would never see the end of the
  // output. Setting -1 stops the destructor from closing the number again.
  writeEnd.fd = -1;

  std::string output;
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + docTimeLimit;
  std::array<char, 65536> buffer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    pollfd waiting{readEnd.fd, POLLIN, 0};
    // Waits at most a second at a time and never past the deadline; the loop then works out the
    // time left anew.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failed = true;
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(readEnd.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Tested before appending, so output never exceeds the limit. Too much text fails the whole
    // conversion instead of being cut short.
    if (output.size() + static_cast<std::size_t>(n) > maxDocOutputBytes) {
      failed = true;
      break;
    }
    output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Must precede waitpid: until the child is reaped, its id cannot pass to another process.
  if (failed) ::kill(child, SIGKILL);  // the converter started above, by its own id
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // Output counts only after a normal exit with status 0, so text from a converter that crashed or
  // reported an error is dropped.
  if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw RichTextError("antiword could not read the file");
  auto decoded = DocumentExtractor::decodeText(output);
  if (!decoded) throw RichTextError("antiword gave text that is not readable");
  return *decoded;
}

}  // namespace ChatKit::RichText
