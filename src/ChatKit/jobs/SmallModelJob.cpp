/*
 * Builds the request shared by small jobs and offers text helpers that work on whole characters
 * rather than bytes, except the word count, which scans bytes for spaces. The helpers keep no
 * state and return their own strings.
 */
#include <ChatKit/jobs/SmallModelJob.hpp>

#include <map>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::SmallModelJob {

namespace TU = OrvaneCore::TextUnits;

EngineKit::ChatRequest request(const std::string& model, std::vector<EngineKit::ChatMessage> messages,
                               double temperature, std::optional<std::int64_t> maxTokens) {
  std::map<std::string, EngineKit::JSONValue> kwargs{{"enable_thinking", EngineKit::JSONValue(false)}};
  return EngineKit::ChatRequest(model, std::move(messages), temperature, std::nullopt, maxTokens, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::move(kwargs));
}

std::string trimmed(std::string_view text, std::u32string_view decoration) {
  // Only a character of a single code point can be dropped, so a decoration sign followed by a
  // combining mark stays.
  auto drop = [&](std::string_view ch) {
    const auto cps = TU::codePoints(ch);
    return cps.size() == 1 && (TU::isWhiteSpace(cps[0]) || decoration.find(cps[0]) != std::u32string_view::npos);
  };
  const auto chars = TU::characters(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && drop(chars[begin])) ++begin;
  while (end > begin && drop(chars[end - 1])) --end;
  if (begin == end) return {};
  // The characters are views into the text, so the result is copied in one piece from the first
  // kept byte to the end of the last.
  const char* first = chars[begin].data();
  const char* last = chars[end - 1].data() + chars[end - 1].size();
  return std::string(first, last);
}

std::size_t words(std::string_view text) {
  std::size_t count = 0;
  bool inWord = false;
  for (char c : text) {
    // Other white space does not separate: "a  b" counts 2, but "a" and "b" with a line break
    // between them count 1.
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

std::string trailingCharacters(std::string_view text, std::size_t count) {
  const auto chars = TU::characters(text);
  if (chars.size() <= count) return std::string(text);
  // With 5 characters and a count of 2, the copy starts at index 3.
  const auto& first = chars[chars.size() - count];
  return std::string(text.substr(static_cast<std::size_t>(first.data() - text.data())));
}

}  // namespace ChatKit::SmallModelJob
