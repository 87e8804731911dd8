#include <AgentKit/session/TurnRecovery.hpp>

#include <OrvaneCore/TextUnits.hpp>

#include <algorithm>

namespace AgentKit::TurnRecovery {

bool isNudge(std::string_view text) { return std::find(nudges.begin(), nudges.end(), text) != nudges.end(); }

std::string truncated(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return std::string(text);
  const auto characters = OrvaneCore::TextUnits::characters(text);
  const auto n = static_cast<std::int64_t>(characters.size());
  if (n <= limit) return std::string(text);
  const std::int64_t tail = limit / 5;
  const std::int64_t head = limit - tail;
  auto offset = [&](std::int64_t index) {
    return index >= n ? text.size() : static_cast<std::size_t>(characters[index].data() - text.data());
  };
  std::string out(text.substr(0, offset(head)));
  out += "\n\u2026 [" + std::to_string(n - limit) +
         " characters left out to fit the model's context. Ask for a smaller part: a line range, a narrower search "
         "or a filter.] \u2026\n";
  out += text.substr(offset(n - tail));
  return out;
}

}  // namespace AgentKit::TurnRecovery
