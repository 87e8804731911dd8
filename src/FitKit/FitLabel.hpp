// The four-step verdict on whether a model fits, shown next to every model:
// at most 0.7 of the budget runs great, at most 0.9 runs OK, at most 1.0 is
// tight, anything more is too big. Its JSON form is the raw integer.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace FitKit {

enum class FitLabel { runsGreat = 0, runsOK = 1, tight = 2, tooBig = 3 };

inline constexpr std::array<FitLabel, 4> allFitLabels{FitLabel::runsGreat, FitLabel::runsOK, FitLabel::tight,
                                                      FitLabel::tooBig};

// The label of a ratio of need to budget; infinity and NaN are too big.
FitLabel fitLabel(double ratio);
// "Runs great", "Runs OK", "Tight", "Too big".
std::string_view title(FitLabel label);
// For choices that must leave room: tight counts as too big.
FitLabel strict(FitLabel label);
std::optional<FitLabel> fitLabelFromRawValue(int rawValue);

void to_json(nlohmann::json& j, const FitLabel& label);
// Throws nlohmann::json::exception for anything but the integers 0 to 3.
void from_json(const nlohmann::json& j, FitLabel& label);

}  // namespace FitKit
