// The names and size of a step's tool definitions, checks on a reply's calls
// and the error texts handed back to the model.
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <AgentKit/session/TurnState.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::JSONValue;

// Walks definition, "function", "name" and gives null as soon as a level is absent or of another
// type. The pointer leads into the definition itself, so it must not outlive it.
const std::string* toolDefinitionName(const JSONValue& definition) {
  const auto* object = definition.objectValue();
  if (!object) return nullptr;
  auto function = object->find("function");
  if (function == object->end() || !function->second.objectValue()) return nullptr;
  auto name = function->second.objectValue()->find("name");
  if (name == function->second.objectValue()->end()) return nullptr;
  return name->second.stringValue();
}

// Estimates four bytes to a token over the encoded definitions. Each slash adds one byte for its
// escape: 400 bytes with 8 slashes count as 408, which gives 102.
std::int64_t AgentSession::estimatedToolTokens(const std::vector<JSONValue>& definitions) {
  try {
    OrvaneCore::JSONEncoder encoder;
    encoder.sortedKeys = true;
    std::string text = encoder.encode(definitions);
    // Slashes are written escaped, as a backslash and a slash.
    auto bytes = text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
    return static_cast<std::int64_t>(bytes / 4);
  } catch (const std::exception&) {
    // A failed encoding counts as no tokens instead of ending the step.
    return 0;
  }
}

bool AgentSession::hasMalformedArguments(const std::vector<EngineKit::ChatToolCall>& calls) {
  return std::any_of(calls.begin(), calls.end(), [](const EngineKit::ChatToolCall& call) {
    std::string_view arguments = OrvaneCore::TextUnits::trimmed(call.function.arguments);
    // Blank arguments pass as well formed, which covers a call to a tool that takes none.
    if (arguments.empty()) return false;
    auto parsed = jsontext::parseOrDiscarded(arguments);
    // Valid JSON of another type, such as [1], is malformed too: arguments have to be an object.
    return parsed.is_discarded() || !parsed.is_object();
  });
}

bool AgentSession::allCallsOffered(const std::vector<EngineKit::ChatToolCall>& calls,
                                   const std::set<std::string>& names) {
  // An empty list of calls gives true.
  return std::all_of(calls.begin(), calls.end(),
                     [&](const EngineKit::ChatToolCall& call) { return names.contains(call.function.name); });
}

// Searches from the newest message back. Nudges also carry the user role, so they are passed over
// to reach what was really asked.
std::optional<std::size_t> AgentSession::lastRequestIndex(const std::vector<EngineKit::ChatMessage>& history) {
  for (std::size_t i = history.size(); i-- > 0;) {
    if (history[i].role == EngineKit::ChatRole::user && !TurnRecovery::isNudge(history[i].content)) return i;
  }
  return std::nullopt;
}

std::string AgentSession::errorJSON(std::string_view message) {
  try {
    return nlohmann::json{{"error", std::string(message)}}.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on text that is not valid UTF-8; the result is then an empty string, not JSON.
    return {};
  }
}

// Reports the refusal to the event sink and returns the text for the model, so both hear the same
// reason.
std::string AgentSession::refuse(const std::string& callID, const std::string& tool, const std::string& reason) const {
  emit(AgentEvents::ToolResult{callID, tool, ToolOutcome::refused(reason)});
  return errorJSON("Refused: " + reason);
}

}  // namespace AgentKit
