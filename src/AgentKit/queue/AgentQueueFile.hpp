// The messages that wait for busy coding agents, for all chat threads, and
// the JSON file that keeps them across a quit or a crash: an object with
// "version" and "sessions" (one object per thread with its "texts" and its
// "thread" id), written with sorted keys, atomically.
#pragma once

#include <sys/StoreFile.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <OrvaneCore/ids/UUID.hpp>

namespace AgentKit {

struct AgentQueueFile {
  using Keep = std::function<bool(const OrvaneCore::UUID& thread, const std::vector<std::string>& texts)>;

  // No thread maps to an empty list; no text is empty or starts or ends with
  // white space or line breaks.
  std::map<OrvaneCore::UUID, std::vector<std::string>> waiting;

  // Each text trimmed at both ends; those left empty dropped.
  static std::vector<std::string> cleaned(const std::vector<std::string>& texts);
  // The first list followed by the second, cleaned.
  static std::vector<std::string> merged(const std::vector<std::string>& first, const std::vector<std::string>& second);

  std::vector<std::string> texts(const OrvaneCore::UUID& thread) const;
  // An empty cleaned list removes the thread.
  void setTexts(const std::vector<std::string>& texts, const OrvaneCore::UUID& thread);
  std::set<OrvaneCore::UUID> threads() const;
  void keep(const Keep& where);

  // An empty value when the file is missing or cannot be read; a file that
  // is not the expected JSON is set aside and reported (sys::readStoreFile).
  static AgentQueueFile load(const std::filesystem::path& url, const sys::StoreFileReporting& reporting = {});
  // Throws std::runtime_error when the bytes are not a queue file.
  static AgentQueueFile decode(std::string_view bytes);
  // Writes the kept threads, or removes the file when none is kept. Throws
  // std::filesystem::filesystem_error or std::system_error.
  void save(const std::filesystem::path& url, const Keep& keeping = {}) const;
  // The bytes that save writes.
  std::string encoded(const Keep& keeping = {}) const;

  bool operator==(const AgentQueueFile&) const = default;
};

}  // namespace AgentKit
