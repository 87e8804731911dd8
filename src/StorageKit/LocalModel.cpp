/*
 * Converts a LocalModel between its three forms: the record in memory, a row of the local_model
 * table and a JSON object. rowValues and fromRow are the two directions for the database, toJSON
 * and fromJSON those for JSON, and the migrations at the end create the table that the rows fit. A
 * new field therefore has to be added to all of these and to the hash. The KV layout travels as
 * JSON text inside the record and is decoded on demand by kvLayout, while import IDs are derived
 * from the model's path.
 */
#include <StorageKit/LocalModel.hpp>

#include <jsontext/Parse.hpp>

#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <StorageKit/ModelAvailability.hpp>

namespace StorageKit {

using OrvaneCore::EngineID;
using OrvaneCore::ModelFormat;

// These words become part of the IDs made by importID, so changing one changes the ID of a model
// imported again. They are shorter than the stored source words, such as import_lmstudio.
std::string_view importWord(LibrarySource source) {
  switch (source) {
    case LibrarySource::download: return "download";
    case LibrarySource::importLMStudio: return "lmstudio";
    case LibrarySource::importOllama: return "ollama";
    case LibrarySource::importFolder: return "folder";
  }
  return "download";
}

namespace {

// The byte count keeps all 64 bits: counts past the signed range are stored
// as their two's-complement image rather than refused.
std::int64_t storedSize(std::uint64_t n) {
  std::int64_t s;
  // Copies the bits unchanged, so 2^64 - 1 is stored as -1 and loadedSize turns -1 back into 2^64
  // - 1.
  std::memcpy(&s, &n, sizeof s);
  return s;
}
std::uint64_t loadedSize(std::int64_t s) {
  std::uint64_t n;
  std::memcpy(&n, &s, sizeof n);
  return n;
}

template <class E>
E wordColumn(const sql::Row& row, std::string_view column) {
  auto text = row.get<std::string>(column);
  // An unknown word is an error rather than a default, so a row is not silently read as another
  // engine, format or source.
  if (auto e = OrvaneCore::fromRawValue<E>(text)) return *e;
  throw sql::DecodeError("column " + std::string(column) + " holds an unknown word: " + text);
}

}  // namespace

std::vector<sql::Value> LocalModel::rowValues() const {
  using sql::toValue;
  // The values are positional and follow the column order of the table, with kv_layout_json last
  // because the second migration appends it. Moving an entry would put values into the wrong
  // columns.
  return {toValue(id),
          toValue(catalogueModelID),
          toValue(displayName),
          toValue(std::string(OrvaneCore::rawValue(engine))),
          toValue(std::string(OrvaneCore::rawValue(format))),
          toValue(quant),
          toValue(hfRepo),
          toValue(rootPath),
          toValue(mmprojPath),
          toValue(storedSize(sizeBytes)),
          toValue(arch),
          toValue(layers),
          toValue(kvHeads),
          toValue(headDim),
          toValue(maxContext),
          toValue(OrvaneCore::makeSnakeCaseJSONEncoder().encode(capabilities)),
          toValue(std::string(OrvaneCore::rawValue(source))),
          toValue(licenceName),
          toValue(licenceURL),
          toValue(addedAt),
          toValue(lastUsedAt),
          toValue(volumeID),
          toValue(kvLayoutJSON)};
}

// Reads by column name, so it does not depend on the order that rowValues keeps. Throws
// sql::DecodeError for an unknown word or capabilities that cannot be decoded.
LocalModel LocalModel::fromRow(const sql::Row& row) {
  LocalModel m;
  m.id = row.get<std::string>("id");
  m.catalogueModelID = row.get<std::optional<std::string>>("catalogue_model_id");
  m.displayName = row.get<std::string>("display_name");
  m.engine = wordColumn<EngineID>(row, "engine");
  m.format = wordColumn<ModelFormat>(row, "format");
  m.quant = row.get<std::optional<std::string>>("quant");
  m.hfRepo = row.get<std::optional<std::string>>("hf_repo");
  m.rootPath = row.get<std::string>("root_path");
  m.mmprojPath = row.get<std::optional<std::string>>("mmproj_path");
  m.sizeBytes = loadedSize(row.get<std::int64_t>("size_bytes"));
  m.arch = row.get<std::optional<std::string>>("arch");
  m.layers = row.get<std::optional<std::int64_t>>("layers");
  m.kvHeads = row.get<std::optional<std::int64_t>>("kv_heads");
  m.headDim = row.get<std::optional<std::int64_t>>("head_dim");
  m.maxContext = row.get<std::optional<std::int64_t>>("max_context");
  // Rewraps the JSON error so that callers see the same error type as for other bad columns, with
  // the column named.
  try {
    m.capabilities = OrvaneCore::makeSnakeCaseJSONDecoder().decode<OrvaneCore::ModelCapabilities>(
        row.get<std::string>("capabilities_json"));
  } catch (const OrvaneCore::DecodingError& e) {
    throw sql::DecodeError(std::string("column capabilities_json: ") + e.what());
  }
  m.source = wordColumn<LibrarySource>(row, "source");
  m.licenceName = row.get<std::optional<std::string>>("licence_name");
  m.licenceURL = row.get<std::optional<std::string>>("licence_url");
  m.addedAt = row.get<OrvaneCore::Date>("added_at");
  m.lastUsedAt = row.get<std::optional<OrvaneCore::Date>>("last_used_at");
  m.volumeID = row.get<std::optional<std::string>>("volume_id");
  m.kvLayoutJSON = row.get<std::optional<std::string>>("kv_layout_json");
  return m;
}

std::optional<std::string> LocalModel::encodeKVLayout(const FitKit::KVLayout& layout) {
  try {
    return nlohmann::json(layout).dump();  // nlohmann::json keeps keys sorted
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<FitKit::KVLayout> LocalModel::kvLayout() const {
  if (!kvLayoutJSON) return std::nullopt;
  try {
    // Text that does not parse or does not fit the layout counts as no layout, so a damaged value
    // does not make the whole record unusable.
    return jsontext::parse(*kvLayoutJSON).get<FitKit::KVLayout>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string LocalModel::importID(LibrarySource source, const std::string& path) {
  // Standardising first lets different spellings of one path lead to the same ID.
  std::string standardized = standardizedPath(path);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(standardized.data()), standardized.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "import:" + std::string(importWord(source)) + ":";
  // Uses the first 8 bytes of the digest, giving 16 hex digits; a byte 0xA3 becomes "a3", high
  // half first. The same source and path give the same ID each time, so a repeated import can be
  // matched to its earlier record.
  for (int i = 0; i < 8; ++i) {
    id.push_back(hex[digest[i] >> 4]);
    id.push_back(hex[digest[i] & 15]);
  }
  return id;
}

OrvaneCore::JSON toJSON(const LocalModel& m, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON j = OrvaneCore::JSON::object();
  // The keys are the column names whatever the coder's key style.
  auto put = [&](const char* key, const auto& v) {
    // Empty optionals are left out rather than written as null; fromJSON accepts both.
    if constexpr (OrvaneCore::detail::IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
      if (!v) return;
    }
    j[key] = e.value(v);
  };
  put("id", m.id);
  put("catalogue_model_id", m.catalogueModelID);
  put("display_name", m.displayName);
  j["engine"] = std::string(OrvaneCore::rawValue(m.engine));
  j["format"] = std::string(OrvaneCore::rawValue(m.format));
  put("quant", m.quant);
  put("hf_repo", m.hfRepo);
  put("root_path", m.rootPath);
  put("mmproj_path", m.mmprojPath);
  // Written as the unsigned count, without the signed image that the database column needs.
  put("size_bytes", m.sizeBytes);
  put("arch", m.arch);
  put("layers", m.layers);
  put("kv_heads", m.kvHeads);
  put("head_dim", m.headDim);
  put("max_context", m.maxContext);
  put("capabilities_json", m.capabilities);
  j["source"] = std::string(OrvaneCore::rawValue(m.source));
  put("licence_name", m.licenceName);
  put("licence_url", m.licenceURL);
  put("added_at", m.addedAt);
  put("last_used_at", m.lastUsedAt);
  put("volume_id", m.volumeID);
  put("kv_layout_json", m.kvLayoutJSON);
  return j;
}

// Fills m field by field, so an error part way leaves the earlier fields already overwritten. Keys
// that are not looked up here are ignored.
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, LocalModel& m) {
  using OrvaneCore::DecodingError;
  if (!j.is_object()) throw DecodingError::typeMismatch("Expected a local model object.");
  auto required = [&]<class T>(const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) throw DecodingError::keyNotFound(key);
    // A missing key and an explicit null are reported as different errors.
    if (it->is_null()) throw DecodingError::valueNotFound(key);
    out = d.value<T>(*it);
  };
  auto optional = [&]<class T>(const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    // Assigns in both cases, so an absent key clears a value that m already held.
    out = it == j.end() || it->is_null() ? std::nullopt : std::optional<T>(d.value<T>(*it));
  };
  auto word = [&]<class E>(const char* key, E& out) {
    auto it = j.find(key);
    if (it == j.end()) throw DecodingError::keyNotFound(key);
    out = OrvaneCore::decodeRawValue<E>(*it);
  };
  required("id", m.id);
  optional("catalogue_model_id", m.catalogueModelID);
  required("display_name", m.displayName);
  word("engine", m.engine);
  word("format", m.format);
  optional("quant", m.quant);
  optional("hf_repo", m.hfRepo);
  required("root_path", m.rootPath);
  optional("mmproj_path", m.mmprojPath);
  required("size_bytes", m.sizeBytes);
  optional("arch", m.arch);
  optional("layers", m.layers);
  optional("kv_heads", m.kvHeads);
  optional("head_dim", m.headDim);
  optional("max_context", m.maxContext);
  required("capabilities_json", m.capabilities);
  word("source", m.source);
  optional("licence_name", m.licenceName);
  optional("licence_url", m.licenceURL);
  required("added_at", m.addedAt);
  optional("last_used_at", m.lastUsedAt);
  optional("volume_id", m.volumeID);
  optional("kv_layout_json", m.kvLayoutJSON);
}

void LibraryMigrations::registerMigrations(sql::Migrator& migrator) {
  // The CHECK list must contain each word that rawValue gives for a LibrarySource. SQLite cannot
  // change a CHECK in place, so a new source word needs the table to be rebuilt in a further
  // migration.
  migrator.registerMigration(std::string(v1), [](sql::Connection& c) {
    c.executeScript(R"(CREATE TABLE local_model (
  id TEXT PRIMARY KEY,
  catalogue_model_id TEXT,
  display_name TEXT NOT NULL,
  engine TEXT NOT NULL,
  format TEXT NOT NULL,
  quant TEXT,
  hf_repo TEXT,
  root_path TEXT NOT NULL,
  mmproj_path TEXT,
  size_bytes INTEGER NOT NULL,
  arch TEXT,
  layers INTEGER,
  kv_heads INTEGER,
  head_dim INTEGER,
  max_context INTEGER,
  capabilities_json TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('download','import_lmstudio','import_ollama','import_folder')),
  licence_name TEXT,
  licence_url TEXT,
  added_at REAL NOT NULL,
  last_used_at REAL,
  volume_id TEXT
);
CREATE INDEX local_model_root_path ON local_model(root_path);)");
  });
  migrator.registerMigration(std::string(v2), [](sql::Connection& c) {
    // The column allows NULL, so rows that exist already read back without a layout.
    c.execute("ALTER TABLE local_model ADD COLUMN kv_layout_json TEXT;");
  });
}

}  // namespace StorageKit

namespace {
void combineHash(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
template <class T>
void combineField(std::size_t& seed, const T& v) {
  if constexpr (OrvaneCore::detail::IsOptional<T>::value) {
    // Hashing the presence flag first tells an absent value from a present one that hashes to 0.
    combineHash(seed, v.has_value());
    if (v) combineField(seed, *v);
  } else if constexpr (std::is_enum_v<T>) {
    // Enums are hashed by their number, so the result can change when enumerators are reordered
    // and should not be stored.
    combineHash(seed, static_cast<std::size_t>(v));
  } else if constexpr (std::is_same_v<T, OrvaneCore::Date>) {
    combineHash(seed, std::hash<std::int64_t>{}(v.time_since_epoch().count()));
  } else {
    combineHash(seed, std::hash<T>{}(v));
  }
}
}  // namespace

std::size_t std::hash<StorageKit::LocalModel>::operator()(const StorageKit::LocalModel& m) const noexcept {
  std::size_t seed = 0;
  // The comma fold runs from left to right, and the mixing depends on order, so equal values in
  // two swapped fields still count as different places.
  auto add = [&](const auto&... fields) { (combineField(seed, fields), ...); };
  add(m.id, m.catalogueModelID, m.displayName, m.engine, m.format, m.quant, m.hfRepo, m.rootPath, m.mmprojPath,
      m.sizeBytes, m.arch, m.layers, m.kvHeads, m.headDim, m.maxContext, m.capabilities, m.source, m.licenceName,
      m.licenceURL, m.addedAt, m.lastUsedAt, m.volumeID, m.kvLayoutJSON);
  return seed;
}
