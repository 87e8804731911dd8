/*
 * Turns the catalogue's JSON text into a Catalogue. decode() checks the size, parses, makes a copy
 * of the tree with camelCase keys and then reads it from the top down, one read function per kind
 * of record, each through a Reader. The conversion has to come first because the Readers ask for
 * the converted spellings. Errors are thrown as they are met, so a caller gets a whole catalogue
 * or none.
 */
#include <CatalogKit/Catalogue.hpp>

#include <cctype>

#include <OrvaneCore/net/URLParts.hpp>

namespace CatalogKit {

namespace {

using OrvaneCore::DecodingError;
using OrvaneCore::JSON;

// Keys of the document after conversion; the two maps keep their own keys.
JSON convertKeys(const JSON& j, bool topLevel) {
  // Elements are never top level, so the exception for the two maps below applies only to direct
  // members of the document.
  if (j.is_array()) {
    JSON out = JSON::array();
    for (const auto& e : j) out.push_back(convertKeys(e, false));
    return out;
  }
  if (!j.is_object()) return j;
  JSON out = JSON::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = camelCaseKey(it.key());
    // The keys of these maps are data, not field names: an entry "my_engine" would otherwise turn
    // into "myEngine". The values inside are still converted. A value that is not an object takes
    // the other branch and is rejected later, when it is read.
    if (topLevel && (key == "beginnerPicks" || key == "enginesRequired") && it->is_object()) {
      JSON map = JSON::object();
      for (auto m = it->begin(); m != it->end(); ++m) map[m.key()] = convertKeys(m.value(), false);
      out[key] = std::move(map);
    } else {
      out[key] = convertKeys(it.value(), false);
    }
  }
  return out;
}

// Reads one record's members, naming the key in the description of an error.
class Reader {
 public:
  // Only a reference to `object` is kept, so the JSON value must outlive the Reader.
  Reader(const JSON& object, const char* record) : object_(object) {
    if (!object.is_object())
      throw DecodingError::typeMismatch(std::string("Expected to decode ") + record + " from an object.");
  }

  template <class T>
  T required(const char* key) const {
    return annotate(key, [&] { return decoder_.field<T>(object_, key); });
  }
  template <class T>
  std::optional<T> optional(const char* key) const {
    return annotate(key, [&] { return decoder_.optionalField<T>(object_, key); });
  }
  template <class T>
  T withDefault(const char* key, T fallback) const {
    // The fallback covers a missing value only; one of the wrong type still throws.
    return optional<T>(key).value_or(std::move(fallback));
  }
  // Treats null like a missing key, so "files": null gives an empty list rather than a type error.
  // Used for nested records, which have their own read functions.
  const JSON* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

 private:
  template <class F>
  static auto annotate(const char* key, F&& read) {
    try {
      return read();
    } catch (const DecodingError& e) {
      // These two kinds are passed on unchanged. Other errors get the key in front, as in
      // "sizeBytes": and the message. Nested records are not read inside this function, so only
      // the innermost key is named, not the path to it.
      if (e.kind() == DecodingError::Kind::keyNotFound || e.kind() == DecodingError::Kind::valueNotFound) throw;
      throw DecodingError(e.kind(), std::string("\"") + key + "\": " + e.description());
    }
  }

  const JSON& object_;
  OrvaneCore::JSONDecoder decoder_;
};

// The length is checked before any character is read. The cast matters because isdigit is
// undefined for negative char values.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// RFC 3339 date-time without fractional seconds: 2025-01-31T12:00:00Z or
// with a +hh:mm / -hh:mm offset.
OrvaneCore::Date internetDate(const std::string& text) {
  std::string_view s = text;
  // The size test comes first and guards the indexing after it: 19 characters up to the seconds
  // plus at least a "Z". Only the form is checked, so a month 13 passes here and is left to the
  // parser.
  bool shape = s.size() >= 20 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2) &&
               s[10] == 'T' && digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2) && s[16] == ':' && digits(s, 17, 2);
  if (shape) {
    // "Z" or six characters such as "+02:00". Fractional seconds fail here, since ".5Z" is
    // neither.
    auto zone = s.substr(19);
    shape = zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
                            zone[3] == ':' && digits(zone, 4, 2));
  }
  auto date = shape ? OrvaneCore::parseISO8601(s) : std::nullopt;
  if (!date) throw DecodingError::dataCorrupted("\"generatedAt\": Expected date string to be ISO8601-formatted.");
  return *date;
}

// Braces evaluate from left to right, so a missing path is reported before an unreadable size.
CatalogueFile readFile(const JSON& j) {
  Reader r(j, "CatalogueFile");
  return {r.required<std::string>("path"), r.withDefault<std::uint64_t>("sizeBytes", 0),
          r.optional<std::string>("sha256")};
}

Licence readLicence(const JSON& j) {
  Reader r(j, "Licence");
  Licence l{r.required<std::string>("name"), r.optional<std::string>("url")};
  // The address is parsed only to reject a malformed one; the text itself is what is kept.
  if (l.url && !OrvaneCore::URLParts::parse(*l.url)) throw DecodingError::dataCorrupted("\"url\": Invalid URL string.");
  return l;
}

// Layers, kvHeads and headDim are the three values an architecture must have; the others stay
// absent when not given, which keeps "unknown" apart from 0.
Architecture readArchitecture(const JSON& j) {
  Reader r(j, "Architecture");
  Architecture a;
  a.layers = r.required<std::int64_t>("layers");
  a.hidden = r.optional<std::int64_t>("hidden");
  a.kvHeads = r.required<std::int64_t>("kvHeads");
  a.headDim = r.required<std::int64_t>("headDim");
  a.moeActiveB = r.optional<double>("moeActiveB");
  a.slidingWindow = r.optional<std::int64_t>("slidingWindow");
  a.swaLayers = r.optional<std::int64_t>("swaLayers");
  a.ggufArch = r.optional<std::string>("ggufArch");
  a.mlxModelType = r.optional<std::string>("mlxModelType");
  a.moeExpertFraction = r.optional<double>("moeExpertFraction");
  a.kvLayers = r.optional<std::int64_t>("kvLayers");
  a.recurrentLayers = r.optional<std::int64_t>("recurrentLayers");
  a.recurrentStateBytes = r.optional<std::uint64_t>("recurrentStateBytes");
  a.swaKVHeads = r.optional<std::int64_t>("swaKvHeads");  // "swa_kv_heads" converts to this spelling
  a.swaHeadDim = r.optional<std::int64_t>("swaHeadDim");
  return a;
}

CatalogueVariant readVariant(const JSON& j) {
  Reader r(j, "CatalogueVariant");
  CatalogueVariant v;
  v.id = r.required<std::string>("id");
  v.engine = r.required<std::string>("engine");
  v.format = r.withDefault<std::string>("format", "gguf");
  v.quant = r.optional<std::string>("quant");
  v.hfRepo = r.required<std::string>("hfRepo");
  // The elements are read one by one through readFile, so a single bad file entry fails the whole
  // catalogue.
  if (auto* files = r.find("files")) {
    if (!files->is_array()) throw DecodingError::typeMismatch("\"files\": Expected an array.");
    for (const auto& f : *files) v.files.push_back(readFile(f));
  }
  if (auto* mmproj = r.find("mmproj")) v.mmproj = readFile(*mmproj);
  v.weightsBytes = r.optional<std::uint64_t>("weightsBytes");
  v.minTier = r.optional<std::string>("minTier");
  v.preferredForTiers = r.withDefault<std::vector<std::string>>("preferredForTiers", {});
  return v;
}

// Only id and name are required. Other fields take a default or stay absent, so a short entry
// still decodes, for example with a context of 8192 and no variants.
CatalogueModel readModel(const JSON& j) {
  Reader r(j, "CatalogueModel");
  CatalogueModel m;
  m.id = r.required<std::string>("id");
  m.name = r.required<std::string>("name");
  m.family = r.optional<std::string>("family");
  m.publisher = r.optional<std::string>("publisher");
  m.shortDescription = r.withDefault<std::string>("shortDescription", "");
  m.longDescription = r.optional<std::string>("longDescription");
  if (auto* licence = r.find("licence")) m.licence = readLicence(*licence);
  m.gated = r.withDefault("gated", false);
  m.recommended = r.withDefault("recommended", false);
  m.capabilities = r.withDefault("capabilities", OrvaneCore::ModelCapabilities{});
  m.paramsB = r.optional<double>("paramsB");
  if (auto* arch = r.find("architecture")) m.architecture = readArchitecture(*arch);
  m.defaultContext = r.withDefault<std::int64_t>("defaultContext", 8192);
  m.maxContext = r.optional<std::int64_t>("maxContext");
  if (auto* variants = r.find("variants")) {
    if (!variants->is_array()) throw DecodingError::typeMismatch("\"variants\": Expected an array.");
    for (const auto& v : *variants) m.variants.push_back(readVariant(v));
  }
  m.tags = r.withDefault<std::vector<std::string>>("tags", {});
  m.hfDownloads30d = r.withDefault<std::int64_t>("hfDownloads30d", 0);
  m.addedAt = r.optional<std::string>("addedAt");
  m.worksWithAgent = r.withDefault<std::vector<std::string>>("worksWithAgent", {});
  m.draftFor = r.optional<std::vector<std::string>>("draftFor");
  m.roles = r.optional<std::vector<std::string>>("roles");
  // The one lenient field: presets that cannot be read are dropped.
  try {
    m.sampling = r.optional<OrvaneCore::ModelSampling>("sampling");
  } catch (const DecodingError&) {
    // Only a DecodingError is absorbed; another kind of exception still ends the decoding.
    m.sampling.reset();
  }
  return m;
}

// All three picks must be present. Whether their ids name a listed model is not checked, and a
// lookup of an unknown one gives nullptr.
BeginnerPicks readPicks(const JSON& j) {
  Reader r(j, "BeginnerPicks");
  return {r.required<std::string>("chat"), r.required<std::string>("coding"), r.required<std::string>("both")};
}

}  // namespace

// Underscores at either end are kept and only the part between them is converted: "_a_b_" has the
// middle "a_b" and becomes "_aB_". A key of nothing but underscores is returned as it is.
std::string camelCaseKey(std::string_view key) {
  const auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  const auto last = key.find_last_not_of('_');
  const std::string_view middle = key.substr(first, last - first + 1);
  // Keys already in camelCase leave here, before the lowering below could turn "minTier" into
  // "mintier" or the like.
  if (middle.find('_') == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, first));
  bool firstPiece = true;
  std::size_t pos = 0;
  while (pos <= middle.size()) {
    auto end = middle.find('_', pos);
    if (end == std::string_view::npos) end = middle.size();
    std::string_view piece = middle.substr(pos, end - pos);
    pos = end + 1;
    // Two underscores in a row leave an empty piece; skipping it makes "a__b" into "aB" and keeps
    // piece[0] valid.
    if (piece.empty()) continue;
    if (firstPiece) {
      out += piece;
      firstPiece = false;
      continue;
    }
    // The first piece keeps its letter case, while later ones are capitalised and lowered: "a_URL"
    // gives "aUrl". A leading digit has no upper case, so "30d" stays as it is.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
    for (char c : piece.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  out += key.substr(last + 1);
  return out;
}

Catalogue Catalogue::decode(std::string_view document, std::size_t maxBytes) {
  // A document of exactly `maxBytes` is still accepted.
  if (document.size() > maxBytes)
    throw DecodingError::dataCorrupted("The catalogue is larger than " + std::to_string(maxBytes) + " bytes.");
  const JSON root = convertKeys(OrvaneCore::JSONDecoder::parse(document), true);
  Reader r(root, "Catalogue");
  Catalogue c;
  // The order of these reads decides which error is reported when a document has several.
  c.schemaVersion = r.required<std::int64_t>("schemaVersion");
  c.generatedAt = internetDate(r.required<std::string>("generatedAt"));
  // Its error text is exactly "Invalid version " and the text.
  c.minAppVersion = OrvaneCore::JSONDecoder().field<OrvaneCore::SemanticVersion>(root, "minAppVersion");
  c.memoryTiers = r.required<std::vector<std::string>>("memoryTiers");
  // Read by hand because the keys are tier texts and each value is a record of its own. These
  // messages spell the key as in the document, unlike those made by Reader.
  const JSON* picks = r.find("beginnerPicks");
  if (picks == nullptr) throw DecodingError::keyNotFound("beginner_picks");
  if (!picks->is_object()) throw DecodingError::typeMismatch("\"beginner_picks\": Expected an object.");
  for (auto it = picks->begin(); it != picks->end(); ++it) c.beginnerPicks.emplace(it.key(), readPicks(it.value()));
  const JSON* models = r.find("models");
  if (models == nullptr) throw DecodingError::keyNotFound("models");
  if (!models->is_array()) throw DecodingError::typeMismatch("\"models\": Expected an array.");
  for (const auto& m : *models) c.models.push_back(readModel(m));
  // Absence is kept apart from an empty map, and a value of the wrong type still fails the
  // decoding.
  c.enginesRequired = r.optional<std::map<std::string, std::string>>("enginesRequired");
  return c;
}

}  // namespace CatalogKit
