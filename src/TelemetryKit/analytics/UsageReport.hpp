// The batches the usage-report client posts, as values, and their wire form
// (the protocol-buffer messages of UsageReport.proto, through nanopb).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace TelemetryKit {

using ReportValue = std::variant<std::string, std::int64_t>;

struct ReportEvent {
  std::string name;
  std::map<std::string, ReportValue> parameters;
  bool operator==(const ReportEvent&) const = default;
};

struct ReportNonFatal {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;
  std::vector<std::string> breadcrumbs;
  bool operator==(const ReportNonFatal&) const = default;
};

struct ReportBatch {
  std::map<std::string, std::string> consent;
  std::vector<ReportEvent> events;
  std::map<std::string, std::string> customKeys;
  std::vector<ReportNonFatal> nonFatals;
  bool operator==(const ReportBatch&) const = default;
};

std::string encodeReport(const ReportBatch& batch);
// Nothing for bytes that are not a well-formed batch.
std::optional<ReportBatch> decodeReport(std::string_view bytes);

}  // namespace TelemetryKit
