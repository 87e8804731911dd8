// Custom agents: named instructions, tools, model, approvals and options read
// from agent files in four folders, and the library that settles which file
// wins a name, caps and sorts the list and finds an agent by a typed name.
#pragma once

#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/tools/ToolRules.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace AgentKit {

// A loaded agent. Its fields are read through accessors so that the rule for
// files inside a project holds for every value: such a file never brings a
// working folder or an allow rule (a cloned project must not widen what the
// agent may touch or run unasked).
class CustomAgent {
 public:
  using Source = CustomCommand::Source;

  CustomAgent(std::string name, std::string description, std::string instructions,
              std::optional<std::vector<std::string>> tools, std::optional<std::string> model, ToolRules approvals,
              std::optional<std::vector<std::string>> knowledge, bool autoSpeak, AgentOptions options, Source source,
              std::filesystem::path fileURL);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& instructions() const { return instructions_; }
  const std::optional<std::vector<std::string>>& tools() const { return tools_; }
  const std::optional<std::string>& model() const { return model_; }
  const ToolRules& approvals() const { return approvals_; }
  const std::optional<std::vector<std::string>>& knowledge() const { return knowledge_; }
  bool autoSpeak() const { return autoSpeak_; }
  const AgentOptions& options() const { return options_; }
  Source source() const { return source_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Files of this system's own format: the project's .agents folder and the
  // application's folder.
  bool isEditable() const;
  // The file read again into a draft (an empty text when it cannot be read).
  AgentDraft draft() const;
  AgentPersona persona() const;
  std::string toolSummary() const;
  std::string summary() const;

  bool operator==(const CustomAgent&) const = default;

 private:
  std::string name_;
  std::string description_;
  std::string instructions_;
  std::optional<std::vector<std::string>> tools_;
  std::optional<std::string> model_;
  ToolRules approvals_;
  std::optional<std::vector<std::string>> knowledge_;
  bool autoSpeak_;
  AgentOptions options_;
  Source source_;
  std::filesystem::path fileURL_;
};

struct CustomAgentLibrary {
  static constexpr std::size_t maxAgents = 50;

  std::filesystem::path userURL;
  std::optional<std::filesystem::path> projectRoot;
  std::filesystem::path homeURL;
  std::set<CustomCommand::Source> sources;

  // The "agents" folder of the application's data folder.
  static std::filesystem::path defaultUserURL();

  // Reads the folders on every call; sorted by name.
  std::vector<CustomAgent> agents() const;
  // By exact name, else by a prefix that only one name has; trimmed, any case.
  std::optional<CustomAgent> agent(std::string_view named) const;
};

}  // namespace AgentKit
