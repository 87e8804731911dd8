// The install-skill sheet: an address typed in, the SKILL.md it leads to
// downloaded and shown in full for review, and only on "Install Skill"
// written into the application's own skills folder. Nothing touches the disk
// before that. Each sheet starts empty.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <AgentKit/skills/SkillInstaller.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class InstallSkillSheetModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString urlText READ urlText NOTIFY changed)
  Q_PROPERTY(bool fetching READ fetching NOTIFY changed)
  Q_PROPERTY(bool canFetch READ canFetch NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // The skill under review: shown while `hasStaged`.
  Q_PROPERTY(bool hasStaged READ hasStaged NOTIFY changed)
  Q_PROPERTY(QString stagedName READ stagedName NOTIFY changed)
  Q_PROPERTY(QString stagedAddress READ stagedAddress NOTIFY changed)
  Q_PROPERTY(QString stagedContent READ stagedContent NOTIFY changed)

 public:
  // `hosts` says where the code-hosting service and its raw files live.
  explicit InstallSkillSheetModel(Orvane::AppState& state, AgentKit::SkillInstaller::Hosts hosts = {},
                                  QObject* parent = nullptr);
  ~InstallSkillSheetModel() override;

  QString urlText() const { return urlText_; }
  bool fetching() const { return fetching_; }
  bool canFetch() const;
  QString errorMessage() const { return errorMessage_; }
  bool hasStaged() const { return staged_.has_value(); }
  QString stagedName() const;
  QString stagedAddress() const;
  QString stagedContent() const;
  const std::optional<AgentKit::SkillInstaller::StagedSkill>& staged() const { return staged_; }

  Q_INVOKABLE void setURLText(const QString& text);
  // "Fetch" and Return in the field; Return fetches whatever the button's
  // state, so two fetches may overlap and the last to end stays shown.
  Q_INVOKABLE void fetch();
  // "Install Skill": the skill shown, whatever the field now holds.
  Q_INVOKABLE void install();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();
  void closed();

 private:
  Orvane::AppState& state_;
  AgentKit::SkillInstaller::Hosts hosts_;
  QString urlText_;
  QString errorMessage_;
  bool fetching_ = false;
  std::optional<AgentKit::SkillInstaller::StagedSkill> staged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneViews
