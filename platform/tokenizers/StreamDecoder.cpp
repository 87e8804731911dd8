/*
 * Decodes a growing list of token ids and returns just the text that is new since the last report.
 * Both push and finish decode a window twice, without and with the pending ids, and return what
 * follows the common prefix. prefix_ <= read_ <= ids_.size() holds throughout: the ids between the
 * first two are context, those from read_ on are pending.
 */
#include <tokenizers/StreamDecoder.hpp>

namespace tokenizers {

namespace {
bool endsWithReplacement(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// Length of the common prefix of a and b, cut back to a character boundary.
std::size_t commonPrefix(const std::string& a, const std::string& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  while (n > 0 && n < b.size() && (static_cast<unsigned char>(b[n]) & 0xC0) == 0x80) --n;
  return n;
}
}  // namespace

StreamDecoder::StreamDecoder(Tokenizer tokenizer, bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)), skipSpecial_(skipSpecialTokens) {}

std::string StreamDecoder::push(int id) {
  ids_.push_back(id);
  const auto begin = ids_.begin() + static_cast<std::ptrdiff_t>(prefix_);
  const std::string before =
      tokenizer_.decode(std::vector<int>(begin, ids_.begin() + static_cast<std::ptrdiff_t>(read_)), skipSpecial_);
  const std::string now = tokenizer_.decode(std::vector<int>(begin, ids_.end()), skipSpecial_);
  // With no added text, or a U+FFFD at the end that may be an unfinished character, the id stays
  // pending and the window does not move.
  if (now.size() <= before.size() || endsWithReplacement(now)) return {};
  const std::size_t common = commonPrefix(before, now);
  // The ids just reported become the next context, so the window does not grow with the whole
  // stream.
  prefix_ = read_;
  read_ = ids_.size();
  return now.substr(common);
}

std::string StreamDecoder::finish() {
  if (read_ == ids_.size()) return {};
  const auto begin = ids_.begin() + static_cast<std::ptrdiff_t>(prefix_);
  const std::string before =
      tokenizer_.decode(std::vector<int>(begin, ids_.begin() + static_cast<std::ptrdiff_t>(read_)), skipSpecial_);
  const std::string now = tokenizer_.decode(std::vector<int>(begin, ids_.end()), skipSpecial_);
  prefix_ = read_ = ids_.size();
  return now.substr(commonPrefix(before, now));
}

}  // namespace tokenizers
