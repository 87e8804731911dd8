// Where the time of one decode step and of one prompt goes, by stage: the
// model loaded in this process as the helper loads it, a cold prompt
// through the token iterator and greedy steps after it, with the array
// library's stage clock running. Printed as a table; meant to run in a
// process of its own, pinned and with ORVANE_THREADS set as for the helper.
#pragma once

#include <filesystem>

namespace limits {

void printStageSplit(const std::filesystem::path& folder, int promptTokens, int decodeTokens);

}  // namespace limits
