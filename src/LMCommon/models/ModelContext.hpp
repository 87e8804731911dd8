// Everything a loaded model consists of: the configuration it was loaded
// with, the network, the input processor and the tokenizer. Copies share the
// network; the configuration is each copy's own.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

#include <memory>

namespace LMCommon {

struct ModelContext {
  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<UserInputProcessor> processor;
  std::shared_ptr<Tokenizer> tokenizer;

  // Switches the model to evaluation mode before storing it.
  ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
               std::shared_ptr<UserInputProcessor> processor, std::shared_ptr<Tokenizer> tokenizer)
      : configuration(std::move(configuration)),
        model(std::move(model)),
        processor(std::move(processor)),
        tokenizer(std::move(tokenizer)) {
    if (this->model) this->model->train(false);
  }
};

}  // namespace LMCommon
