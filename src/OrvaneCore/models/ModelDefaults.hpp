// The user's pick of a model for each side job, and the ordered list of
// choices to try for a job: its own pick, the picks it falls back to, and for
// the text jobs the chat's own model last. Stored as plain JSON data.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvaneCore/models/ModelChoice.hpp"

namespace OrvaneCore {

struct ModelDefaults {
  std::map<ModelJob, ModelChoice> refs;

  // The table read from stored JSON data. Nothing, unreadable data or a top
  // level that is not an object give an empty table; entries that cannot be
  // read (unknown job, null, not a valid choice) are skipped one by one.
  static ModelDefaults fromJSONData(const std::optional<std::string>& data);
  // The JSON object of job text values to choices; nothing when encoding fails.
  std::optional<std::string> jsonData() const;

  std::optional<ModelChoice> choice(ModelJob job) const;
  // Writing nothing removes the job's pick.
  void setChoice(ModelJob job, std::optional<ModelChoice> choice);

  // The choices to try for `job`, best first, without duplicates. `fallback`
  // stands in for the helper's pick when the helper has none.
  std::vector<ModelChoice> candidates(ModelJob job, const std::optional<ModelChoice>& fallback = std::nullopt) const;
  std::optional<ModelChoice> resolvedChoice(ModelJob job) const;

  bool operator==(const ModelDefaults&) const = default;
};

}  // namespace OrvaneCore
