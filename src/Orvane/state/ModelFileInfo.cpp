/*
 * Turns what the GGUF and MLX inspectors report into one common set of model facts. A path is read
 * by format, on the calling thread or, through the coroutine, on the shared pool. The projector
 * found at inspection is recorded twice, as the one in use and as the paired one, so that a later
 * choice can replace the first and still return to the second.
 */
#include "Orvane/state/ModelFileInfo.hpp"

#include <textcoding/AsciiText.hpp>

#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/MLXModelInspector.hpp>

#include <FitKit/VisionFamily.hpp>
#include <OrvaneCore/coding/Hashing.hpp>
#include <conc/Executor.hpp>

#include <algorithm>
#include <cctype>

namespace Orvane {

namespace fs = std::filesystem;
using OrvaneCore::ModelFormat;

namespace {

// The last named component, also for a folder written with a trailing "/".
std::string lastComponent(const fs::path& p) {
  // "/models/foo/" has an empty filename, so the name comes from its parent path, "/models/foo",
  // and gives "foo".
  auto name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

// Bits as "4bit"; else the weight type, the common float types in capitals.
std::optional<std::string> mlxQuantLabel(const StorageKit::MLXModelInfo& mlx) {
  if (mlx.quantBits) return std::to_string(*mlx.quantBits) + "bit";
  if (!mlx.dtype) return std::nullopt;
  const auto lower = textcoding::asciiLowercased(*mlx.dtype);
  if (lower == "bfloat16") return "BF16";
  if (lower == "float16") return "F16";
  if (lower == "float32") return "F32";
  // Any other type is returned as the model spells it, not in the lowercase used for comparing.
  return mlx.dtype;
}

// Gives the hash plain text to work on while keeping a missing path distinct from an empty one.
std::optional<std::string> pathText(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return p->native();
}

}  // namespace

ModelFileInfo ModelFileInfo::fromGGUF(const StorageKit::GGUFModelInfo& gguf) {
  ModelFileInfo info;
  info.url = gguf.url;
  info.format = ModelFormat::gguf;
  info.displayName = gguf.displayName();
  info.architecture = gguf.architecture;
  info.quantLabel = gguf.quantLabel();
  info.weightsBytes = gguf.weightsBytes;
  info.contextLength = gguf.contextLength;
  info.hasChatTemplate = gguf.hasChatTemplate;
  info.memoryProfile = gguf.memoryProfile();
  info.mmprojURL = gguf.mmprojURL;
  info.pairedProjectorURL = gguf.mmprojURL;
  // The size counts only together with a path, so a model without a projector holds 0.
  info.pairedProjectorBytes = gguf.mmprojURL ? gguf.mmprojBytes : 0;
  info.isRerankModel = gguf.isRerankerModel();
  info.isEmbedder = gguf.isEmbeddingModel();
  return info;
}

// The projector fields and the rerank flag are not set here and keep their defaults: none, 0 and
// false.
ModelFileInfo ModelFileInfo::fromMLX(const StorageKit::MLXModelInfo& mlx) {
  ModelFileInfo info;
  info.url = mlx.directory;
  info.format = ModelFormat::mlx;
  info.displayName = lastComponent(mlx.directory);
  info.architecture = mlx.modelType;
  info.quantLabel = mlxQuantLabel(mlx);
  info.weightsBytes = mlx.weightsBytes;
  info.contextLength = mlx.maxPositions;
  info.hasChatTemplate = mlx.hasChatTemplate;
  info.memoryProfile = mlx.memoryProfile();
  info.isEmbedder = mlx.isEmbedder;
  return info;
}

ModelFileInfo ModelFileInfo::read(const fs::path& url, std::optional<ModelFormat> format) {
  // A given format is taken at its word; the folder is examined only when there is none.
  const bool mlx = format ? *format == ModelFormat::mlx : StorageKit::MLXModelInspector::isModelFolder(url);
  if (mlx) return fromMLX(StorageKit::MLXModelInspector::inspect(url));
  return fromGGUF(StorageKit::GGUFInspector::inspect(url));
}

// The path is taken by value because the coroutine suspends before using it, when a caller's
// temporary could already be gone.
conc::Task<ModelFileInfo> ModelFileInfo::inspect(fs::path url, std::optional<ModelFormat> format) {
  // Reading headers and listing folders blocks: keep it off the caller's
  // executor (the main thread), which gets the result back.
  co_await conc::hopTo(conc::globalExecutor());
  co_return read(url, format);
}

// The paired projector's path and size are never changed, so applying "off" and later an empty
// option to the result brings the paired one back.
ModelFileInfo ModelFileInfo::withProjector(std::string_view projector) const {
  if (format == ModelFormat::mlx) return *this;
  ModelFileInfo copy = *this;
  if (projector.empty()) {
    copy.mmprojURL = pairedProjectorURL;
  } else if (projector == "off") {
    // The match is exact: "Off" would be taken as a file path.
    copy.mmprojURL = std::nullopt;
  } else {
    copy.mmprojURL = fs::path(projector);
  }
  if (copy.memoryProfile) {
    auto& profile = *copy.memoryProfile;
    // The profile has to follow the projector, or the fit would count memory for one that is not
    // loaded.
    if (!copy.mmprojURL) {
      profile.hasVisionProjector = false;
      profile.mmprojBytes = 0;
      profile.visionFamily = std::nullopt;
    } else {
      profile.hasVisionProjector = true;
      // The paired file uses the size recorded at inspection; another file is looked up on disk
      // during the call.
      profile.mmprojBytes = copy.mmprojURL == pairedProjectorURL ? pairedProjectorBytes
                                                                 : StorageKit::GGUFInspector::fileSize(*copy.mmprojURL);
      // Worked out again from the architecture, since an earlier "off" may have cleared it.
      profile.visionFamily = FitKit::visionFamily(architecture);
    }
  }
  return copy;
}

}  // namespace Orvane

// Paths are hashed as their native text. The fields match those equality compares, so equal facts
// hash alike.
std::size_t std::hash<Orvane::ModelFileInfo>::operator()(const Orvane::ModelFileInfo& i) const noexcept {
  return OrvaneCore::hashFields(i.url.native(), i.format, i.displayName, i.architecture, i.quantLabel, i.weightsBytes,
                                i.contextLength, i.hasChatTemplate, i.memoryProfile, Orvane::pathText(i.mmprojURL),
                                Orvane::pathText(i.pairedProjectorURL), i.pairedProjectorBytes, i.isRerankModel,
                                i.isEmbedder);
}
