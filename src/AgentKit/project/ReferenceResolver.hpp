// The "@" references of a message to the coding agent: project files and
// folders, skills ("skill:" + name), earlier sessions ("session:" + id) and
// read-only copies of files given from outside ("given:" + name). Valid ones
// become sections of the turn's system prompt; the rest are dropped silently.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

class GivenFiles;
class ProjectRoot;
class SkillRegistry;

namespace ReferenceResolver {

struct Resolved {
  std::map<std::string, std::string> loadedSkills;  // name as written -> the skill's text
  std::vector<std::string> referencedFiles;         // project-relative paths
  std::vector<std::string> referencedSessions;      // ids as written
  std::vector<std::string> givenFiles;              // "given:" + name

  void merge(const Resolved& other);
  bool isEmpty() const;
  // The text appended to the system prompt; empty when nothing was resolved.
  std::string promptSections() const;
  bool operator==(const Resolved&) const = default;
};

// The reference texts of a message, in order, duplicates kept.
std::vector<std::string> references(std::string_view message);
std::string_view trimmingTrailingPunctuation(std::string_view text);
// Never fails. Without a root, file references are dropped.
Resolved resolve(std::string_view message, const ProjectRoot* root, const SkillRegistry& skills,
                 const GivenFiles* given);

}  // namespace ReferenceResolver
}  // namespace AgentKit
