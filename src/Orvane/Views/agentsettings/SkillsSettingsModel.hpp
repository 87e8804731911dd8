// The Skills page of the settings window: the skill places the agent may
// draw on, the slash commands and skills found in them, the folder openers,
// turning single skills off and on, and deleting skills of the
// application's own folder after a confirmation. The lists are read from
// disk each time the page is drawn, so they follow the settings, the skill
// revision and the active project.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace OrvaneViews {

class SkillsSettingsModel final : public SettingsPageModel {
  Q_OBJECT

 public:
  struct Seams {
    // Opens the create-skill and install-skill sheets; their buttons show
    // only while these are set.
    std::function<void()> createSkill;
    std::function<void()> installSkill;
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

  // The delete confirmation: asked for a listed skill by its id, then
  // confirmed or cancelled.
  Q_INVOKABLE void requestDelete(const QString& id);
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void cancelDelete();

 protected:
  QVariantMap compute() override;

 private:
  Seams seams_;
  std::optional<std::string> pendingDelete_;  // the skill's id
  std::optional<std::string> errorMessage_;
};

}  // namespace OrvaneViews
