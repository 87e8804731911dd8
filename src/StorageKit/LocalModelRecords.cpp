// Library records built from inspections of GGUF files and MLX folders.
#include <StorageKit/LocalModel.hpp>

#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/MLXModelInspector.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/RegistrationContext.hpp>

namespace StorageKit {

namespace {

// Every record carries a layout text; a model without a memory profile
// stores the empty layout.
std::optional<std::string> layoutText(const std::optional<FitKit::ModelMemoryProfile>& profile) {
  return LocalModel::encodeKVLayout(profile ? profile->kvLayout() : FitKit::KVLayout{});
}

}  // namespace

// Forwards to the overload below with the system's volume lookup, so both give the same record
// except where the environment differs.
LocalModel LocalModel::fromGGUF(const GGUFModelInfo& gguf, LibrarySource source, const RegistrationContext& context,
                                OrvaneCore::Date addedAt) {
  return fromGGUF(gguf, source, context, addedAt, VolumeEnvironment::system());
}

// Copies the inspected facts into a new record. For the identifier, name and quantisation label, a
// value in the context wins and the inspected or derived one only fills the gap.
LocalModel LocalModel::fromGGUF(const GGUFModelInfo& gguf, LibrarySource source, const RegistrationContext& context,
                                OrvaneCore::Date addedAt, const VolumeEnvironment& environment) {
  LocalModel m;
  m.rootPath = standardizedPath(gguf.url.string());
  // The derived identifier is computed from rootPath, so the path has to be standardized and
  // stored first. Another spelling of the path would hash to another identifier.
  m.id = context.id ? *context.id : importID(source, m.rootPath);
  m.catalogueModelID = context.catalogueModelID;
  m.displayName = context.displayName ? *context.displayName : gguf.displayName();
  m.engine = OrvaneCore::EngineID::llamaCpp;
  m.format = OrvaneCore::ModelFormat::gguf;
  m.quant = context.quant ? context.quant : gguf.quantLabel();
  m.hfRepo = context.hfRepo;
  if (gguf.mmprojURL) m.mmprojPath = standardizedPath(gguf.mmprojURL->string());
  // The projector counts towards the size: 4000 bytes of weights and 600 of projector are recorded
  // as 4600.
  m.sizeBytes = gguf.weightsBytes + gguf.mmprojBytes;
  m.arch = gguf.architecture;
  m.layers = gguf.blockCount;
  // A model that states no separate key/value head count has one key/value head per attention
  // head, so the plain head count stands in.
  m.kvHeads = gguf.headCountKV ? gguf.headCountKV : gguf.headCount;
  m.headDim = gguf.headDim();
  m.maxContext = gguf.contextLength;

  OrvaneCore::ModelCapabilities caps = context.capabilities.value_or(OrvaneCore::ModelCapabilities{});
  // This stands outside the check below on purpose of effect: a projector file turns vision on
  // even when the context's capabilities say otherwise, and its absence leaves their vision flag
  // as it was.
  if (gguf.mmprojURL) caps.vision = true;
  // Template and model kind are consulted only when the context brings no capabilities; otherwise
  // its chat, tool and reasoning flags stay untouched.
  if (!context.capabilities) {
    caps.toolCalling = gguf.templateSupportsTools;
    caps.reasoning = gguf.templateHasThinkingToggle;
    // The first match wins, so a model that answers to both reranker and embedding is recorded as
    // a reranker only. A speech model just loses chat and gains no flag here.
    if (gguf.isRerankerModel()) {
      caps.chat = false;
      caps.rerank = true;
    } else if (gguf.isEmbeddingModel()) {
      caps.chat = false;
      caps.embeddings = true;
    } else if (gguf.isSpeechModel()) {
      caps.chat = false;
    }
  }
  m.capabilities = caps;

  m.source = source;
  m.licenceName = context.licenceName;
  m.licenceURL = context.licenceURL;
  m.addedAt = addedAt;
  // The lookup may be unset in an environment, in which case the record simply has no volume.
  m.volumeID = environment.volumeUUID ? environment.volumeUUID(gguf.url) : std::nullopt;
  m.kvLayoutJSON = layoutText(gguf.memoryProfile());
  return m;
}

LocalModel LocalModel::fromMLX(const MLXModelInfo& mlx, LibrarySource source, const RegistrationContext& context,
                               OrvaneCore::Date addedAt) {
  return fromMLX(mlx, source, context, addedAt, VolumeEnvironment::system());
}

// Follows the same precedence as fromGGUF, but starts from a folder and leaves mmprojPath empty.
LocalModel LocalModel::fromMLX(const MLXModelInfo& mlx, LibrarySource source, const RegistrationContext& context,
                               OrvaneCore::Date addedAt, const VolumeEnvironment& environment) {
  LocalModel m;
  m.rootPath = standardizedPath(mlx.directory.string());
  m.id = context.id ? *context.id : importID(source, m.rootPath);
  m.catalogueModelID = context.catalogueModelID;
  // Without a given name, the last path component is used: "/models/Foo-4bit" is shown as
  // "Foo-4bit".
  m.displayName = context.displayName ? *context.displayName : std::filesystem::path(m.rootPath).filename().string();
  m.engine = OrvaneCore::EngineID::mlx;
  m.format = OrvaneCore::ModelFormat::mlx;
  m.quant = context.quant ? context.quant : mlx.quantLabel();
  m.hfRepo = context.hfRepo;
  m.sizeBytes = mlx.weightsBytes;
  m.arch = mlx.modelType;
  m.layers = mlx.layers;
  m.kvHeads = mlx.headCountKV ? mlx.headCountKV : mlx.headCount;
  m.headDim = mlx.headDim();
  m.maxContext = mlx.maxPositions;

  if (context.capabilities) {
    m.capabilities = *context.capabilities;
    // Vision is the one flag the inspection may add to given capabilities; it can't remove it.
    m.capabilities.vision = context.capabilities->vision || mlx.isVision;
  } else {
    OrvaneCore::ModelCapabilities caps;
    // Chat and embeddings are exact opposites here, so a folder is recorded as one or the other.
    caps.chat = !mlx.isEmbedder;
    caps.coding = false;
    caps.toolCalling = mlx.templateSupportsTools;
    caps.vision = mlx.isVision;
    caps.documents = false;
    caps.reasoning = mlx.templateHasThinkingToggle;
    caps.embeddings = mlx.isEmbedder;
    caps.rerank = false;
    m.capabilities = caps;
  }

  m.source = source;
  m.licenceName = context.licenceName;
  m.licenceURL = context.licenceURL;
  m.addedAt = addedAt;
  m.volumeID = environment.volumeUUID ? environment.volumeUUID(mlx.directory) : std::nullopt;
  m.kvLayoutJSON = layoutText(mlx.memoryProfile());
  return m;
}

}  // namespace StorageKit
