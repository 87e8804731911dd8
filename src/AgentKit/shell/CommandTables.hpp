// Tables and small readers shared by the command classifier and its rules by
// program. Internal to the shell folder.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/shell/ShellCommand.hpp>

namespace AgentKit::CommandTables {

using Names = std::set<std::string, std::less<>>;

const Names& shellPrograms();
const Names& interpreters();
const Names& downloadPrograms();

// The last path component of a word's text, lower-cased.
std::string programName(std::string_view text);
// NAME=value with an ASCII name.
bool isAssignment(std::string_view text);
// "." dropped, ".." removes the previous component; always begins with "/".
std::string normalized(std::string_view path);
// The real path of the deepest ancestor that resolves, followed by the rest.
std::string linkedPath(const std::string& path);

// The words that are not options ("--" ends the options).
std::vector<ShellWord> operands(const std::vector<ShellWord>& words);

struct ShellScript {
  enum class Kind { noScriptOption, missingScript, script };
  Kind kind = Kind::noScriptOption;
  std::size_t index = 0;  // of the script word
};
ShellScript shellScript(const std::vector<ShellWord>& args);

}  // namespace AgentKit::CommandTables
