/*
 * Turns the hub's JSON answer for one repository into an HFRepoDetail, and derives parameter
 * counts and the MLX test from the result. Small readers look up and decode single keys, and
 * fromJSON decides field by field whether a bad value fails the whole read or, through lenient,
 * loses just that piece. Tags are read before the licence, since the licence falls back to them.
 */
#include <CatalogKit/HFRepoDetail.hpp>

#include <algorithm>

namespace CatalogKit {

namespace {

using OrvaneCore::DecodingError;
using OrvaneCore::JSON;

// An explicit null reads the same as a missing key. The pointer leads into `object`, which must
// outlive it.
const JSON* member(const JSON& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
std::optional<T> optional(const JSON& object, const char* key) {
  const JSON* v = member(object, key);
  if (!v) return std::nullopt;
  try {
    return OrvaneCore::JSONDecoder().value<T>(*v);
  } catch (const DecodingError& e) {
    // Thrown again with the same kind but the key in front, so that an error in a large answer
    // tells which field was wrong.
    throw DecodingError(e.kind(), std::string("\"") + key + "\": " + e.description());
  }
}

// A lenient read: any failure gives nothing.
template <class F>
auto lenient(F&& read) -> decltype(read()) {
  // DecodingError alone is caught; other exceptions still reach the caller. `read` must return an
  // optional, as std::nullopt stands in for its result.
  try {
    return read();
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

void requireObject(const JSON& j, const char* what) {
  if (!j.is_object()) throw DecodingError::typeMismatch(std::string("Expected to decode ") + what + " from an object.");
}

HFSibling readSibling(const JSON& j) {
  requireObject(j, "HFSibling");
  HFSibling s;
  s.path = OrvaneCore::JSONDecoder().field<std::string>(j, "rfilename");
  std::optional<std::uint64_t> lfsSize;
  if (const JSON* lfs = member(j, "lfs")) {
    requireObject(*lfs, "LFS");
    s.sha256 = optional<std::string>(*lfs, "sha256");
    lfsSize = optional<std::uint64_t>(*lfs, "size");
  }
  // The entry's own size wins, and the one in the lfs object fills in when it is missing or null.
  // A size of the wrong type throws instead of falling back.
  s.size = optional<std::uint64_t>(j, "size");
  if (!s.size) s.size = lfsSize;
  return s;
}

}  // namespace

HFRepoDetail HFRepoDetail::fromJSON(const JSON& j) {
  requireObject(j, "HFRepoDetail");
  HFRepoDetail d;
  d.id = OrvaneCore::JSONDecoder().field<std::string>(j, "id");
  d.sha = optional<std::string>(j, "sha");
  if (const JSON* g = member(j, "gated")) d.gated = decodeHFGated(*g);
  d.tags = optional<std::vector<std::string>>(j, "tags").value_or(std::vector<std::string>{});
  d.downloads = optional<std::int64_t>(j, "downloads").value_or(0);

  // The card's licence is one text or a list of them; any other shape drops the card.
  struct Card {
    std::optional<std::string> licence;
    std::optional<std::string> link;
  };
  auto card = lenient([&]() -> std::optional<Card> {
    const JSON* c = member(j, "cardData");
    if (!c) return std::nullopt;
    requireObject(*c, "CardData");
    Card read;
    if (const JSON* l = member(*c, "license")) {
      if (l->is_string()) {
        read.licence = l->get<std::string>();
      } else {
        auto list = OrvaneCore::JSONDecoder().value<std::vector<std::string>>(*l);
        // ["mit", "apache-2.0"] gives "mit"; an empty list leaves the licence unset, so that the
        // tags below decide.
        if (!list.empty()) read.licence = list.front();
      }
    }
    // A link of the wrong type throws out of the lambda, so a licence already read is lost with it
    // and the tags decide.
    read.link = optional<std::string>(*c, "license_link");
    return read;
  });
  if (card && card->licence) {
    d.licence = card->licence;
  } else {
    for (const auto& tag : d.tags)
      if (tag.starts_with("license:")) {
        // "license:" has 8 characters, so "license:mit" gives "mit".
        d.licence = tag.substr(8);
        break;
      }
  }
  if (card) d.licenceLink = card->link;

  d.libraryName = lenient([&] { return optional<std::string>(j, "library_name"); });
  d.gguf = lenient([&]() -> std::optional<GGUFSummary> {
    const JSON* g = member(j, "gguf");
    if (!g) return std::nullopt;
    requireObject(*g, "GGUFSummary");
    return GGUFSummary{optional<std::uint64_t>(*g, "total"), optional<std::string>(*g, "architecture"),
                       optional<std::int64_t>(*g, "context_length")};
  });
  d.config = lenient([&]() -> std::optional<ConfigSummary> {
    const JSON* c = member(j, "config");
    if (!c) return std::nullopt;
    requireObject(*c, "ConfigSummary");
    ConfigSummary s;
    // The inner lenient reads keep the model type when the quantization part is malformed, and the
    // other way round. The GGUF summary above has none, so one wrong field there loses all three.
    s.modelType = lenient([&] { return optional<std::string>(*c, "model_type"); });
    s.quantizationBits = lenient([&]() -> std::optional<std::int64_t> {
      const JSON* q = member(*c, "quantization_config");
      if (!q) return std::nullopt;
      requireObject(*q, "Quantization");
      return optional<std::int64_t>(*q, "bits");
    });
    return s;
  });
  d.safetensorsParams = lenient([&]() -> std::optional<std::uint64_t> {
    const JSON* s = member(j, "safetensors");
    if (!s) return std::nullopt;
    requireObject(*s, "Safetensors");
    return optional<std::uint64_t>(*s, "total");
  });
  // A missing list leaves `siblings` empty, but one malformed entry fails the whole repository, so
  // that no file is dropped silently.
  if (const JSON* files = member(j, "siblings")) {
    if (!files->is_array()) throw DecodingError::typeMismatch("\"siblings\": Expected an array.");
    for (const auto& f : *files) d.siblings.push_back(readSibling(f));
  }
  return d;
}

std::optional<double> HFRepoDetail::ggufParamsB() const {
  if (!gguf || !gguf->total) return std::nullopt;
  // In billions: a total of 7,000,000,000 gives 7.0. A total of 0 gives 0.0 rather than nothing,
  // which paramsB then passes over.
  return static_cast<double>(*gguf->total) / 1e9;
}

std::optional<double> HFRepoDetail::paramsB() const {
  if (auto b = ggufParamsB(); b && *b > 0) return b;
  return HFModelName::paramsB(id);
}

bool HFRepoDetail::isMLX() const {
  // An unset libraryName compares unequal to "mlx", so it needs no check of its own.
  return libraryName == "mlx" || std::find(tags.begin(), tags.end(), "mlx") != tags.end();
}

}  // namespace CatalogKit
