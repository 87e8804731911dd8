// The editable form of a custom agent: every setting of its file as a plain
// field. Reading a file into a draft is the one place where the meaning of
// each key is decided; writing a draft back touches only the keys that changed.
#pragma once

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/AgentOptions.hpp>

#include <optional>
#include <string>
#include <vector>

namespace AgentKit {

struct AgentPersona;

struct AgentDraft {
  std::string name;  // the file's name; never written into the file
  std::string description;
  std::string instructions;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
  std::string approvals;  // tool approval rules as text; empty for none
  std::optional<std::vector<std::string>> knowledge;
  bool autoSpeak = false;
  AgentOptions options;

  // The longest description derived from the instructions, in characters.
  static constexpr std::size_t derivedDescriptionLength = 80;

  AgentDraft() = default;
  AgentDraft(std::string name, const AgentFile& file);

  // Writes the draft into the file, calling set only for the keys whose
  // values differ from what the file reads as.
  void apply(AgentFile& file) const;
  // The new text of the agent's file, given its current text ("" for a new agent).
  std::string fileText(std::string_view currentText) const;

  AgentPersona persona() const;

  bool operator==(const AgentDraft&) const = default;
};

}  // namespace AgentKit
