// From a processor class name to the code that builds the input processor
// from the processor configuration and the tokenizer. A serialised object:
// its operations run one at a time on its own executor, and callers await them.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace LMCommon {

class ProcessorTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<UserInputProcessor>(const std::string& configuration,
                                                                    std::shared_ptr<Tokenizer> tokenizer)>;

  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}
  ProcessorTypeRegistry(const ProcessorTypeRegistry&) = delete;
  ProcessorTypeRegistry& operator=(const ProcessorTypeRegistry&) = delete;

  // Replaces an earlier creator of the same type.
  conc::Task<void> registerProcessorType(std::string processorType, Creator creator);
  // An unknown type is ModelFactoryError::unsupportedProcessorType; the
  // creator's own failure passes through.
  conc::Task<std::shared_ptr<UserInputProcessor>> createModel(std::string configuration, std::string processorType,
                                                              std::shared_ptr<Tokenizer> tokenizer);

 private:
  std::map<std::string, Creator> creators_;
  conc::SerialExecutor executor_;
};

}  // namespace LMCommon
