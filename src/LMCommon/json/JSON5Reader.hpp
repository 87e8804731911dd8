// Reads configuration files that are JSON with the JSON5 additions real model
// folders use: comments, trailing commas, NaN and Infinity, single-quoted
// strings, unquoted keys, hexadecimal and signed numbers.
#pragma once

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace LMCommon {

class JSON5Reader {
 public:
  // Nesting deeper than this is refused, so a hostile file cannot exhaust
  // the stack.
  static constexpr int maximumDepth = 512;

  // Parses one document. A syntax error is a dataCorrupted DecodingError
  // with an empty coding path; its description names the line, the column
  // and the key being read when the error occurred.
  static PlainValue parse(std::string_view text);

  // Reads and parses a file. A file that cannot be read throws
  // std::filesystem::filesystem_error; a syntax error throws as parse does.
  static PlainValue readFile(const std::filesystem::path& file);
};

// A one-sentence description of a failed file read, naming the file:
// "The file 'config.json' couldn't be read: No such file or directory."
std::string readErrorDescription(const std::filesystem::filesystem_error& error);

}  // namespace LMCommon
