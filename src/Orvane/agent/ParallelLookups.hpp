// The one line that stands for several read-only lookups of an agent turn
// running at once ("Reading 3 files at once").
#pragma once

#include <map>
#include <optional>
#include <string>

namespace Orvane {

struct AgentCallState;

// Counts the running calls of lookup tools and of lent tools; none while the
// turn does not run or fewer than two such calls run.
std::optional<std::string> parallelLookupsText(const std::map<std::string, AgentCallState>& calls, bool isRunning);

}  // namespace Orvane
