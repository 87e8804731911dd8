// One usable engine build as the application shows it (kind, name, version,
// formats, capabilities, program) and the option set of what an engine can do.
#pragma once

#include "OrvaneCore/ids/EngineID.hpp"
#include "OrvaneCore/ids/ModelFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace EngineKit {

struct EngineCapabilities {
  std::int64_t rawValue = 0;

  constexpr EngineCapabilities() = default;
  constexpr explicit EngineCapabilities(std::int64_t raw) : rawValue(raw) {}
  constexpr EngineCapabilities(std::initializer_list<EngineCapabilities> members) {
    for (auto m : members) rawValue |= m.rawValue;
  }

  static const EngineCapabilities chat, tools, vision, embeddings, jsonSchema, completions, tokenize,
      promptCacheDirectory, draftModel;

  // True when every member of `other` is in this set (and `other` is not empty).
  constexpr bool contains(EngineCapabilities other) const {
    return other.rawValue != 0 && (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr void insert(EngineCapabilities other) { rawValue |= other.rawValue; }
  constexpr void remove(EngineCapabilities other) { rawValue &= ~other.rawValue; }
  constexpr EngineCapabilities operator|(EngineCapabilities o) const {
    return EngineCapabilities(rawValue | o.rawValue);
  }
  constexpr EngineCapabilities operator&(EngineCapabilities o) const {
    return EngineCapabilities(rawValue & o.rawValue);
  }
  constexpr bool isEmpty() const { return rawValue == 0; }

  constexpr bool operator==(const EngineCapabilities&) const = default;
};

// 0x10 is unused: no engine sets it and nothing tests it.
inline constexpr EngineCapabilities EngineCapabilities::chat{0x1};
inline constexpr EngineCapabilities EngineCapabilities::tools{0x2};
inline constexpr EngineCapabilities EngineCapabilities::vision{0x4};
inline constexpr EngineCapabilities EngineCapabilities::embeddings{0x8};
inline constexpr EngineCapabilities EngineCapabilities::jsonSchema{0x20};
inline constexpr EngineCapabilities EngineCapabilities::completions{0x40};
inline constexpr EngineCapabilities EngineCapabilities::tokenize{0x80};
inline constexpr EngineCapabilities EngineCapabilities::promptCacheDirectory{0x100};
inline constexpr EngineCapabilities EngineCapabilities::draftModel{0x200};

struct EngineDescriptor {
  OrvaneCore::EngineID id = OrvaneCore::EngineID::llamaCpp;
  std::string displayName;  // "llama.cpp", "MLX", or the on-device model's name
  std::string version;      // "b12451", the helper's version, or "system"
  std::vector<OrvaneCore::ModelFormat> formats;
  EngineCapabilities capabilities;
  std::filesystem::path executableURL;

  bool operator==(const EngineDescriptor&) const = default;
};

}  // namespace EngineKit
