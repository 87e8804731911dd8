#include <AgentKit/project/ReferenceResolver.hpp>

#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/project/GivenFiles.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/project/QueueFiles.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/ids/UUID.hpp>

#include <algorithm>

namespace AgentKit::ReferenceResolver {

namespace {

void appendNew(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string listSection(std::string_view heading, const std::vector<std::string>& lines) {
  std::string out(heading);
  for (std::size_t i = 0; i < lines.size(); ++i) out += "\n- " + lines[i];
  return out;
}

}  // namespace

std::vector<std::string> references(std::string_view message) {
  std::vector<std::string> out;
  for (auto& reference : QueueFiles::references(message)) out.push_back(std::move(reference.text));
  return out;
}

std::string_view trimmingTrailingPunctuation(std::string_view text) {
  return QueueFiles::trimmingTrailingPunctuation(text);
}

Resolved resolve(std::string_view message, const ProjectRoot* root, const SkillRegistry& skills,
                 const GivenFiles* given) {
  Resolved out;
  std::optional<FileTools> tools;
  if (root) tools.emplace(*root);
  for (const auto& reference : references(message)) {
    if (reference.starts_with("skill:")) {
      auto name = reference.substr(6);
      if (name.empty()) continue;
      if (auto text = skills.readSkill(name)) out.loadedSkills[name] = std::move(*text);
      continue;
    }
    if (reference.starts_with("session:")) {
      auto id = reference.substr(8);
      if (OrvaneCore::UUID::parse(id)) appendNew(out.referencedSessions, id);
      continue;
    }
    const auto trimmed = std::string(OrvaneCore::TextUnits::trimmed(reference));
    if (trimmed.starts_with(GivenFiles::prefix)) {
      const auto name = trimmed.substr(GivenFiles::prefix.size());
      if (!name.empty() && given && given->url(name)) appendNew(out.givenFiles, reference);
      continue;
    }
    if (!tools) continue;
    try {
      auto resolved = tools->resolve(reference, false);
      std::error_code error;
      if (resolved.relative.empty() || !std::filesystem::exists(std::filesystem::symlink_status(resolved.url, error)))
        continue;
      appendNew(out.referencedFiles, resolved.relative);
    } catch (const std::exception&) {
      // A path that does not resolve inside the project names nothing.
    }
  }
  return out;
}

void Resolved::merge(const Resolved& other) {
  for (const auto& [name, text] : other.loadedSkills) loadedSkills[name] = text;
  for (const auto& file : other.referencedFiles) appendNew(referencedFiles, file);
  for (const auto& session : other.referencedSessions) appendNew(referencedSessions, session);
  for (const auto& file : other.givenFiles) appendNew(givenFiles, file);
}

bool Resolved::isEmpty() const {
  return loadedSkills.empty() && referencedFiles.empty() && referencedSessions.empty() && givenFiles.empty();
}

std::string Resolved::promptSections() const {
  std::vector<std::string> sections;
  for (const auto& [name, text] : loadedSkills) sections.push_back("## Loaded skill (@skill:" + name + ")\n" + text);
  if (!referencedFiles.empty())
    sections.push_back(listSection("## Referenced files (use read_file to inspect as needed)", referencedFiles));
  if (!givenFiles.empty())
    sections.push_back(
        listSection("## Files the user gave from outside the project (read-only copies; open one with "
                    "read_file, using exactly this path)",
                    givenFiles));
  if (!referencedSessions.empty())
    sections.push_back(
        listSection("## Referenced sessions (use read_session(session_id) to inspect as needed)", referencedSessions));
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) out += (i ? "\n\n" : "") + sections[i];
  return out;
}

}  // namespace AgentKit::ReferenceResolver
