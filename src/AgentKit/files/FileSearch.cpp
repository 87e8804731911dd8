// The search tool of FileTools: an ICU regular expression over every text
// file and document of the project, line by line.
#include <AgentKit/files/FileTools.hpp>

#include <AgentKit/diff/UnifiedDiff.hpp>
#include <AgentKit/files/DocumentTextCache.hpp>
#include <AgentKit/files/TextFileEncoding.hpp>
#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/tools/ToolCallError.hpp>
#include <OrvaneCore/text/Glob.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/Log.hpp>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

// Steps of ICU's match engine allowed for one line (on the order of
// milliseconds each): a pathological pattern cannot hang the session, and a
// line that runs out of time counts as no match. After a few such lines the
// pattern gets a much shorter limit, so a tree full of them stays bounded.
constexpr int32_t matchTimeLimit = 100;
constexpr int32_t exhaustedTimeLimit = 2;
constexpr std::int64_t timeOutsBeforeShortLimit = 10;
constexpr std::size_t shownLineCharacters = 300;

std::string searchExtension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return OrvaneCore::TextUnits::lowercased(std::string_view(path).substr(dot + 1));
}

struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// The search's own end: its time ran out or its turn was stopped. ICU asks
// it while it matches a line, so a slow pattern stops within one step.
class SearchStop {
 public:
  explicit SearchStop(const SearchBudget& budget)
      : deadline_(conc::BootClock::now() + std::clamp(budget.time, conc::Duration::zero(), SearchBudget::longest)),
        token_(budget.token) {}

  bool due() {
    if (!cancelled_ && token_ && token_->isCancelled()) cancelled_ = true;
    if (!cancelled_ && !outOfTime_ && conc::BootClock::now() >= deadline_) outOfTime_ = true;
    return cancelled_ || outOfTime_;
  }
  bool cancelled() const { return cancelled_; }
  bool outOfTime() const { return outOfTime_; }

  static UBool U_CALLCONV keepMatching(const void* context, int32_t) {
    return !static_cast<SearchStop*>(const_cast<void*>(context))->due();
  }

 private:
  conc::Instant deadline_;
  std::optional<conc::CancellationToken> token_;
  bool cancelled_ = false;
  bool outOfTime_ = false;
};

}  // namespace

std::string FileTools::search(std::string_view pattern, std::optional<std::string_view> globText,
                              const SearchBudget& budget) const {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), 0,
      parseError, status));
  if (U_FAILURE(status) || !compiled)
    throw ToolCallError("'" + std::string(pattern) + "' is not a valid regular expression.");
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
  if (U_FAILURE(status) || !matcher)
    throw ToolCallError("'" + std::string(pattern) + "' is not a valid regular expression.");
  matcher->setTimeLimit(matchTimeLimit, status);
  SearchStop stop(budget);
  matcher->setMatchCallback(&SearchStop::keepMatching, &stop, status);

  std::optional<OrvaneCore::Glob> glob;
  if (globText && !globText->empty()) glob.emplace(std::string(*globText));

  std::vector<std::string> results;
  std::vector<std::string> deniedFiles;
  std::int64_t examined = 0, documents = 0, timedOut = 0;
  bool capped = false, documentMatched = false;
  const auto& searchable = documentExtensions;
  const auto searchableEnd = searchable.begin() + searchableDocumentCount;

  auto unopened = walk(ResolvedPath{root_.url(), ""}, [&](const std::string& relative, bool isFolder) {
    if (stop.due()) return WalkStep::stop;
    if (isFolder) return WalkStep::proceed;
    if (glob) {
      bool keep = glob->isNamePattern() ? glob->matchesName(relative.substr(relative.rfind('/') + 1))
                                        : glob->matchesPath(relative);
      if (!keep) return WalkStep::proceed;
    }
    if (protectSecrets && SecretFiles::isSecret(relative)) return WalkStep::proceed;
    if (++examined > limits.searchFiles) {
      capped = true;
      return WalkStep::stop;
    }
    // The walk never passes through a link, so only an entry that is itself
    // a link needs resolving (one that leads out of the project is skipped).
    ResolvedPath resolved{root_.path() + "/" + relative, relative};
    struct stat st {};
    if (::lstat(resolved.url.c_str(), &st) != 0) return WalkStep::proceed;
    if (S_ISLNK(st.st_mode)) {
      try {
        resolved = root_.resolve(relative, false);
      } catch (const PathError&) {
        return WalkStep::proceed;
      }
      if (::stat(resolved.url.c_str(), &st) != 0) return WalkStep::proceed;
      // "innocent.txt" may lead to ".env".
      if (protectSecrets && SecretFiles::isSecret(resolved.relative)) return WalkStep::proceed;
    }
    // Only regular files are read: a FIFO or device would block or never end.
    if (!S_ISREG(st.st_mode)) return WalkStep::proceed;
    const auto size = static_cast<std::int64_t>(st.st_size);
    std::string extension = searchExtension(relative);
    bool isDocument = !extension.empty() && std::find(searchable.begin(), searchableEnd, extension) != searchableEnd;
    std::string text;
    if (isDocument) {
      if (size > limits.searchDocumentBytes || documents >= limits.searchDocuments) return WalkStep::proceed;
      ++documents;
      auto modified =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      auto extracted = DocumentTextCache::shared().text(resolved.url, size, modified);
      if (!extracted) return WalkStep::proceed;
      text = std::move(*extracted);
    } else {
      if (size > limits.searchFileBytes) return WalkStep::proceed;
      auto read =
          readRegularFile(root_.descriptor(), resolved.relative, static_cast<std::size_t>(limits.searchFileBytes));
      if (!read) {
        if (openErrno(resolved.url.string(), false)) deniedFiles.push_back(relative);
        return WalkStep::proceed;
      }
      auto decoded = TextFileEncodings::decode(read->bytes, true);
      if (!decoded) return WalkStep::proceed;
      text = std::move(decoded->text);
    }
    UErrorCode textStatus = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &textStatus));
    if (U_FAILURE(textStatus)) return WalkStep::proceed;
    matcher->reset(utext.get());
    std::int64_t lineNumber = 0;
    for (auto line : UnifiedDiff::lines(text)) {
      ++lineNumber;
      auto start = static_cast<int64_t>(line.data() - text.data());
      UErrorCode lineStatus = U_ZERO_ERROR;
      matcher->region(start, start + static_cast<int64_t>(line.size()), lineStatus);
      bool found = U_SUCCESS(lineStatus) && matcher->find(lineStatus);
      if (lineStatus == U_REGEX_STOPPED_BY_CALLER || stop.due()) return WalkStep::stop;
      if (lineStatus == U_REGEX_TIME_OUT) {
        if (++timedOut == timeOutsBeforeShortLimit) {
          UErrorCode limitStatus = U_ZERO_ERROR;
          matcher->setTimeLimit(exhaustedTimeLimit, limitStatus);
        }
        found = false;
      } else if (U_FAILURE(lineStatus)) {
        found = false;
      }
      if (!found) continue;
      if (static_cast<std::int64_t>(results.size()) >= limits.searchResults) {
        capped = true;
        return WalkStep::stop;
      }
      if (isDocument) documentMatched = true;
      std::string shown(line);
      auto characters = OrvaneCore::TextUnits::characters(shown);
      if (characters.size() > shownLineCharacters)
        shown = shown.substr(0, static_cast<std::size_t>(characters[shownLineCharacters].data() - shown.data())) + " …";
      results.push_back(relative + ":" + std::to_string(lineNumber) + ": " + shown);
    }
    return WalkStep::proceed;
  });
  if (stop.cancelled()) throw conc::CancellationError();
  if (timedOut > 0 && logger)
    logger->notice("search: " + std::to_string(timedOut) + " line(s) ran out of matching time and count as no match");

  std::string note = deniedNote(unopened, deniedFiles, "searched");
  if (stop.outOfTime()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::clamp(budget.time, conc::Duration::zero(), SearchBudget::longest));
    note = "\n… (the search stopped after " + std::to_string(seconds.count()) +
           " s, before every file was read; narrow the pattern or add a glob)" + note;
  }
  if (results.empty()) {
    std::string out = "No matches for /" + std::string(pattern) + "/";
    if (globText) out += " in " + std::string(*globText);
    return out + "." + note;
  }
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) out += (i ? "\n" : "") + results[i];
  if (documentMatched)
    out +=
        "\n(Lines in PDF, Office, RTF and EPUB files are lines of their text as read_file shows it. Scanned pages and "
        "pictures are not searched.)";
  if (capped)
    out += "\n… (results capped at " + std::to_string(limits.searchResults) + "; narrow the pattern or add a glob)";
  return out + note;
}

}  // namespace AgentKit
