// The per-day tally of the local server's requests, failed requests and
// tokens, by model, for the settings views; kept for 90 days and saved as the
// small JSON file "api-usage.json".
#pragma once

#include <sys/StoreFile.hpp>

#include <APIServerKit/core/RequestLogEntry.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace APIServerKit {

using Date = std::chrono::system_clock::time_point;

// The calendar whose days the history counts in: the user's time zone
// (localtime_r) or UTC.
struct UsageCalendar {
  enum class Zone { local, utc };
  Zone zone = Zone::local;

  static UsageCalendar current() { return {Zone::local}; }
  static UsageCalendar utc() { return {Zone::utc}; }

  struct Components {
    int year = 0, month = 0, day = 0;
  };
  Components components(Date date) const;
  // The same time of day `days` calendar days later (earlier when negative);
  // nothing when the date cannot be formed.
  std::optional<Date> addingDays(Date date, int days) const;
};

struct UsageHistory {
  static constexpr std::size_t keptDays = 90;
  static constexpr std::size_t modelsPerDay = 50;
  static constexpr const char* otherModelsKey = "(other)";

  struct Totals {
    std::int64_t requests = 0;
    std::int64_t errors = 0;
    std::int64_t tokens = 0;
    Totals& operator+=(const Totals& o);
    bool operator==(const Totals&) const = default;
  };

  struct Day {
    std::string id;  // "YYYY-MM-DD"
    std::map<std::string, Totals> models;
    Totals total() const;
    bool operator==(const Day&) const = default;
  };

  std::vector<Day> days;  // ascending by id, at most keptDays

  static std::string dayKey(Date date, const UsageCalendar& calendar);

  // Counts one answered request in its day; an entry older than every kept
  // day is dropped.
  void record(const RequestLogEntry& entry, const UsageCalendar& calendar);
  std::optional<Day> day(Date date, const UsageCalendar& calendar) const;
  // The sum over the last `count` calendar days, today included; zeros for
  // a count of 0 or less.
  Totals totals(int count, Date now, const UsageCalendar& calendar) const;

  // "api-usage.json" in the application's data folder.
  static std::filesystem::path defaultFile(const std::filesystem::path& dataFolder) {
    return dataFolder / "api-usage.json";
  }

  // Never fails: an empty history when the file is missing or cannot be
  // read; a file that is not a valid usage file is set aside and reported
  // (sys::readStoreFile).
  static UsageHistory load(const std::filesystem::path& file, const sys::StoreFileReporting& reporting = {});
  // Creates the folder when missing and replaces the file atomically.
  // Throws std::system_error or std::filesystem::filesystem_error.
  void save(const std::filesystem::path& file) const;

  // The file's exact text.
  std::string encoded() const;

  bool operator==(const UsageHistory&) const = default;
};

}  // namespace APIServerKit
