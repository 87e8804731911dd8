// Checks a decoded catalogue for consistency: schema version, tiers, unique
// ids, each engine's file rules, references between records and beginner
// picks. Errors reject a document whole; warnings mark what the rest of the
// program skips. A separate check estimates whether every beginner pick fits
// on a reference machine of its memory tier.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <CatalogKit/Catalogue.hpp>

namespace CatalogKit {

struct CatalogueIssue {
  enum class Severity { error, warning };
  Severity severity = Severity::error;
  std::string message;

  // "error: …" or "warning: …".
  std::string description() const;
  bool operator==(const CatalogueIssue&) const = default;
};

namespace CatalogueValidator {
// Every finding, in the order of the rules.
std::vector<CatalogueIssue> validate(const Catalogue& catalogue);
std::vector<CatalogueIssue> errors(const Catalogue& catalogue);
// Picks that do not run great on a reference machine of their tier; "Runs
// OK" on the 8 GB tier is only a warning.
std::vector<CatalogueIssue> pickFitIssues(const Catalogue& catalogue);
}  // namespace CatalogueValidator

}  // namespace CatalogKit

template <>
struct std::hash<CatalogKit::CatalogueIssue> {
  std::size_t operator()(const CatalogKit::CatalogueIssue& i) const noexcept;
};
