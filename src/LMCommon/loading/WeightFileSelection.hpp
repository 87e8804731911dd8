// Which weight files of a model folder are loaded.
#pragma once

namespace LMCommon {

enum class WeightFileSelection { automatic, allFilesPresent };

}  // namespace LMCommon
