/*
 * Maps a ratio to one of four labels, and labels to titles and to integers in JSON and back.
 */
#include <FitKit/FitLabel.hpp>

#include <nlohmann/json.hpp>

namespace FitKit {

// Limits are inclusive, so exactly 0.9 still runs OK. NaN fails each comparison and drops through
// to the last return.
FitLabel fitLabel(double ratio) {
  if (ratio <= 0.7) return FitLabel::runsGreat;
  if (ratio <= 0.9) return FitLabel::runsOK;
  if (ratio <= 1.0) return FitLabel::tight;
  return FitLabel::tooBig;
}

std::string_view title(FitLabel label) {
  switch (label) {
    case FitLabel::runsGreat: return "Runs great";
    case FitLabel::runsOK: return "Runs OK";
    case FitLabel::tight: return "Tight";
    case FitLabel::tooBig: return "Too big";
  }
  return "Too big";
}

FitLabel strict(FitLabel label) { return label == FitLabel::tight ? FitLabel::tooBig : label; }

std::optional<FitLabel> fitLabelFromRawValue(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<FitLabel>(rawValue);
}

void to_json(nlohmann::json& j, const FitLabel& label) { j = static_cast<int>(label); }

void from_json(const nlohmann::json& j, FitLabel& label) {
  std::optional<FitLabel> read;
  // Large unsigned values are turned away first, because get<std::int64_t> would convert them
  // without a range check. `label` is assigned only after the checks, so it keeps its value on a
  // throw.
  if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<std::uint64_t>() > 3)) {
    auto v = j.get<std::int64_t>();
    if (v >= 0 && v <= 3) read = fitLabelFromRawValue(static_cast<int>(v));
  }
  if (!read) throw nlohmann::json::type_error::create(302, "not a fit label", &j);
  label = *read;
}

}  // namespace FitKit
