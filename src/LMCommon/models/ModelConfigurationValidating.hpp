// The check by which a decoded model configuration record rejects settings
// its model cannot run. Model creators call it right after decoding
// config.json and before building the network.
#pragma once

namespace LMCommon {

class ModelConfigurationValidating {
 public:
  virtual ~ModelConfigurationValidating() = default;
  // Throws ModelFactoryError::invalidConfiguration with a message.
  virtual void validateModelConfiguration() const = 0;
};

}  // namespace LMCommon
