#include <AgentKit/shell/OutputOperands.hpp>

#include <algorithm>
#include <initializer_list>

namespace AgentKit {

namespace {

using Args = std::vector<std::string>;
using Names = std::initializer_list<std::string_view>;

// A long option as written ("skip" for "--skip=3") stands for the one
// known name it begins, as the option parser of these programs allows.
bool abbreviates(std::string_view written, Names names) {
  return !written.empty() &&
         std::any_of(names.begin(), names.end(), [&](std::string_view name) { return name.starts_with(written); });
}

// The options of a program in the usual form: short letters that may be
// grouped ("-uo FILE", "-ofile"), long names with "=" or a separate value.
struct OptionSyntax {
  std::string_view valueLetters;  // short options that take a value
  Names valueNames;               // long options that take a value
  std::string_view outputLetters = {};
  Names outputNames = {};
};

struct Parsed {
  std::vector<std::size_t> operands;
  std::vector<OutputOperand> outputs;  // values of output options
};

Parsed parseOptions(const Args& args, const OptionSyntax& syntax) {
  Parsed out;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (ended || a == "-" || !a.starts_with("-")) {
      out.operands.push_back(i);
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    if (a.starts_with("--")) {
      const std::string_view name = a.substr(2);
      const auto eq = name.find('=');
      const std::string_view key = name.substr(0, eq);
      const bool output = abbreviates(key, syntax.outputNames);
      const bool value = output || abbreviates(key, syntax.valueNames);
      if (eq != std::string_view::npos) {
        if (output) out.outputs.push_back({i, 2 + eq + 1});
      } else if (value && i + 1 < args.size()) {
        ++i;
        if (output) out.outputs.push_back({i, 0});
      }
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const bool output = syntax.outputLetters.find(a[j]) != std::string_view::npos;
      if (!output && syntax.valueLetters.find(a[j]) == std::string_view::npos) continue;
      if (j + 1 < a.size()) {
        if (output) out.outputs.push_back({i, j + 1});
      } else if (i + 1 < args.size()) {
        ++i;
        if (output) out.outputs.push_back({i, 0});
      }
      break;
    }
  }
  return out;
}

// The second operand, which these programs write ("uniq IN OUT").
std::vector<OutputOperand> secondOperand(const Parsed& parsed) {
  if (parsed.operands.size() < 2) return {};
  return {{parsed.operands[1], 0}};
}

// tree takes no grouped values: each value letter of a group takes the next
// word in turn ("-Lo 2 out.txt").
std::vector<OutputOperand> treeOutputs(const Args& args) {
  static constexpr std::string_view valueLetters = "LPIoHT";
  std::vector<OutputOperand> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      if (a.find('=') == std::string_view::npos &&
          abbreviates(a.substr(2),
                      {"charset", "filelimit", "timefmt", "sort", "gitfile", "infofile", "hintro", "houtro"}))
        ++i;
      continue;
    }
    if (!a.starts_with("-")) continue;
    std::size_t next = i;
    for (char letter : a.substr(1)) {
      if (valueLetters.find(letter) == std::string_view::npos || next + 1 >= args.size()) continue;
      ++next;
      if (letter == 'o') out.push_back({next, 0});
    }
    i = next;
  }
  return out;
}

// xxd's options are single words ("-c 16", "-c16", "-cols 16"), never groups.
std::vector<OutputOperand> xxdOutputs(const Args& args) {
  Parsed parsed;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (ended || a == "-" || !a.starts_with("-")) {
      parsed.operands.push_back(i);
    } else if (a == "--") {
      ended = true;
    } else {
      static constexpr std::string_view valued[]{"c", "cols", "g", "groupsize", "l", "len",
                                                 "n", "name", "o", "offset",    "s", "seek"};
      if (std::find(std::begin(valued), std::end(valued), a.substr(1)) != std::end(valued)) ++i;
    }
  }
  return secondOperand(parsed);
}

std::vector<OutputOperand> findOutputs(const Args& args) {
  std::vector<OutputOperand> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-fprint" || a == "-fprint0" || a == "-fprintf" || a == "-fls") out.push_back({++i, 0});
  }
  return out;
}

// The files of sed -i: every operand but the script (which is the first
// operand unless -e or -f gave one). "-i" takes the rest of its group as a
// backup suffix, so "-ie" edits in place with the suffix "e".
std::vector<OutputOperand> sedOutputs(const Args& args) {
  bool inPlace = false, scriptGiven = false, ended = false;
  std::vector<std::size_t> operands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (ended || a == "-" || !a.starts_with("-")) {
      operands.push_back(i);
    } else if (a == "--") {
      ended = true;
    } else if (a.starts_with("--")) {
      const std::string_view name = a.substr(2);
      const auto eq = name.find('=');
      const std::string_view key = name.substr(0, eq);
      if (abbreviates(key, {"in-place"})) inPlace = true;
      const bool script = abbreviates(key, {"expression", "file"});
      scriptGiven = scriptGiven || script;
      if (eq == std::string_view::npos && (script || abbreviates(key, {"line-length"}))) ++i;
    } else {
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'i') {
          inPlace = true;
          break;
        }
        if (a[j] == 'e' || a[j] == 'f' || a[j] == 'l') {
          scriptGiven = scriptGiven || a[j] != 'l';
          if (j + 1 == a.size()) ++i;
          break;
        }
      }
    }
  }
  if (!inPlace) return {};
  std::vector<OutputOperand> out;
  for (std::size_t k = scriptGiven ? 0 : 1; k < operands.size(); ++k) out.push_back({operands[k], 0});
  return out;
}

}  // namespace

std::vector<OutputOperand> outputOperands(std::string_view program, const Args& args) {
  if (program == "uniq")
    return secondOperand(parseOptions(args, {"fsw", {"skip-fields", "skip-chars", "check-chars"}}));
  if (program == "split")
    return secondOperand(parseOptions(args, {"abClnt",
                                             {"suffix-length", "bytes", "line-bytes", "lines", "number", "separator",
                                              "additional-suffix", "filter"}}));
  if (program == "sort")
    return parseOptions(args, {"ktTS",
                               {"key", "field-separator", "temporary-directory", "buffer-size", "files0-from",
                                "batch-size", "parallel", "compress-program", "random-source", "sort"},
                               "o",
                               {"output"}})
        .outputs;
  if (program == "csplit") return parseOptions(args, {"bn", {"suffix-format", "digits"}, "f", {"prefix"}}).outputs;
  if (program == "tree") return treeOutputs(args);
  if (program == "xxd") return xxdOutputs(args);
  if (program == "find") return findOutputs(args);
  if (program == "sed") return sedOutputs(args);
  return {};
}

std::vector<std::string> outputFiles(std::string_view program, const Args& args) {
  std::vector<std::string> files;
  for (const auto& operand : outputOperands(program, args)) files.push_back(args[operand.index].substr(operand.offset));
  return files;
}

}  // namespace AgentKit
