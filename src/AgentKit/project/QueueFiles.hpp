// Files named in messages to the agent: why a named file is not given to the
// agent, and the "@" references of a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit::QueueFiles {

// Why a file named in a message is not given to the agent; every kind but
// projectItself carries the file's name.
struct Refusal {
  enum class Kind {
    outsideProject,
    spaceInPath,
    folderOutside,
    secret,
    tooLarge,
    givenFull,
    unreadable,
    projectItself
  };
  Kind kind;
  std::string name;

  std::string message() const;
  bool operator==(const Refusal&) const = default;
};

struct Reference {
  std::size_t begin = 0;  // byte range of the whole word, "@" and trailing punctuation included
  std::size_t end = 0;
  std::string text;  // the word without "@" and without trailing punctuation
  bool operator==(const Reference&) const = default;
};

// The words of the text (runs of characters that are not white space) that
// begin with "@" and are longer than one character, in order.
std::vector<Reference> references(std::string_view text);

// The text without trailing full stops, commas, semicolons, colons,
// exclamation and question marks, closing parentheses and brackets, quotes
// and backticks.
std::string_view trimmingTrailingPunctuation(std::string_view text);

}  // namespace AgentKit::QueueFiles
