// The load options remembered per model key, kept in the file
// "model-load-options.json" in the application's data folder: one JSON
// object {"options": {key: record}} with sorted members, one per line.
#pragma once

#include <sys/StoreFile.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <Orvane/state/LoadOptions.hpp>

namespace Orvane {

struct LoadOptionsStore {
  static constexpr std::string_view fileName = "model-load-options.json";

  std::map<std::string, LoadOptions> options;  // by model key

  bool operator==(const LoadOptionsStore&) const = default;

  // The store in `file`; empty when the file is missing or cannot be read.
  // A file that does not decode is set aside and reported
  // (sys::readStoreFile) before the next save can replace it.
  static LoadOptionsStore read(const std::filesystem::path& file, const sys::StoreFileReporting& reporting = {});
  // Throws OrvaneCore::DecodingError when "options" is missing or any record
  // fails.
  static LoadOptionsStore decode(std::string_view text);

  // Members sorted, indented one per line, "/" written as "\/".
  std::string encoded() const;
  // Creates the folder when missing and replaces the file atomically; on an
  // error (thrown) the file is unchanged.
  void save(const std::filesystem::path& file) const;
};

}  // namespace Orvane
