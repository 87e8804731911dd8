// A model library over an in-memory database, with the ids of every change
// it reports, and the fixture model folders that import and move tests share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sql/Database.hpp>
#include <sql/Migrator.hpp>

#include <StorageKit/ModelLibrary.hpp>

#include "ModelFixtures.hpp"

namespace StorageKitTests {

inline StorageKit::VolumeEnvironment noVolumeUUIDs() {
  StorageKit::VolumeEnvironment env;
  env.volumeUUID = [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; };
  env.isMounted = [](const std::filesystem::path&) { return true; };
  return env;
}

inline sql::Database migratedLibraryDatabase() {
  auto db = sql::Database::openInMemory();
  sql::Migrator migrator;
  StorageKit::LibraryMigrations::registerMigrations(migrator);
  migrator.migrate(db);
  return db;
}

struct LibraryFixture {
  LibraryFixture()
      : library(
            migratedLibraryDatabase(), [this](const std::vector<StorageKit::LocalModel>&) { ++changes; },
            noVolumeUUIDs()) {}
  int changes = 0;
  StorageKit::ModelLibrary library;
};

// A small GGUF model with an architecture, so its record has a name and a layout.
inline void writeGGUF(const std::filesystem::path& file, const std::string& name = "Tiny", std::size_t padding = 0) {
  GGUFModel m;
  m.str("general.architecture", "llama")
      .str("general.name", name)
      .u32("llama.block_count", 2)
      .u32("llama.attention.head_count", 4)
      .u32("llama.attention.head_count_kv", 2)
      .u32("llama.embedding_length", 64)
      .u32("llama.context_length", 4096);
  m.write(file, padding);
}

// A complete MLX model folder: configuration, one weight file, tokenizer.
inline void writeMLXFolder(const std::filesystem::path& folder) {
  writeFile(folder / "config.json",
            R"({"model_type": "llama", "num_hidden_layers": 2, "num_attention_heads": 4,
                  "num_key_value_heads": 2, "hidden_size": 64, "max_position_embeddings": 4096})");
  writeFile(folder / "model.safetensors", std::string(100, 'w'));
  writeFile(folder / "tokenizer.json", "{}");
}

inline std::vector<std::string> pathsOf(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

}  // namespace StorageKitTests
