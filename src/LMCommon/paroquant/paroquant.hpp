// Rotation-quantised ("paroquant") checkpoints: telling such a folder by its
// config.json, converting its source tensors, installing the rotated layers,
// the prepared checkpoint kept in the model folder, and the loader that
// turns the folder into a model container.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/paroquant/ParoQuantConfiguration.hpp>
#include <LMCommon/paroquant/ParoQuantConversion.hpp>
#include <LMCommon/paroquant/ParoQuantError.hpp>
#include <LMCommon/paroquant/ParoQuantInputProcessor.hpp>
#include <LMCommon/paroquant/ParoQuantInstallation.hpp>
#include <LMCommon/paroquant/ParoQuantLoader.hpp>
#include <LMCommon/paroquant/ParoQuantPreparedCheckpoint.hpp>
