// The rows that complete an "@" mention in the composer: skills, the active
// session's project files and given files, and (in power mode) recent chats,
// at most ten. Reads the state and the folders; changes nothing.
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/chat/SkillConfiguration.hpp>

namespace Orvane {

namespace {

// The limits per source add up to more than this (6 skills + 8 files + 6 given files = 20), so the
// rows are trimmed as they are joined and once more at the end.
constexpr std::size_t mentionRows = 10;
constexpr std::size_t mentionSkills = 6;
constexpr std::int64_t mentionFiles = 8;
constexpr std::size_t mentionGivenFiles = 6;
// Counts the threads looked at, not the rows made: the active thread and titles that do not match
// use up places too, so a match in the sixth thread is not found.
constexpr std::size_t mentionChatsExamined = 5;

// The project's files as the mention list reads them: the agent's own
// limits, secret files kept out.
AgentKit::FileTools mentionFileTools(const AgentKit::ProjectRoot& root) {
  AgentKit::FileTools::Limits limits;
  limits.listEntries = 500;
  limits.listDepth = 12;
  limits.readLines = 400;
  limits.readBytes = 262'144;
  limits.maxLineLength = 2000;
  limits.searchResults = 200;
  limits.searchFileBytes = 1'048'576;
  limits.searchFiles = 20'000;
  limits.searchDocuments = 200;
  limits.searchDocumentBytes = 20'971'520;
  limits.writeBytes = 2'097'152;
  return AgentKit::FileTools(root, limits, true);
}

}  // namespace

std::vector<MentionCandidate> ChatFlow::mentionItems(const std::string& query) const {
  using OrvaneCore::TextUnits::lowercased;
  const std::string q = lowercased(query);
  std::vector<MentionCandidate> items;

  for (const auto& skill : AgentKit::SkillRegistry(skillConfiguration(state_)).skills()) {
    // Only skills are in the list at this point, so its size is the number of skills taken.
    if (items.size() >= mentionSkills) break;
    if (!q.empty() && lowercased(skill.name).find(q) == std::string::npos) continue;
    items.push_back({skill.name, skill.description, "@skill:" + skill.name, "sparkles"});
  }

  if (const auto agent = state_.activeAgent()) {
    for (auto& path : mentionFileTools(agent->root).files(q, mentionFiles)) {
      items.push_back({path, "File", "@" + path, "doc.text"});
    }
    const auto given = agent->given.suggestions(q, mentionGivenFiles);
    std::vector<MentionCandidate> givenItems;
    for (const auto& name : given) {
      givenItems.push_back({name, "Given file (copy from outside the project)", "@given:" + name, "doc.on.doc"});
    }
    // A query such as "given:re" asks for given files alone: the skills and project files gathered
    // above are dropped and no chats follow. Without an active session the prefix has no special
    // meaning.
    if (q.starts_with("given:")) return givenItems;
    // Given files keep their room at the cost of the rows before them. With 6 skills, 8 files and
    // 4 given files, the 14 rows are cut to 6, which leaves the skills, and the 4 given files
    // follow. The subtraction is unsigned, so the given files must never exceed mentionRows; the
    // limit passed to suggestions is there for that.
    if (items.size() > mentionRows - givenItems.size()) items.resize(mentionRows - givenItems.size());
    items.insert(items.end(), givenItems.begin(), givenItems.end());
  }

  if (state_.settings().isPowerMode()) {
    const auto active = state_.activeThreadID();
    const auto& threads = state_.chats.threads();
    for (std::size_t i = 0; i < threads.size() && i < mentionChatsExamined; ++i) {
      const auto& thread = threads[i];
      if (active && thread.id == *active) continue;
      if (!q.empty() && lowercased(thread.title).find(q) == std::string::npos) continue;
      items.push_back(
          {thread.title, "Session", "@session:" + thread.id.uuidString() + " ", "bubble.left.and.bubble.right"});
    }
  }

  // Chats were added last and so are the first to go: when the other sources already fill ten
  // rows, no chat is shown.
  if (items.size() > mentionRows) items.resize(mentionRows);
  return items;
}

}  // namespace Orvane
