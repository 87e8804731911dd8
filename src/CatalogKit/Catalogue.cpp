/*
 * Answers questions about a decoded catalogue: the size and engine of a variant, lookups by id,
 * draft models, beginner picks and the model a file belongs to. Lookups by id or file scan in
 * document order and the first match wins. They return pointers into `models`, so changing or
 * destroying the catalogue makes them invalid, while draftModels and knownEngineVariants return
 * copies. beginnerPick resolves its ids through model(), so an id that is not listed gives
 * nullptr.
 */
#include <CatalogKit/Catalogue.hpp>

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace CatalogKit {

namespace {

// Sticks at UINT64_MAX on overflow; wrapping round would make a huge download look small.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The text after the last slash, a trailing slash ignored.
std::string_view lastComponent(std::string_view path) {
  // Only one slash is dropped: "a/b/" gives "b", while "a//" and "/" give an empty name.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `name` must already be in lower case, as only the file's side is lowered here.
bool anyFileNamed(const CatalogueVariant& v, const std::string& name) {
  return std::any_of(v.files.begin(), v.files.end(), [&](const CatalogueFile& f) {
    return textcoding::asciiLowercased(lastComponent(f.path)) == name;
  });
}

}  // namespace

std::optional<OrvaneCore::EngineID> CatalogueVariant::engineID() const {
  return OrvaneCore::fromRawValue<OrvaneCore::EngineID>(engine);
}

std::optional<OrvaneCore::ModelFormat> CatalogueVariant::modelFormat() const {
  return OrvaneCore::fromRawValue<OrvaneCore::ModelFormat>(format);
}

std::uint64_t CatalogueVariant::totalBytes() const {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum = add(sum, f.sizeBytes);
  return mmproj ? add(sum, mmproj->sizeBytes) : sum;
}

std::uint64_t CatalogueVariant::effectiveWeightsBytes() const {
  // A stated size wins even when it is 0. The sum used otherwise leaves out mmproj, which
  // totalBytes includes.
  if (weightsBytes) return *weightsBytes;
  std::uint64_t sum = 0;
  for (const auto& f : files) sum = add(sum, f.sizeBytes);
  return sum;
}

std::vector<CatalogueVariant> CatalogueModel::knownEngineVariants() const {
  std::vector<CatalogueVariant> out;
  for (const auto& v : variants)
    if (v.engineID()) out.push_back(v);
  return out;
}

bool CatalogueModel::isHelper() const {
  return roles && std::find(roles->begin(), roles->end(), "helper") != roles->end();
}

const std::string& BeginnerPicks::modelID(UseCase useCase) const {
  switch (useCase) {
    case UseCase::chat: return chat;
    case UseCase::coding: return coding;
    case UseCase::both: return both;
  }
  return chat;
}

const CatalogueModel* Catalogue::model(std::string_view id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

std::optional<std::pair<const CatalogueModel*, const CatalogueVariant*>> Catalogue::variant(std::string_view id) const {
  for (const auto& m : models)
    for (const auto& v : m.variants)
      if (v.id == id) return std::pair{&m, &v};
  return std::nullopt;
}

std::vector<CatalogueModel> Catalogue::draftModels(std::string_view target) const {
  std::vector<CatalogueModel> drafts;
  for (const auto& m : models) {
    if (m.id == target || !m.draftFor) continue;
    if (std::find(m.draftFor->begin(), m.draftFor->end(), target) != m.draftFor->end()) drafts.push_back(m);
  }
  std::stable_sort(drafts.begin(), drafts.end(), [](const CatalogueModel& a, const CatalogueModel& b) {
    // An unknown size counts as the largest double and so sorts last.
    const double pa = a.paramsB.value_or(std::numeric_limits<double>::max());
    const double pb = b.paramsB.value_or(std::numeric_limits<double>::max());
    if (pa != pb) return pa < pb;
    return a.id < b.id;  // UTF-8 byte order is code point order
  });
  return drafts;
}

const CatalogueModel* Catalogue::beginnerPick(HardwareKit::MemoryTier tier, UseCase useCase) const {
  auto it = beginnerPicks.find(HardwareKit::description(tier));
  if (it == beginnerPicks.end()) return nullptr;
  const BeginnerPicks& picks = it->second;
  if (useCase != UseCase::coding) return model(picks.modelID(useCase));
  const CatalogueModel* coding = model(picks.coding);
  // Only a coding model that exists but lists nothing in worksWithAgent is replaced; an unknown id
  // stays nullptr.
  if (coding && coding->worksWithAgent.empty()) return model(picks.both);
  return coding;
}

const CatalogueModel* Catalogue::modelMatchingFile(std::string_view path, std::optional<std::string_view> repo) const {
  const std::string name = textcoding::asciiLowercased(lastComponent(path));
  if (name.empty()) return nullptr;
  for (const auto& m : models) {
    for (const auto& v : m.variants) {
      if (repo && textcoding::equalsIgnoringASCIICase(*repo, v.hfRepo)) {
        // Within the known repository, a variant that lists no files matches any name. If its
        // files are listed and none fits, the repository name is not tried.
        if (v.files.empty() || anyFileNamed(v, name)) return &m;
        continue;
      }
      // An mlx variant is compared by the last part of its repository name, the others by their
      // file names.
      if (v.format == "mlx") {
        if (textcoding::asciiLowercased(lastComponent(v.hfRepo)) == name) return &m;
      } else if (anyFileNamed(v, name)) {
        return &m;
      }
    }
  }
  return nullptr;
}

}  // namespace CatalogKit
