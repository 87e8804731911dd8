// The Skills page of the settings window: the skill places the agent may
// draw on, the slash commands and skills found in them, the folder openers,
// turning single skills off and on, and deleting skills of the
// application's own folder after a confirmation. The lists are read from
// disk each time the page is drawn, so they follow the settings, the skill
// revision and the active project.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QString>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

#include <AgentKit/agents/CustomAgent.hpp>

namespace OrvaneViews {

class SkillsSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  struct Seams {
    // Opens the create-skill and install-skill sheets; their buttons show
    // only while these are set.
    std::function<void()> createSkill;
    std::function<void()> installSkill;
    // The agent editor on an existing agent and the new-agent sheet; their
    // buttons show only while these are set.
    std::function<void(const AgentKit::CustomAgent&)> editAgent;
    std::function<void()> newAgent;
    // A coding session as the agent.
    std::function<void(const AgentKit::CustomAgent&)> startSession;
  };

  explicit SkillsSettingsModel(Orvane::AppState& state, QObject* parent = nullptr);
  SkillsSettingsModel(Orvane::AppState& state, Seams seams, QObject* parent = nullptr);
  ~SkillsSettingsModel() override;

  // A place by its raw value ("Orvane", "Claude (~/.claude)", ...).
  Q_INVOKABLE void setPlaceEnabled(const QString& place, bool on);
  Q_INVOKABLE void setSkillOn(const QString& name, bool on);
  Q_INVOKABLE void openSkillsFolder();
  Q_INVOKABLE void openCommandsFolder();
  // Shows a listed file (a command's or a skill's SKILL.md) in the file manager.
  Q_INVOKABLE void revealFile(const QString& path);
  Q_INVOKABLE void createSkill();
  Q_INVOKABLE void installSkill();

  // The agents section; an agent by its name.
  Q_INVOKABLE void openAgentsFolder();
  Q_INVOKABLE void newAgent();
  Q_INVOKABLE void editAgent(const QString& name);
  Q_INVOKABLE void startSession(const QString& name);
  // Asks the root state's save panel where to write the agent's package
  // file, then writes it there whole or not at all; a failure (the agent's
  // file unreadable, the place unwritable) shows as the page's error.
  Q_INVOKABLE void exportAgent(const QString& name);

  // The delete confirmation: asked for a listed skill by its id, then
  // confirmed or cancelled.
  Q_INVOKABLE void requestDelete(const QString& id);
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void cancelDelete();

 protected:
  QVariantMap compute() override;

 private:
  std::optional<AgentKit::CustomAgent> agentNamed(const QString& name) const;
  void writePackage(const AgentKit::CustomAgent& agent, const std::filesystem::path& location);

  Seams seams_;
  // The agents as the page last read them: the rows' actions use these.
  std::vector<AgentKit::CustomAgent> agents_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::string> pendingDelete_;  // the skill's id
  std::optional<std::string> errorMessage_;
};

}  // namespace OrvaneViews
