// Chooses, for an MLX model about to be loaded, a much smaller library model
// of the same architecture to serve as the draft model of speculative
// decoding; catalogue-listed drafts come first, then the smallest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <StorageKit/LocalModel.hpp>

namespace StorageKit::DraftModelPicker {

// `preferring`: catalogue model identifiers listed as drafts for the target,
// best first. Nothing when the target cannot use a draft or no candidate fits.
std::optional<LocalModel> pick(const LocalModel& target, const std::vector<LocalModel>& candidates,
                               const std::vector<std::string>& preferring);

}  // namespace StorageKit::DraftModelPicker
