#include <AgentKit/project/QueueFiles.hpp>

#include <AgentKit/project/GivenFiles.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <optional>

namespace AgentKit::QueueFiles {

namespace {

namespace TU = OrvaneCore::TextUnits;

// The project-relative path of an existing location the reference names, or
// nothing (the root itself gives an empty path).
std::optional<std::string> existingRelative(std::string_view reference, const ProjectRoot& root) {
  try {
    auto resolved = root.resolve(reference, false);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(resolved.url, error))) return std::nullopt;
    return resolved.relative;
  } catch (const PathError&) {
    return std::nullopt;
  }
}

bool holdsWhiteSpace(std::string_view text) {
  for (char32_t c : TU::codePoints(text))
    if (TU::isWhiteSpace(c)) return true;
  return false;
}

void addOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

bool isNonFile(std::string_view reference) {
  return reference.starts_with("skill:") || reference.starts_with("session:");
}

std::string lastComponent(const std::filesystem::path& url) {
  auto name = url.filename();
  if (name.empty()) name = url.parent_path().filename();
  return name.string();
}

}  // namespace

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

Found found(std::string_view message, const ProjectRoot& root, const GivenFiles* given) {
  Found out;
  for (const auto& ref : references(message)) {
    const auto& text = ref.text;
    if (isNonFile(text)) continue;
    const auto trimmed = TU::trimmed(text);
    if (trimmed.starts_with(GivenFiles::prefix) && trimmed.size() > GivenFiles::prefix.size()) {
      const auto name = trimmed.substr(GivenFiles::prefix.size());
      addOnce(given && given->url(name) ? out.files : out.missing, text);
      continue;
    }
    auto relative = existingRelative(text, root);
    if (relative && !relative->empty())
      addOnce(out.files, *relative);
    else if (text.find('/') != std::string::npos || text.find('.') != std::string::npos)
      addOnce(out.missing, text);
  }
  return out;
}

std::string appending(std::string_view reference, std::string_view message, const ProjectRoot& root) {
  if (reference.empty() || holdsWhiteSpace(reference)) return std::string(message);
  for (const auto& ref : references(message)) {
    if (ref.text == reference) return std::string(message);
    if (auto relative = existingRelative(ref.text, root); relative && *relative == reference)
      return std::string(message);
  }
  const auto trimmed = TU::trimmed(message);
  if (trimmed.empty()) return "@" + std::string(reference);
  return std::string(trimmed) + " @" + std::string(reference);
}

std::string removing(std::string_view path, std::string_view message, const ProjectRoot& root) {
  std::string out(message);
  auto refs = references(message);
  for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
    if (isNonFile(ref->text)) continue;
    bool matches = ref->text == path;
    if (!matches) {
      auto relative = existingRelative(ref->text, root);
      matches = relative && !relative->empty() && *relative == path;
    }
    if (!matches) continue;
    std::size_t begin = ref->begin;
    const std::size_t end = ref->begin + 1 + ref->text.size();
    if (begin > 0 && out[begin - 1] == ' ') --begin;
    out.erase(begin, end - begin);
  }
  return std::string(TU::trimmed(out));
}

std::variant<std::string, Refusal> reference(const std::filesystem::path& url, const ProjectRoot& root) {
  ResolvedPath resolved;
  try {
    resolved = root.resolve(url.string(), false);
  } catch (const PathError&) {
    return Refusal{Refusal::Kind::outsideProject, lastComponent(url)};
  }
  if (resolved.relative.empty()) return Refusal{Refusal::Kind::projectItself, {}};
  if (holdsWhiteSpace(resolved.relative)) return Refusal{Refusal::Kind::spaceInPath, lastComponent(url)};
  return resolved.relative;
}

std::pair<std::string, std::vector<Refusal>> adding(const std::vector<std::filesystem::path>& urls,
                                                    std::string_view message, const ProjectRoot& root,
                                                    const GivenFiles* given, bool protectSecrets) {
  std::string text(message);
  std::vector<Refusal> refusals;
  for (const auto& url : urls) {
    auto named = reference(url, root);
    if (auto* relative = std::get_if<std::string>(&named)) {
      text = appending(*relative, text, root);
      continue;
    }
    auto refusal = std::get<Refusal>(named);
    if (refusal.kind == Refusal::Kind::outsideProject && given) {
      auto copy = given->add(url, protectSecrets);
      if (auto* name = std::get_if<std::string>(&copy))
        text = appending(std::string(GivenFiles::prefix) + *name, text, root);
      else
        refusals.push_back(std::get<Refusal>(copy));
      continue;
    }
    refusals.push_back(std::move(refusal));
  }
  return {std::move(text), std::move(refusals)};
}

}  // namespace AgentKit::QueueFiles
