// The numbered versions of a session's plan: each plan the agent writes,
// each edit of the user and each return to an earlier plan, kept in the file
// "plan-history.json" of the session's folder. Every operation reads the file
// again; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/diff/UnifiedDiff.hpp>

namespace sys {
class Logger;
}

namespace AgentKit {

struct PlanVersion {
  enum class Author { agent, user };
  using Date = std::chrono::system_clock::time_point;

  std::int64_t number = 1;
  std::string text{};
  Author author = Author::agent;
  Date createdAt{};
  std::optional<Date> approvedAt{};
  std::optional<std::int64_t> restoredFrom{};

  // "Version 4 · version 2 again", "Version 1 · from the agent · approved".
  std::string label() const;
  bool operator==(const PlanVersion&) const = default;
};

class PlanHistory {
 public:
  static constexpr std::string_view fileName = "plan-history.json";
  static constexpr std::size_t maxVersions = 40;
  static constexpr std::size_t maxCharacters = 60'000;

  // `logger` receives save failures and damaged files moved aside; none is fine.
  explicit PlanHistory(const std::filesystem::path& folder, const sys::Logger* logger = nullptr);

  const std::filesystem::path& file() const { return file_; }

  // Sorted by number; empty when the file is missing or does not decode.
  std::vector<PlanVersion> load() const;
  // None for a blank text; the latest version when its text is the same.
  std::optional<PlanVersion> record(std::string_view text, PlanVersion::Author author, PlanVersion::Date at) const;
  std::optional<PlanVersion> approveLatest(const std::optional<std::string>& editedText, PlanVersion::Date at) const;
  std::optional<PlanVersion> restore(std::int64_t number, PlanVersion::Date at) const;
  // Failures are logged, never reported. A file that is there but does not
  // decode is first moved aside ("plan-history.json.unreadable-" and the UTC
  // time), so a damaged file does not silently lose its plans.
  void save(const std::vector<PlanVersion>& versions) const;

  static std::optional<PlanVersion> pendingRestore(const std::vector<PlanVersion>& versions);
  static std::optional<UnifiedDiff> diff(std::int64_t number, const std::vector<PlanVersion>& versions);
  // Dates as "yyyy-MM-dd HH:mm" in the named time zone (an IANA name).
  static std::string markdown(const std::vector<PlanVersion>& versions, std::string_view title,
                              std::string_view timeZone);
  static std::vector<PlanVersion> pruned(std::vector<PlanVersion> versions);

  // The file's JSON text, and the versions it holds (throws when it does not decode).
  static std::string encode(const std::vector<PlanVersion>& versions);
  static std::vector<PlanVersion> decode(std::string_view bytes);

 private:
  std::filesystem::path file_;
  const sys::Logger* logger_;
};

}  // namespace AgentKit
