// The configuration a loaded model runs with, completed from its folder and
// the conventions registries.
#pragma once

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>

namespace LMCommon {

// The folder's end-of-sequence ids replace whatever the configuration
// carried; those of a generation_config.json that loads replace them in turn
// (not merged), and its stop strings join the configuration's (one that does
// not load is ignored). A tool-call format or reasoning convention the
// configuration leaves open comes from the registry by name and model type,
// else from the tokenizer folder (tool calls) or the model class.
ResolvedModelConfiguration withFolderConventions(ResolvedModelConfiguration configuration,
                                                 const BaseConfiguration& base, const ChatConventionsProviding& model,
                                                 const ChatConventionsRegistry& registry);

}  // namespace LMCommon
