#include <AgentKit/project/QueueFiles.hpp>

#include <OrvaneCore/TextUnits.hpp>

namespace AgentKit::QueueFiles {

std::string Refusal::message() const {
  const std::string quoted = "\u201C" + name + "\u201D";
  switch (kind) {
    case Kind::outsideProject:
      return quoted + " is outside the project folder. The agent only reads files of its project.";
    case Kind::spaceInPath:
      return quoted +
             " has a space in its path, so it cannot be named with @. Tell the agent its name in words instead.";
    case Kind::folderOutside:
      return quoted + " is a folder outside the project. Single files from outside can be given; a folder cannot.";
    case Kind::secret: return quoted + " looks like it holds passwords or keys, so it is not given to the agent.";
    case Kind::tooLarge: return quoted + " is larger than 50 MB, the most the agent reads in one file.";
    case Kind::givenFull:
      return quoted + " does not fit: this session already holds 200 MB of files from outside the project.";
    case Kind::unreadable: return quoted + " could not be read.";
    case Kind::projectItself: return "The project folder itself needs no naming; the agent works in it already.";
  }
  return {};
}

std::string_view trimmingTrailingPunctuation(std::string_view text) {
  constexpr std::string_view trailing = ".,;:!?)\"'`]";
  while (!text.empty() && trailing.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::vector<Reference> references(std::string_view text) {
  std::vector<Reference> out;
  auto characters = OrvaneCore::TextUnits::characters(text);
  std::size_t i = 0;
  while (i < characters.size()) {
    if (OrvaneCore::TextUnits::isWhiteSpace(OrvaneCore::TextUnits::firstCodePoint(characters[i]))) {
      ++i;
      continue;
    }
    std::size_t first = i;
    while (i < characters.size() &&
           !OrvaneCore::TextUnits::isWhiteSpace(OrvaneCore::TextUnits::firstCodePoint(characters[i])))
      ++i;
    auto begin = static_cast<std::size_t>(characters[first].data() - text.data());
    auto end = static_cast<std::size_t>(characters[i - 1].data() - text.data()) + characters[i - 1].size();
    if (characters[first] != "@" || i - first < 2) continue;
    auto reference = trimmingTrailingPunctuation(text.substr(begin + 1, end - begin - 1));
    if (!reference.empty()) out.push_back({begin, end, std::string(reference)});
  }
  return out;
}

}  // namespace AgentKit::QueueFiles
