// What a model is to the rest of the runtime: the language-model interfaces and configuration records,
// the factories and registries that build a model from a folder, and the container that shares it.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/models/CompiledDecodeSegment.hpp>
#include <LMCommon/models/CompiledTrace.hpp>
#include <LMCommon/models/InferenceStatePreparation.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/models/ModelContext.hpp>
#include <LMCommon/models/ModelFactory.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryRegistry.hpp>
#include <LMCommon/models/ModelFactoryTrampoline.hpp>
#include <LMCommon/models/ModelParameterCount.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>
#include <LMCommon/models/ProcessorTypeRegistry.hpp>
#include <LMCommon/models/QuantizationMode.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>
