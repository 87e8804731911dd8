// A model's file facts together with the settings of one load: context
// length, KV cache type, parallel slots, the fit on this machine and the
// library id. Every load starts from one and turns it into the engine's
// LoadRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <EngineKit/LoadRequest.hpp>
#include <FitKit/FitResult.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>
#include <Orvane/state/ModelFileInfo.hpp>

namespace Orvane {

struct InspectedModel {
  ModelFileInfo info;
  std::optional<FitKit::FitResult> fit;  // absent without a memory profile
  std::int64_t contextTokens = 0;
  OrvaneCore::KVQuant kvQuant = OrvaneCore::KVQuant::f16;
  bool isAutoContext = false;
  std::int64_t parallelSlots = 1;
  std::optional<std::string> libraryID;  // absent for a file opened directly

  bool operator==(const InspectedModel&) const = default;

  // The library id, else "file:" and the file's path with "." and ".."
  // resolved (symbolic links kept). It names the engine model, the pending
  // load and the remembered load options.
  std::string modelKey() const;

  // The plain request: every layer on the GPU, flash attention, embeddings
  // or reranking as the file says; the load options fill in the rest.
  EngineKit::LoadRequest loadRequest() const;
};

}  // namespace Orvane

template <>
struct std::hash<Orvane::InspectedModel> {
  std::size_t operator()(const Orvane::InspectedModel& model) const noexcept;
};
