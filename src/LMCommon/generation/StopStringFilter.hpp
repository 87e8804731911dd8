// Passes generated text through, ends it at the first occurrence of any stop
// string (which is never emitted), and holds back a tail that could still
// begin a stop string so no part of one leaks before the match completes.
// Lengths are counted in user-perceived characters (grapheme clusters) and
// canonically equivalent characters compare equal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

class StopStringFilter {
 public:
  explicit StopStringFilter(std::vector<std::string> stopStrings);

  // (text to emit now, stopped after this call).
  std::pair<std::optional<std::string>, bool> feed(const std::string& text);
  // The held-back text at the end of the stream, unless stopped.
  std::optional<std::string> flush();

  const std::vector<std::string>& stopStrings() const { return stopStrings_; }
  const std::string& buffer() const { return buffer_; }
  bool stopped() const { return stopped_; }

 private:
  struct Characters {
    std::vector<std::string> text;  // each grapheme cluster as received
    std::vector<std::string> keys;  // its canonical (NFC) form, for comparison
  };
  static Characters split(const std::string& text);

  std::vector<std::string> stopStrings_;
  std::vector<Characters> stopCharacters_;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace LMCommon
