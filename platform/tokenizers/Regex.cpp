/*
 * Finds non-overlapping matches as byte ranges, with Oniguruma for regexes and plain search for
 * literals. A Pattern holds one or the other, and its findAll chooses by whether `regex_` is set;
 * replaceAll builds on the same ranges.
 */
#include <tokenizers/Regex.hpp>

#include <tokenizers/TokenizerError.hpp>
#include <tokenizers/Unicode.hpp>

#include <oniguruma.h>

#include <memory>
#include <mutex>

namespace tokenizers {

namespace {
// call_once lets several threads build their first Regex together: one initialises the library
// while the others wait.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}
}  // namespace

Regex::Regex(const std::string& pattern) {
  initialiseOnce();
  regex_t* reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r =
      onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, r, &info);
    throw TokenizerError(TokenizerError::Kind::Format,
                         "invalid regular expression '" + pattern + "': " + reinterpret_cast<char*>(message));
  }
  // Stored only after success; when a constructor throws, its destructor does not run.
  regex_ = reg;
}

Regex::~Regex() {
  if (regex_) onig_free(static_cast<regex_t*>(regex_));
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::findAll(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto* reg = static_cast<regex_t*>(regex_);
  // The region belongs to this call alone and is freed on each way out; the 1 frees the struct
  // along with its arrays.
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // The search gets the whole text and a later start, so lookbehind can still see what precedes
    // `pos`.
    const int r = onig_search(reg, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH or an engine error: no further matches
    const auto mb = static_cast<std::size_t>(region->beg[0]);
    const auto me = static_cast<std::size_t>(region->end[0]);
    if (me > mb) {
      out.emplace_back(mb, me);
      pos = me;
    } else {
      if (mb >= text.size()) break;
      // Without this step an empty match would be found again forever; a step of one byte could
      // land inside a character.
      pos = mb + unicode::charLength(text, mb);
    }
    onig_region_clear(region.get());
  }
  return out;
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::regex(const std::string& pattern) {
  Pattern p;
  // A Regex cannot be copied, so copies of a Pattern share the compiled one.
  p.regex_ = std::make_shared<const Regex>(pattern);
  return p;
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::findAll(std::string_view text) const {
  if (regex_) return regex_->findAll(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty literal would be found at the same position forever.
  if (literal_.empty()) return out;
  for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
       pos = text.find(literal_, pos + literal_.size()))
    out.emplace_back(pos, pos + literal_.size());
  return out;
}

std::string Pattern::replaceAll(std::string_view text, std::string_view content) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& [b, e] : findAll(text)) {
    out.append(text.substr(last, b - last));
    out.append(content);
    last = e;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace tokenizers
