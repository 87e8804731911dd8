// The arguments of a command that name files it writes, for programs that
// otherwise only read: the output operand of uniq and xxd, the file of
// tree -o and sort -o, the name prefix of split and csplit, the files of
// find -fprint and its kin, and the files sed -i edits in place. Both the
// command classifier and the shell judge check these like redirections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct OutputOperand {
  std::size_t index = 0;   // of the argument
  std::size_t offset = 0;  // where the file name starts in it ("-oout.txt", "--output=out.txt")
  bool operator==(const OutputOperand&) const = default;
};

// `program` is the lower-cased program name, `args` the words after it.
std::vector<OutputOperand> outputOperands(std::string_view program, const std::vector<std::string>& args);

// The file names themselves.
std::vector<std::string> outputFiles(std::string_view program, const std::vector<std::string>& args);

}  // namespace AgentKit
