// ASCII case and blanks, for the words of protocols and formats: header
// names, schemes, hosts, file name extensions, setting words. Only the
// letters A to Z change case and only ASCII blanks are trimmed, whatever the
// process locale; every other byte, UTF-8 included, stays as it is. (Text
// for people is lowered and trimmed by OrvaneCore::TextUnits, by Unicode.)
#pragma once

#include <string>
#include <string_view>

namespace textcoding {

std::string asciiLowercased(std::string_view text);
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
// Without spaces and tabs at either end.
std::string_view trimmedBlanks(std::string_view text);
// Without ASCII white space (space, tab, line feed, carriage return, vertical
// tab, form feed) at either end.
std::string_view trimmedASCIIWhitespace(std::string_view text);

}  // namespace textcoding
