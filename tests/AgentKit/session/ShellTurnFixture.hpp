// The fixture of whole turns that run shell commands: an approver that
// records what it was asked, the shell settings of a turn, files of the
// fixture project, and the activity entries and outcomes of the calls.
#pragma once

#include "AgentTurnFixture.hpp"

namespace AgentKitTurnTests {

namespace fs = std::filesystem;
using AgentKit::ApprovalAnswer;
using AgentKit::PendingAction;
using AgentKit::ShellMode;
using AgentKit::ToolOutcome;
using Clearance = AgentKit::ShellActivityEntry::Clearance;

class ShellTurnTest : public AgentTurnTest {
 protected:
  struct Asked {
    std::mutex mutex;
    std::vector<PendingAction> actions;
  };
  void answerAll(ApprovalAnswer answer) {
    asked = std::make_shared<Asked>();
    approver = [a = asked, answer](PendingAction action) -> conc::Task<ApprovalAnswer> {
      std::lock_guard lock(a->mutex);
      a->actions.push_back(std::move(action));
      co_return answer;
    };
  }
  std::vector<PendingAction> askedActions() {
    std::lock_guard lock(asked->mutex);
    return asked->actions;
  }
  AgentSessionConfiguration shellConfiguration(ShellMode mode, AgentKit::PermissionMode permission,
                                               const std::string& rules = "") const {
    auto c = turnConfiguration();
    std::vector<AgentKit::ToolRules> layers;
    if (!rules.empty()) layers.push_back(AgentKit::ToolRules::fromText(rules));
    c.policy = AgentKit::PermissionPolicy(permission, false, {}, layers);
    c.shellMode = mode;
    c.home = home.path().string();
    return c;
  }
  void putFile(const std::string& relative, const std::string& text) {
    fs::create_directories((project.path() / relative).parent_path());
    std::ofstream(project.path() / relative, std::ios::binary) << text;
  }
  std::optional<std::string> fileText(const std::string& relative) {
    std::ifstream in(project.path() / relative, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::pair<Clearance, std::optional<std::string>>> entries() {
    std::vector<std::pair<Clearance, std::optional<std::string>>> out;
    for (const auto& e : eventsOf<AE::ShellActivity>()) out.emplace_back(e.entry.clearance, e.entry.reason);
    return out;
  }
  // The last result of that id (every reply numbers its calls from 0).
  std::optional<ToolOutcome> outcomeOf(const std::string& id) {
    std::optional<ToolOutcome> found;
    for (const auto& r : eventsOf<AE::ToolResult>())
      if (r.id == id) found = r.outcome;
    return found;
  }
  // One turn whose model calls `tool` once with `arguments`, then answers.
  void runOnce(const std::string& tool, const json& arguments, std::vector<json> between = {}) {
    std::vector<json> replies{scriptedCalls({{tool, arguments.dump()}})};
    replies.insert(replies.end(), between.begin(), between.end());
    replies.push_back(scriptedText("Done."));
    server->replies(replies);
    ASSERT_EQ(sendTurn(), TurnEnd::finished());
  }

  TestSupport::TempDirectory home;
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
};

}  // namespace AgentKitTurnTests
