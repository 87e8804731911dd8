// The coding page of the settings window: how the agent may change files and
// run commands, the options for small models, the commands that run without
// asking, the environment of commands, the user's hooks, the sub-agent
// limits and the tool approval rules. Every control writes its setting at
// once; the add fields are the page's only state of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QString>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace AgentKit {
class CustomAgent;
}
namespace Orvane {
class AgentFlow;
}

namespace OrvaneViews {

class AgentSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  struct Seams {
    // Whether commands can run in the sandbox; asked at every drawing.
    std::function<bool()> sandboxAvailable;
    // The user's custom agents, sorted by name; read at every drawing.
    std::function<std::vector<AgentKit::CustomAgent>()> agents;
  };

  // Tool rules are read and set through the agent flow.
  AgentSettingsModel(Orvane::AppState& state, Orvane::AgentFlow& agent, QObject* parent = nullptr);
  AgentSettingsModel(Orvane::AppState& state, Orvane::AgentFlow& agent, Seams seams, QObject* parent = nullptr);
  ~AgentSettingsModel() override;

  // Permissions and small models; pickers report their option's index.
  Q_INVOKABLE void setPermissionMode(int index);
  Q_INVOKABLE void setSandbox(bool on);
  Q_INVOKABLE void setBlockNetwork(bool on);
  Q_INVOKABLE void setDelegation(bool on);
  Q_INVOKABLE void setReadOtherSessions(bool on);
  Q_INVOKABLE void setTextToolCalls(int index);
  Q_INVOKABLE void setTextCallGrammar(bool on);
  Q_INVOKABLE void setShortPrompt(int index);

  // Commands that run without asking.
  Q_INVOKABLE void setNewCommand(const QString& text);
  Q_INVOKABLE void addAllowListEntry();
  Q_INVOKABLE void removeAllowListEntry(const QString& entry);

  // Environment variables.
  Q_INVOKABLE void setNewKey(const QString& text);
  Q_INVOKABLE void setNewValue(const QString& text);
  bool newKeyIsValid() const;
  Q_INVOKABLE void addEnvironmentVariable();
  Q_INVOKABLE void removeEnvironmentVariable(const QString& name);

  // Hooks; the event index follows the "When" picker (before, after, end).
  Q_INVOKABLE void setNewHookEvent(int index);
  Q_INVOKABLE void setNewHookTools(const QString& text);
  Q_INVOKABLE void setNewHookCommand(const QString& text);
  Q_INVOKABLE void addHook();
  Q_INVOKABLE void removeHook(const QString& id);
  Q_INVOKABLE void setHookEnabled(const QString& id, bool on);

  // Delegation; each stepper moves by its step in `direction` (+1 or -1).
  Q_INVOKABLE void setAnyAgent(bool on);
  Q_INVOKABLE void setAgentAllowed(const QString& name, bool on);
  Q_INVOKABLE void stepLongestReply(int direction);
  Q_INVOKABLE void stepToolCalls(int direction);
  Q_INVOKABLE void stepMinutes(int direction);
  Q_INVOKABLE void stepConcurrent(int direction);
  Q_INVOKABLE void setSwapModels(bool on);

  // Tool approvals; index 0 of the scope picker is every agent.
  Q_INVOKABLE void setRulesFor(int index);
  Q_INVOKABLE void setNewTool(const QString& text);
  Q_INVOKABLE void setNewRule(int index);
  Q_INVOKABLE void addToolRule();
  Q_INVOKABLE void setToolRule(const QString& key, int index);
  Q_INVOKABLE void removeToolRule(const QString& key);

 protected:
  QVariantMap compute() override;

 private:
  std::vector<std::string> agentNames() const;
  QVariantMap delegationView(const std::vector<std::string>& names);
  QVariantMap approvalsView(const std::vector<AgentKit::CustomAgent>& agents);

  Orvane::AgentFlow& agentFlow_;
  Seams seams_;
  std::string newCommand_;
  std::string newKey_;
  std::string newValue_;
  int newHookEvent_ = 1;
  std::string newHookTools_;
  std::string newHookCommand_;
  std::string rulesFor_;  // empty: every agent
  std::string newTool_;
  int newRule_ = 1;
  std::vector<std::string> approvalNames_;
  bool approvalNamesRead_ = false;
};

// The closing explanation of the limits that apply to commands.
QString commandLimitsText(bool sandboxOn, bool blocksInternet);

}  // namespace OrvaneViews
