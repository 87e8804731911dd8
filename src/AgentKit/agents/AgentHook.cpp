/*
 * Turns hooks into JSON text and back. toJSON and fromJSON handle a single hook and must agree on
 * the key names, while encodeList and decodeList handle the stored list, cap it at maxStored and
 * turn exceptions into an absent or empty result.
 */
#include <AgentKit/agents/AgentHook.hpp>

#include <algorithm>

namespace AgentKit {

using OrvaneCore::JSON;

JSON toJSON(const AgentHook& h, const OrvaneCore::JSONEncoder& e) {
  JSON out = JSON::object();
  e.put(out, "id", h.id);
  // Stored as the table's text, such as "before_tool", so reordering the enumerators does not
  // change the meaning of saved hooks.
  out["event"] = std::string(OrvaneCore::rawValue(h.event));
  e.put(out, "tools", h.tools);
  e.put(out, "command", h.command);
  e.put(out, "timeoutSeconds", h.timeoutSeconds);
  e.put(out, "isEnabled", h.isEnabled);
  return out;
}

void fromJSON(const JSON& j, const OrvaneCore::JSONDecoder& d, AgentHook& h) {
  h.id = d.field<OrvaneCore::UUID>(j, "id");
  h.event = OrvaneCore::decodeRawValue<AgentHook::Event>(d.field<JSON>(j, "event"));
  h.tools = d.field<std::string>(j, "tools");
  h.command = d.field<std::string>(j, "command");
  h.timeoutSeconds = d.field<std::int64_t>(j, "timeoutSeconds");
  h.isEnabled = d.field<bool>(j, "isEnabled");
}

std::optional<std::string> AgentHook::encodeList(const std::vector<AgentHook>& hooks) {
  try {
    // min keeps the end iterator inside a short list: 3 hooks give 3, 25 give 20.
    std::vector<AgentHook> first(hooks.begin(),
                                 hooks.begin() + static_cast<std::ptrdiff_t>(std::min(hooks.size(), maxStored)));
    return OrvaneCore::JSONEncoder{}.encode(first);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<AgentHook> AgentHook::decodeList(const std::optional<std::string>& data) {
  if (!data) return {};
  try {
    auto hooks = OrvaneCore::JSONDecoder{}.decode<std::vector<AgentHook>>(*data);
    // Without the size test, resize would pad a list of 3 with 17 default hooks.
    if (hooks.size() > maxStored) hooks.resize(maxStored);
    return hooks;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace AgentKit
