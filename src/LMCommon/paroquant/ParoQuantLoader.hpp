// Turns a folder holding a rotation-quantised checkpoint into a ready model
// container. A load path of its own beside the ordinary factories (which do
// not dispatch to it): callers that know a folder holds such a checkpoint
// (isParoQuantModel) call loadParoQuantModel directly.
//
// The steps, in order: read and test config.json, flatten a nested
// "text_config", create the model through the type registry, settle the
// configuration (end ids, stop strings, tool-call format, reasoning), take
// the tensors from a current prepared checkpoint or else read the source
// files and convert them (AutoAWQ repacking, fused projection split, expert
// stacking and renaming), let the model sanitise them, install the rotated
// layers (experts first), quantise the remaining stored-quantised layers,
// update the parameters with full checks, derive the rotation state,
// quantise embeddings and head, prepare and evaluate. Per-phase timings are
// logged, and a conversion is written back as a prepared checkpoint by a
// background task the loader does not wait for.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>
#include <LMCommon/paroquant/ParoQuantPreparedCheckpoint.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>

#include <conc/Task.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace LMCommon {

// What the surroundings supply beyond the arguments; tests replace them.
struct ParoQuantLoadOptions {
  // The free space the background write checks against.
  ParoQuantPreparedCheckpoint::FreeSpaceQuery freeSpace = ParoQuantPreparedCheckpoint::volumeFreeSpace;
};

// Throws the ParoQuantError cases (unsupportedModel, missingConfig, those of
// the layer installation, invalidTensorShape for AutoAWQ weights that
// cannot be repacked, unsupportedRotationGeometry for rotation pairs the
// layers refuse) and every error of the operations it calls, unchanged.
conc::Task<std::shared_ptr<ModelContainer>> loadParoQuantModel(
    std::filesystem::path directory, ModelTypeRegistry<LanguageModel>& typeRegistry,
    std::shared_ptr<const TokenizerLoader> tokenizerLoader, std::optional<ToolCallFormat> toolCallFormat = std::nullopt,
    ParoQuantLoadOptions options = {});

}  // namespace LMCommon
