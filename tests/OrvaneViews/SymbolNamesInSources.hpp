// The symbol names ("xmark.circle", "doc.text", …) that the program's QML
// and C++ sources hand to the symbol painter, read from the sources
// themselves, so that a name a view starts to use is checked without anyone
// listing it by hand.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ViewsTest {

// Each name with the first file that uses it. Read from a QML file: every
// lower-case dotted literal of a value given to a property or field named
// after a symbol or an icon (not one compared with, nor a call's argument).
// From a C++ file: such literals of a value assigned to or keyed by such a
// name, all those of a function named after a symbol or an icon, and the
// first of each row of a table whose records have a symbol or icon field.
std::map<std::string, std::filesystem::path> symbolNamesInQml(std::string_view text, const std::filesystem::path& file);
std::map<std::string, std::filesystem::path> symbolNamesInCpp(std::string_view text, const std::filesystem::path& file);

// Every name used in the .qml, .cpp and .hpp files below the folders.
std::map<std::string, std::filesystem::path> symbolNamesInSources(std::initializer_list<std::filesystem::path> folders);

}  // namespace ViewsTest
