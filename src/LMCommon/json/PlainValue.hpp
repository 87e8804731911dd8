// Plain values: the loosely typed trees that JSON readers and chat templates
// speak (boolean, 64-bit integer, double, string, list, string-keyed map,
// null). They are nlohmann ordered_json values, so key order is kept where a
// template or a wire format shows it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace LMCommon {

using PlainValue = nlohmann::ordered_json;
using PlainMap = nlohmann::ordered_json;  // always an object

// Texts compare equal when they are canonically equivalent Unicode.
std::string canonicalForm(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace LMCommon
