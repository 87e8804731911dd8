// What a model class adds to the header metadata of every weights file a
// conversion writes for it.
#pragma once

#include <map>
#include <string>

namespace LMCommon {

class ModelConversionMetadataProvider {
 public:
  virtual ~ModelConversionMetadataProvider() = default;
  virtual std::map<std::string, std::string> modelConversionMetadata() const = 0;
};

}  // namespace LMCommon
