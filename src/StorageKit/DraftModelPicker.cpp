/*
 * Makes one pass over the candidates and keeps a pointer to the best so far, judged by place in
 * the preferred list, then by smaller size, then by smaller id. Unfit targets are refused before
 * the pass, and the winner is returned as a copy.
 */
#include <StorageKit/DraftModelPicker.hpp>

#include <algorithm>
#include <cmath>

namespace StorageKit::DraftModelPicker {

namespace {

bool servesOnlyText(const LocalModel& m) {
  return !m.capabilities.vision && !m.capabilities.embeddings && !m.capabilities.rerank;
}

}  // namespace

std::optional<LocalModel> pick(const LocalModel& target, const std::vector<LocalModel>& candidates,
                               const std::vector<std::string>& preferring) {
  using OrvaneCore::ModelFormat;
  if (target.format != ModelFormat::mlx || !target.arch || target.arch->empty() || target.sizeBytes == 0 ||
      !servesOnlyText(target))
    return std::nullopt;
  // A draft must be at most 40 % of the target to pay for itself.
  const auto limit = static_cast<std::uint64_t>(std::trunc(static_cast<double>(target.sizeBytes) * 0.4));

  // A model without a catalogue id and one whose id is not listed both get preferring.size(); with
  // two listed ids they rank 2, behind 0 and 1.
  auto rank = [&](const LocalModel& m) {
    if (!m.catalogueModelID) return preferring.size();
    auto it = std::find(preferring.begin(), preferring.end(), *m.catalogueModelID);
    return static_cast<std::size_t>(it - preferring.begin());
  };

  const LocalModel* best = nullptr;
  std::size_t bestRank = 0;
  for (const auto& m : candidates) {
    // With a target of 1001 bytes the limit is 400, so a candidate of 401 bytes is passed over.
    if (m.id == target.id || m.format != ModelFormat::mlx || m.arch != target.arch || m.sizeBytes < 1 ||
        m.sizeBytes > limit || !servesOnlyText(m))
      continue;
    const std::size_t r = rank(m);
    if (!best || r < bestRank ||
        (r == bestRank && (m.sizeBytes < best->sizeBytes || (m.sizeBytes == best->sizeBytes && m.id < best->id)))) {
      best = &m;
      bestRank = r;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace StorageKit::DraftModelPicker
