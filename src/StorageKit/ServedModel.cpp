/*
 * Builds the listing view of a LocalModel, taking its fields over as they are except the
 * publisher, which is derived from the repository name, and hashes the same eleven fields that
 * equality compares.
 */
#include <StorageKit/ServedModel.hpp>

#include <StorageKit/HashCombine.hpp>

namespace StorageKit {

ServedModel::ServedModel(const LocalModel& m)
    : id(m.id),
      displayName(m.displayName),
      publisher(publisherFromRepo(m.hfRepo)),
      engine(m.engine),
      capabilities(m.capabilities),
      maxContext(m.maxContext),
      addedAt(m.addedAt),
      format(m.format),
      quant(m.quant),
      arch(m.arch),
      sizeBytes(m.sizeBytes) {}

std::string ServedModel::publisherFromRepo(const std::optional<std::string>& repo) {
  if (!repo) return "local";
  std::size_t start = 0;
  // Empty pieces are skipped: "/acme/m" moves start to 1 and gives "acme", a name without a slash
  // is returned whole, and "" or "//" pushes start past the size.
  while (start <= repo->size()) {
    auto end = repo->find('/', start);
    if (end == std::string::npos) end = repo->size();
    if (end > start) return repo->substr(start, end - start);
    start = end + 1;
  }
  return "local";
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::ServedModel>::operator()(const StorageKit::ServedModel& m) const noexcept {
  using StorageKit::detail::hashAll;
  return hashAll(m.id, m.displayName, m.publisher, static_cast<int>(m.engine), m.capabilities, m.maxContext,
                 m.addedAt.time_since_epoch().count(), static_cast<int>(m.format), m.quant, m.arch, m.sizeBytes);
}
