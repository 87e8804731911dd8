/*
 * Looks up and runs creators for input processors by type name, with both operations moving onto
 * the same serial executor before they touch the map.
 */
#include <LMCommon/models/ProcessorTypeRegistry.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMCommon {

conc::Task<void> ProcessorTypeRegistry::registerProcessorType(std::string processorType, Creator creator) {
  co_await conc::hopTo(executor_);
  creators_[processorType] = std::move(creator);
}

conc::Task<std::shared_ptr<UserInputProcessor>> ProcessorTypeRegistry::createModel(
    std::string configuration, std::string processorType, std::shared_ptr<Tokenizer> tokenizer) {
  co_await conc::hopTo(executor_);
  auto it = creators_.find(processorType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
  // The creator runs on the executor, so a slow one holds up later registrations and lookups.
  co_return it->second(configuration, std::move(tokenizer));
}

}  // namespace LMCommon
