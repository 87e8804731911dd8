// The sentence shown for a loaded model that cannot chat: its name, its role
// and where it is still used, and what to do.
#pragma once

#include <string>
#include <string_view>

namespace Orvane {

// `reranking` alone chooses the wording; false gives the embedding wording.
std::string nonChatModelNoticeText(std::string_view name, bool reranking);

}  // namespace Orvane
