/*
 * Answers tool-call and reasoning questions by asking a list of resolvers in turn until one gives
 * a value. Registration appends to the list under the lock, and each lookup walks its own reversed
 * copy.
 */
#include <LMCommon/models/ChatConventions.hpp>
#include <LMCommon/text/UnicodeCase.hpp>

namespace LMCommon {

std::optional<ReasoningConfig> DeepSeekR1ConventionsResolver::reasoningConfig(std::string_view name,
                                                                              std::string_view) const {
  auto lower = lowercased(name);
  // The match is on a substring of the lowercased name, so a prefix such as an owner's folder, or
  // a suffix such as a size, does not matter.
  if (lower.find("deepseek-r1") == std::string::npos && lower.find("r1-distill") == std::string::npos)
    return std::nullopt;
  return ReasoningConfig::alwaysOnThinking();
}

ChatConventionsRegistry::ChatConventionsRegistry(std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers)
    : resolvers_(std::move(resolvers)) {}

ChatConventionsRegistry& ChatConventionsRegistry::shared() {
  // A function-local static is initialised once, even when several threads make the first call.
  static ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  return registry;
}

void ChatConventionsRegistry::registerResolver(std::shared_ptr<const ChatConventionsResolving> resolver) {
  std::lock_guard guard(lock_);
  resolvers_.push_back(std::move(resolver));
}

// The copy lets callers drop the lock before running a resolver; calling back into the registry
// with this non-recursive mutex held would deadlock. A resolver registered during a lookup is
// first asked in the next one.
std::vector<std::shared_ptr<const ChatConventionsResolving>> ChatConventionsRegistry::newestFirst() const {
  std::lock_guard guard(lock_);
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<ToolCallFormat> ChatConventionsRegistry::toolCallFormat(std::string_view name,
                                                                      std::string_view modelType) const {
  for (const auto& resolver : newestFirst())
    if (auto format = resolver->toolCallFormat(name, modelType)) return format;
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsRegistry::reasoningConfig(std::string_view name,
                                                                        std::string_view modelType) const {
  for (const auto& resolver : newestFirst())
    if (auto config = resolver->reasoningConfig(name, modelType)) return config;
  return std::nullopt;
}

}  // namespace LMCommon
