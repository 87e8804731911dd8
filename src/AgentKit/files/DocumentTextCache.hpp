// The text of documents (PDF, Office, RTF, EPUB) that searches read, kept for
// the whole process so repeated searches do not extract them again. An entry
// stands while the file's size and modification time are unchanged; a failed
// extraction is remembered too. Past the character budget the cache empties.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace AgentKit {

class DocumentTextCache {
 public:
  using Date = std::chrono::system_clock::time_point;
  static constexpr std::int64_t characterBudget = 40'000'000;

  struct Entry {
    std::int64_t size = 0;
    std::optional<Date> modified;
    std::optional<std::string> text;  // absent when extraction failed
  };

  static DocumentTextCache& shared();

  // The document's text, or nothing when it cannot be extracted.
  std::optional<std::string> text(const std::filesystem::path& file, std::int64_t size, std::optional<Date> modified);

 private:
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::int64_t characters_ = 0;
};

}  // namespace AgentKit
