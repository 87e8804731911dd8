// The outcome of importing models from another folder or application: the
// records registered, in order, and each model found but left out with the
// reason shown to the user.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <StorageKit/LocalModel.hpp>

namespace StorageKit {

struct ImportReport {
  struct Skipped {
    std::string path;    // the model file or folder
    std::string reason;  // a sentence fragment for the user
    bool operator==(const Skipped&) const = default;
  };

  std::vector<LocalModel> imported;
  std::vector<Skipped> skipped;

  bool operator==(const ImportReport&) const = default;

  // Runs one registration: its record goes to `imported`, anything it
  // throws becomes a `Skipped` line for `path`.
  template <class Registration>
  void add(const std::string& path, Registration&& registration);
};

// The reason text for a failed registration: a user-facing error's message;
// "not a readable GGUF file (<case>)" for a GGUF reading error; otherwise the
// error's own description.
std::string skipReason(const std::exception& error);
// The same for whatever was thrown; a non-standard exception gets a general text.
std::string skipReason(const std::exception_ptr& error);

template <class Registration>
void ImportReport::add(const std::string& path, Registration&& registration) {
  try {
    imported.push_back(registration());
  } catch (...) {
    skipped.push_back({path, skipReason(std::current_exception())});
  }
}

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::ImportReport::Skipped> {
  std::size_t operator()(const StorageKit::ImportReport::Skipped& s) const noexcept;
};

template <>
struct std::hash<StorageKit::ImportReport> {
  std::size_t operator()(const StorageKit::ImportReport& r) const noexcept;
};
