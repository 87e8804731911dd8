// One model the library knows: a GGUF file or an MLX model folder on disk,
// the facts read from it and how it entered the library. It is the row of the
// table "local_model" and the value passed around wherever a model is meant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <FitKit/KVLayout.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>
#include <OrvaneCore/ids/ModelFormat.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <sql/Migrator.hpp>
#include <sql/Row.hpp>
#include <sql/Value.hpp>

namespace StorageKit {
enum class LibrarySource { download, importLMStudio, importOllama, importFolder };
}  // namespace StorageKit

namespace OrvaneCore {
template <>
struct RawValues<StorageKit::LibrarySource> {
  using S = StorageKit::LibrarySource;
  static constexpr std::string_view typeName = "LibrarySource";
  static constexpr std::array<std::pair<S, std::string_view>, 4> table{{
      {S::download, "download"},
      {S::importLMStudio, "import_lmstudio"},
      {S::importOllama, "import_ollama"},
      {S::importFolder, "import_folder"},
  }};
};
}  // namespace OrvaneCore

namespace StorageKit {

struct GGUFModelInfo;
struct MLXModelInfo;
struct RegistrationContext;
struct VolumeEnvironment;

// The word that import identifiers carry for a source.
std::string_view importWord(LibrarySource source);

struct LocalModel {
  std::string id;
  std::optional<std::string> catalogueModelID;
  std::string displayName;
  OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp;
  OrvaneCore::ModelFormat format = OrvaneCore::ModelFormat::gguf;
  std::optional<std::string> quant;
  std::optional<std::string> hfRepo;
  std::string rootPath;
  std::optional<std::string> mmprojPath;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> arch;
  std::optional<std::int64_t> layers;
  std::optional<std::int64_t> kvHeads;
  std::optional<std::int64_t> headDim;
  std::optional<std::int64_t> maxContext;
  OrvaneCore::ModelCapabilities capabilities;
  LibrarySource source = LibrarySource::download;
  std::optional<std::string> licenceName;
  std::optional<std::string> licenceURL;
  OrvaneCore::Date addedAt;
  std::optional<OrvaneCore::Date> lastUsedAt;
  std::optional<std::string> volumeID;
  std::optional<std::string> kvLayoutJSON;

  bool operator==(const LocalModel&) const = default;

  // Table mapping (sql::Record).
  static constexpr std::string_view tableName = "local_model";
  static constexpr std::array<std::string_view, 23> columns{
      "id",          "catalogue_model_id", "display_name", "engine",       "format",      "quant",    "hf_repo",
      "root_path",   "mmproj_path",        "size_bytes",   "arch",         "layers",      "kv_heads", "head_dim",
      "max_context", "capabilities_json",  "source",       "licence_name", "licence_url", "added_at", "last_used_at",
      "volume_id",   "kv_layout_json"};
  std::vector<sql::Value> rowValues() const;
  // Throws sql::DecodeError for a NULL required column, an unknown word in
  // engine, format or source, or capabilities that are not their JSON.
  static LocalModel fromRow(const sql::Row& row);

  // Compact JSON with sorted keys; nothing when it cannot be encoded.
  static std::optional<std::string> encodeKVLayout(const FitKit::KVLayout& layout);
  // The layout in kvLayoutJSON; nothing when absent or undecodable.
  std::optional<FitKit::KVLayout> kvLayout() const;

  // "import:<source word>:<16 hex digits>" from the SHA-256 of the
  // standardized path, so the same file always gets the same identifier.
  static std::string importID(LibrarySource source, const std::string& path);

  // The record of an inspected GGUF model or MLX model folder; present
  // context fields replace derived values. Reads only the volume identity
  // of the file or folder (from `environment`, else the system's).
  static LocalModel fromGGUF(const GGUFModelInfo& gguf, LibrarySource source, const RegistrationContext& context,
                             OrvaneCore::Date addedAt);
  static LocalModel fromGGUF(const GGUFModelInfo& gguf, LibrarySource source, const RegistrationContext& context,
                             OrvaneCore::Date addedAt, const VolumeEnvironment& environment);
  static LocalModel fromMLX(const MLXModelInfo& mlx, LibrarySource source, const RegistrationContext& context,
                            OrvaneCore::Date addedAt);
  static LocalModel fromMLX(const MLXModelInfo& mlx, LibrarySource source, const RegistrationContext& context,
                            OrvaneCore::Date addedAt, const VolumeEnvironment& environment);
};

// JSON form under the column names; capabilities as a nested object, dates
// as the coder writes them, absent fields left out.
template <class J>
void to_json(J& j, const LibrarySource& s) {
  j = std::string(OrvaneCore::rawValue(s));
}
template <class J>
void from_json(const J& j, LibrarySource& s) {
  s = OrvaneCore::decodeRawValue<LibrarySource>(j);
}

OrvaneCore::JSON toJSON(const LocalModel& model, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, LocalModel& model);

// The migrations of the table "local_model".
struct LibraryMigrations {
  static constexpr std::string_view v1 = "library.v1";
  static constexpr std::string_view v2 = "library.v2";
  // Registers "library.v1" then "library.v2".
  static void registerMigrations(sql::Migrator& migrator);
};

}  // namespace StorageKit

// Over all 23 fields, in field order.
template <>
struct std::hash<StorageKit::LocalModel> {
  std::size_t operator()(const StorageKit::LocalModel& m) const noexcept;
};
