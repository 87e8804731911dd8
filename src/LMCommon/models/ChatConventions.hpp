// Where a model's chat conventions (its tool-call format and its reasoning
// configuration) come from when its configuration does not state them: the
// process-wide registry of resolvers, asked by model name and model type, and
// the defaults that each model class gives for its architecture.
#pragma once

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

// Answers for the models it knows; both answers default to nothing.
class ChatConventionsResolving {
 public:
  virtual ~ChatConventionsResolving() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat(std::string_view /*name*/,
                                                       std::string_view /*modelType*/) const {
    return std::nullopt;
  }
  virtual std::optional<ReasoningConfig> reasoningConfig(std::string_view /*name*/,
                                                         std::string_view /*modelType*/) const {
    return std::nullopt;
  }
};

// Models whose name marks them as DeepSeek R1 or a distillation of it always
// think between "<think>" and "</think>".
class DeepSeekR1ConventionsResolver : public ChatConventionsResolving {
 public:
  std::optional<ReasoningConfig> reasoningConfig(std::string_view name, std::string_view modelType) const override;
};

// The conventions a model class always uses; most classes answer nothing.
class ChatConventionsProviding {
 public:
  virtual ~ChatConventionsProviding() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat() const { return std::nullopt; }
  virtual std::optional<ReasoningConfig> reasoningConfig() const { return std::nullopt; }
};

// Resolvers asked newest first, so a later registration overrides an earlier
// one for the models both know. Safe to use from any thread; resolvers run
// outside the lock and may use the registry themselves.
class ChatConventionsRegistry {
 public:
  explicit ChatConventionsRegistry(std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers = {});

  // Made on first use with the DeepSeek R1 resolver.
  static ChatConventionsRegistry& shared();

  void registerResolver(std::shared_ptr<const ChatConventionsResolving> resolver);

  // The first non-empty answer of the resolvers, newest first. Name and model
  // type are passed on unchanged.
  std::optional<ToolCallFormat> toolCallFormat(std::string_view name, std::string_view modelType) const;
  std::optional<ReasoningConfig> reasoningConfig(std::string_view name, std::string_view modelType) const;

 private:
  std::vector<std::shared_ptr<const ChatConventionsResolving>> newestFirst() const;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers_;
};

}  // namespace LMCommon
