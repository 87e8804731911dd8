// Low-rank adapters (LoRA and DoRA) over a loaded model: reading an adapter folder and its
// configuration, fitting the adapter onto the model's layers and taking it off again.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/adapters/DoRALinear.hpp>
#include <LMCommon/adapters/LoRAConfiguration.hpp>
#include <LMCommon/adapters/LoRAContainer.hpp>
#include <LMCommon/adapters/LoRALayer.hpp>
#include <LMCommon/adapters/LoRALinear.hpp>
#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/adapters/ModelAdapter.hpp>
#include <LMCommon/adapters/ModelAdapterFactory.hpp>
#include <LMCommon/adapters/PEFTAdapterConfiguration.hpp>
#include <LMCommon/adapters/WholeFile.hpp>
