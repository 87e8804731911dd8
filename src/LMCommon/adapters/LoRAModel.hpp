// The capability of a model to take low-rank adapters: which of its layers
// can be adapted, which projections inside them are adapted by default, and
// a summary of both.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LMCommon {

struct LoRAModelMetadata {
  std::int64_t layerCount = 0;
  std::vector<std::string> defaultKeys;  // ascending

  LoRAModelMetadata() = default;
  LoRAModelMetadata(std::int64_t layerCount, std::vector<std::string> defaultKeys)
      : layerCount(layerCount), defaultKeys(std::move(defaultKeys)) {}
  friend bool operator==(const LoRAModelMetadata&, const LoRAModelMetadata&) = default;
};

class LoRAModel {
 public:
  virtual ~LoRAModel() = default;

  // The layers adapters may go into, in model order (for transformers, the
  // decoder blocks).
  virtual std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const = 0;
  // Paths, relative to one layer, of the projections adapted when an
  // adapter names none. By default every linear layer (plain, quantised or
  // adapter) found under any of loraLayers(), each path once, in no
  // particular order.
  virtual std::vector<std::string> loraDefaultKeys() const;

  // The number of layers and the default keys sorted ascending.
  LoRAModelMetadata loraMetadata() const;
};

}  // namespace LMCommon
