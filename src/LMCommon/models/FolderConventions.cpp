/*
 * Fills the gaps of a resolved configuration in a fixed order: end-of-sequence ids first, then the
 * tool-call format, then the reasoning convention. The record comes in by value and is returned,
 * so a caller sees the result only in what it gets back.
 */
#include <LMCommon/models/FolderConventions.hpp>

#include <LMCommon/generation/GenerationConfigFile.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>

namespace LMCommon {

ResolvedModelConfiguration withFolderConventions(ResolvedModelConfiguration working, const BaseConfiguration& base,
                                                 const ChatConventionsProviding& model,
                                                 const ChatConventionsRegistry& registry) {
  working.eosTokenIds.clear();
  // A set collects the ids, so a repeated id counts once.
  for (auto id : base.effectiveEOSTokenIds()) working.eosTokenIds.insert(static_cast<TokenID>(id));
  if (auto generation = GenerationConfigFile::load(working.modelDirectory)) generation->apply(working);

  if (!working.toolCallFormat) {
    working.toolCallFormat = registry.toolCallFormat(working.name, base.modelType);
    // Tested again because the registry may know neither name nor type. The model class's own
    // format is handed to the inference as an argument, not tried as a separate step afterwards.
    if (!working.toolCallFormat)
      working.toolCallFormat = inferToolCallFormat(working.tokenizerDirectory, model.toolCallFormat());
  }
  if (!working.reasoningConfig) {
    working.reasoningConfig = registry.reasoningConfig(working.name, base.modelType);
    if (!working.reasoningConfig) working.reasoningConfig = model.reasoningConfig();
  }
  return working;
}

}  // namespace LMCommon
