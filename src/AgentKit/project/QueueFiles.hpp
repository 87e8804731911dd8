// Files named in waiting messages to the agent: the "@" references of a
// text, which of them name existing files (the chips under a waiting
// message), adding dropped files (those from outside the project become
// read-only copies first) and removing a reference, and why a named file is
// not given to the agent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace AgentKit {
class GivenFiles;
class ProjectRoot;
}  // namespace AgentKit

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

struct Found {
  std::vector<std::string> files;    // project-relative paths and "given:" references, each once
  std::vector<std::string> missing;  // path-like references that name nothing, each once
  bool operator==(const Found&) const = default;
};

// Which references of a message name existing files; "skill:" and "session:"
// references are passed over.
Found found(std::string_view message, const ProjectRoot& root, const GivenFiles* given);
// The message with " @" + reference appended, unless the reference is empty,
// holds white space, or the message names it already.
std::string appending(std::string_view reference, std::string_view message, const ProjectRoot& root);
// The message without its references to the path (or reference text), each
// with one space before it, trimmed.
std::string removing(std::string_view path, std::string_view message, const ProjectRoot& root);
// Names the dropped files in the message, in order: project files by their
// relative path, files from outside as read-only copies ("given:" + name).
// Returns the new message and the refusals.
std::pair<std::string, std::vector<Refusal>> adding(const std::vector<std::filesystem::path>& urls,
                                                    std::string_view message, const ProjectRoot& root,
                                                    const GivenFiles* given, bool protectSecrets);
// The project-relative path by which to name a file, or why it cannot be.
std::variant<std::string, Refusal> reference(const std::filesystem::path& url, const ProjectRoot& root);

}  // namespace AgentKit::QueueFiles
