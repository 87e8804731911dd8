// A loaded embedding model: the configuration it was loaded with, the network
// with its weights, the tokenizer and the pooling chosen for it. Copies share
// the network and the pooling.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>
#include <LMEmbedders/Pooling.hpp>

#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <memory>

namespace LMEmbedders {

struct EmbedderModelContext {
  LMCommon::ModelConfiguration configuration;
  std::shared_ptr<EmbeddingModel> model;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  // Fixed once the context is made.
  const std::shared_ptr<Pooling> pooling;

  EmbedderModelContext(LMCommon::ModelConfiguration configuration, std::shared_ptr<EmbeddingModel> model,
                       std::shared_ptr<LMCommon::Tokenizer> tokenizer, std::shared_ptr<Pooling> pooling)
      : configuration(std::move(configuration)),
        model(std::move(model)),
        tokenizer(std::move(tokenizer)),
        pooling(std::move(pooling)) {}
};

}  // namespace LMEmbedders
