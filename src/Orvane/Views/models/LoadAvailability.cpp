#include <Orvane/Views/models/LoadAvailability.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/state/AppState.hpp>

namespace OrvaneViews {

QString loadUnavailableText(const Orvane::AppState& state) {
  // Without an engine build found at launch no load can start: the program
  // looked beside itself and in the engines folder, as its log says.
  if (!state.engine()) {
    return QStringLiteral(
        "Orvane found no engine to run models in this copy of the app, so nothing can be loaded. "
        "Reinstall Orvane to get it back.");
  }
  return {};
}

QString loadUnavailableText(const Orvane::AppState& state, const Orvane::LoadRoad& loading,
                            OrvaneCore::ModelFormat format) {
  if (auto text = loadUnavailableText(state); !text.isEmpty()) return text;
  // The load looks for its engine's build the same way when it starts, and
  // would stop with "the engine is missing".
  const bool mlx = format == OrvaneCore::ModelFormat::mlx;
  if (loading.engineBuild(mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp)) return {};
  if (mlx) {
    return QStringLiteral(
        "Orvane found no MLX engine in this copy of the app, so MLX models can't be loaded. "
        "Reinstall Orvane to get it back.");
  }
  return QStringLiteral(
      "Orvane found no llama.cpp engine (llama-server) for GGUF models, so this model can't be loaded. "
      "Install llama-server in a folder on your PATH, then open the model again.");
}

}  // namespace OrvaneViews
