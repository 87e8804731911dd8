/*
 * Adapts the tokenizer library to the runtime's interface, mainly by converting between the
 * library's int ids and the runtime's TokenID. Ids coming from the library are widened; ids going
 * to it are range-checked before they are narrowed. Chat templates also return through the
 * widening step, with the rendering handed to the library as a callback.
 */
#include <MLXHelperEngine/TokenizerBridge.hpp>

#include <jinja/Template.hpp>
#include <tokenizers/TokenizerError.hpp>

#include <limits>

namespace MLXHelperEngine {

namespace {

std::vector<LMCommon::TokenID> widened(const std::vector<int>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::vector<LMCommon::TokenID> TokenizerBridge::encode(const std::string& text, bool addSpecialTokens) const {
  return widened(upstream_.encode(text, addSpecialTokens));
}

std::string TokenizerBridge::decode(const std::vector<LMCommon::TokenID>& tokenIds, bool skipSpecialTokens) const {
  std::vector<int> ids;
  ids.reserve(tokenIds.size());
  // Ids outside the vocabulary have no text, as the library treats them.
  for (auto id : tokenIds)
    if (id >= 0 && id <= std::numeric_limits<int>::max()) ids.push_back(static_cast<int>(id));
  return upstream_.decode(ids, skipSpecialTokens);
}

std::optional<LMCommon::TokenID> TokenizerBridge::convertTokenToId(const std::string& token) const {
  auto id = upstream_.tokenToId(token);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::string> TokenizerBridge::convertIdToToken(LMCommon::TokenID id) const {
  // Tested before the cast, because a narrowed id could name another token: with a 32-bit int,
  // 4294967301 would turn into 5.
  if (id < 0 || id > std::numeric_limits<int>::max()) return std::nullopt;
  return upstream_.idToToken(static_cast<int>(id));
}

std::vector<LMCommon::TokenID> TokenizerBridge::applyChatTemplate(
    const LMCommon::PlainValue& messages, const std::optional<LMCommon::PlainValue>& tools,
    const std::optional<LMCommon::PlainValue>& additionalContext) const {
  // The library calls this with the template source and its context; the template is constructed
  // anew for each rendering.
  auto render = [](const std::string& source, const nlohmann::ordered_json& context) {
    return jinja::Template(source).render(context);
  };
  try {
    return widened(upstream_.applyChatTemplate(messages, tools, additionalContext, render));
  } catch (const tokenizers::TokenizerError& error) {
    if (error.kind() == tokenizers::TokenizerError::Kind::MissingChatTemplate)
      throw LMCommon::TokenizerError::missingChatTemplate();
    // A bare throw passes on the same exception object, so its type and details survive.
    throw;
  }
}

}  // namespace MLXHelperEngine
