// The text a tokenizer without a usable chat template gets for a list of
// template messages: the "content" of every message whose content is a
// string, joined by blank lines.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <string>
#include <vector>

namespace LMCommon {

std::string joinedMessageContents(const std::vector<PlainValue>& messages);

}  // namespace LMCommon
