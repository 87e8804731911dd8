// The checks of a chat or completions body before it is relayed: the shape,
// role and content of each message, images (inline only, and only for a model
// that reads them), and the generation members.
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/models/RequestBody.hpp>

#include <cmath>
#include <set>

namespace APIServerKit::OpenAIRoutes {

namespace {

using EngineKit::JSONValue;

// Used in all three role refusals, so it has to list the same names as the `roles` set in
// validateMessages.
constexpr std::string_view roleList = R"("system", "user", "assistant", "tool" or "developer")";

// Positions count from zero: a fault in the second message is reported as `messages.1`.
std::string at(std::size_t index) { return "messages." + std::to_string(index); }

// An integer of at least 1, or a float without fraction inside the signed
// 64-bit range and at least 1.
bool isWholeNumberOfOneOrMore(const JSONValue& value) {
  if (const auto* i = value.intValue()) return *i >= 1;
  // The upper bound is 2^63, which a double holds exactly; the largest 64-bit integer, 2^63 - 1,
  // would round up to it, hence the strict `<`. So 256.0 passes, while 0.5, 1.5 and 1e19 fail.
  // Infinity equals its own truncation, so isfinite is tested first.
  if (const auto* d = value.doubleValue())
    return std::isfinite(*d) && std::trunc(*d) == *d && *d >= 1.0 && *d < 9223372036854775808.0;
  return false;
}

}  // namespace

// Throws at the first fault, so the client hears of one message at a time. An empty array passes,
// because the loop never runs; forwardCompletion refuses that case before calling.
void validateMessages(const JSONValue::Array& messages) {
  static const std::set<std::string, std::less<>> roles = {"system", "user", "assistant", "tool", "developer"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* message = messages[i].objectValue();
    if (!message) throw APIError::invalidRequest(at(i) + ": each message must be an object.");
    const auto* role = nonNullMember(*message, "role");
    if (!role) throw APIError::invalidRequest(at(i) + ": `role` is required: " + std::string(roleList) + ".");
    const auto* roleText = role->stringValue();
    if (!roleText) throw APIError::invalidRequest(at(i) + ": `role` must be a string: " + std::string(roleList) + ".");
    if (!roles.contains(*roleText))
      throw APIError::invalidRequest(at(i) + ": `role` must be " + std::string(roleList) + ", not \"" + *roleText +
                                     "\".");
    const auto* content = nonNullMember(*message, "content");
    // A message without content is accepted, as an assistant turn that carries only tool calls has
    // none. String content needs no further check.
    if (!content || content->stringValue()) continue;
    if (const auto* parts = content->arrayValue()) {
      for (const auto& part : *parts) {
        // A part that isn't an object leaves `type` null and so ends in the same refusal as one
        // without a type. The type's value isn't compared with a list, so unfamiliar kinds of part
        // pass on.
        const auto* object = part.objectValue();
        const auto* type = object ? memberOf(*object, "type") : nullptr;
        if (!type || !type->stringValue())
          throw APIError::invalidRequest(at(i) +
                                         ".content: each part must be an object with a `type`, such as \"text\" or "
                                         "\"image_url\".");
      }
      continue;
    }
    throw APIError::invalidRequest(at(i) + ": `content` must be a string or an array of parts.");
  }
}

// Skips whatever has an unexpected shape instead of refusing it, since validateMessages has
// already run on the same list.
void validateImages(const JSONValue::Array& messages, Vision vision) {
  for (const auto& message : messages) {
    const auto* object = message.objectValue();
    const auto* content = object ? memberOf(*object, "content") : nullptr;
    const auto* parts = content ? content->arrayValue() : nullptr;
    if (!parts) continue;
    for (const auto& part : *parts) {
      const auto* partObject = part.objectValue();
      const auto* type = partObject ? memberOf(*partObject, "type") : nullptr;
      if (!type || !type->stringValue() || *type->stringValue() != "image_url") continue;
      // Stays empty when the URL is missing or isn't a string, and then fails the `data:` test
      // below like a web address would.
      std::string url;
      // Two spellings are accepted: an object with a `url` member, or the URL directly as a
      // string.
      if (const auto* image = memberOf(*partObject, "image_url")) {
        if (const auto* inner = image->objectValue()) {
          if (const auto* u = memberOf(*inner, "url"); u && u->stringValue()) url = *u->stringValue();
        } else if (const auto* text = image->stringValue()) {
          url = *text;
        }
      }
      // Tested before the model's vision, so a web address gets this refusal whichever model was
      // picked. Only the prefix is looked at; the payload isn't decoded here.
      if (!url.starts_with("data:"))
        throw APIError::invalidRequest(
            "Images must be sent inline as base64 `data:` URLs. Orvane doesn't download images from the internet.",
            "unsupported_image_url");
      // Only a known lack of vision refuses the image; Vision::unknown lets it through.
      if (vision == Vision::lacks)
        throw APIError::invalidRequest("This model can't read images. Pick a model with vision, or send text only.",
                                       "model_lacks_vision");
    }
  }
}

void validateGenerationFields(const RequestBody& body) {
  (void)streamFlag(body);
  for (const char* key : {"max_tokens", "max_completion_tokens"})
    if (const auto* value = nonNullMember(body, key); value && !isWholeNumberOfOneOrMore(*value))
      throw APIError::invalidRequest("`" + std::string(key) + "` must be a whole number of 1 or more.");
  // Only the type is checked, not the range: a temperature of 9 passes here.
  for (const char* key : {"temperature", "top_p"})
    if (const auto* value = nonNullMember(body, key); value && !value->intValue() && !value->doubleValue())
      throw APIError::invalidRequest("`" + std::string(key) + "` must be a number.");
  // An empty array passes, while `["a", 1]` fails on its second item.
  if (const auto* stop = nonNullMember(body, "stop"); stop && !stop->stringValue()) {
    const auto* list = stop->arrayValue();
    // Starts false for anything that isn't an array, so a number or an object reaches the same
    // refusal as a mixed list.
    bool strings = list != nullptr;
    if (list)
      for (const auto& item : *list) strings = strings && item.stringValue();
    if (!strings) throw APIError::invalidRequest("`stop` must be a string or an array of strings.");
  }
  // Just the outer array is checked; its entries go on uninspected.
  if (const auto* tools = nonNullMember(body, "tools"); tools && !tools->arrayValue())
    throw APIError::invalidRequest("`tools` must be an array.");
}

}  // namespace APIServerKit::OpenAIRoutes
