// The settings window: the sections its sidebar lists in the current mode,
// the selected one (the root state's settings tab, so any caller opens the
// window on a page), the highlighted row (none for a power-only page chosen
// while the sidebar does not list it), the page title, the window's sizes,
// and the page models of the sections built here. Leaving the power mode on
// a power-only page moves to General.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

#include <OrvaneCore/desktop/Keychain.hpp>

#include <Orvane/Views/datasettings/DataSettingsPages.hpp>
#include <Orvane/Views/settings/GeneralSettingsModel.hpp>

namespace OrvaneViews {

class StateBridge;
class AppearanceSettingsModel;
class ChatSettingsModel;
class ModelSettingsModel;
class HuggingFaceSettingsModel;
class EngineSettingsModel;
class AgentEditorSheets;
class SkillSheets;
class AgentSettingsModel;
class SkillsSettingsModel;
class DeveloperSettingsModel;

class SettingsWindowModel final : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("Orvane/Views/settings/AppearanceSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/settings/ChatSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/settings/EngineSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/settings/HuggingFaceSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/settings/ModelSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agents/AgentEditorSheets.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agentsettings/SkillSheets.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agentsettings/AgentSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agentsettings/SkillsSettingsModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/developer/DeveloperSettingsModel.hpp")
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QString selected READ selected NOTIFY changed)
  Q_PROPERTY(int highlightedRow READ highlightedRow NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QVariantMap sizes READ sizes NOTIFY changed)
  // The pages' models, held by this model (unique_ptr members, the developer
  // page a child); QML reads them through properties and never owns them.
  Q_PROPERTY(OrvaneViews::AppearanceSettingsModel* appearance READ appearance CONSTANT)
  Q_PROPERTY(OrvaneViews::ChatSettingsModel* chat READ chat CONSTANT)
  Q_PROPERTY(OrvaneViews::GeneralSettingsModel* general READ general CONSTANT)
  Q_PROPERTY(OrvaneViews::ModelSettingsModel* models READ models CONSTANT)
  Q_PROPERTY(OrvaneViews::HuggingFaceSettingsModel* huggingFace READ huggingFace CONSTANT)
  Q_PROPERTY(OrvaneViews::EngineSettingsModel* engines READ engines CONSTANT)
  Q_PROPERTY(OrvaneViews::AgentSettingsModel* coding READ coding CONSTANT)
  Q_PROPERTY(OrvaneViews::SkillsSettingsModel* skills READ skills CONSTANT)
  // The agent editor and new-agent sheet that the skills page opens.
  Q_PROPERTY(OrvaneViews::AgentEditorSheets* agentSheets READ agentSheets CONSTANT)
  Q_PROPERTY(OrvaneViews::SkillSheets* skillSheets READ skillSheets CONSTANT)
  Q_PROPERTY(OrvaneViews::DeveloperSettingsModel* developer READ developer CONSTANT)
  Q_PROPERTY(OrvaneViews::DataSettingsPages* data READ data CONSTANT)

 public:
  struct Pages {
    GeneralSettingsModel::Seams general;
    // Where the Hugging Face token is kept; the application's store by default.
    std::optional<OrvaneCore::Keychain> keychain;
    DataSettingsPages::Seams data;
  };

  SettingsWindowModel(Orvane::AppState& state, Pages pages, QObject* parent = nullptr);
  ~SettingsWindowModel() override;

  QVariantList rows() const { return rows_; }
  QString selected() const { return selected_; }
  int highlightedRow() const { return highlightedRow_; }
  QString title() const { return title_; }
  QVariantMap sizes() const { return sizes_; }
  AppearanceSettingsModel* appearance() const;
  ChatSettingsModel* chat() const;
  GeneralSettingsModel* general() const;
  ModelSettingsModel* models() const;
  HuggingFaceSettingsModel* huggingFace() const;
  EngineSettingsModel* engines() const;
  AgentSettingsModel* coding() const;
  SkillsSettingsModel* skills() const;
  AgentEditorSheets* agentSheets() const;
  SkillSheets* skillSheets() const { return skillSheets_.get(); }
  DeveloperSettingsModel* developer() const { return developer_; }
  DataSettingsPages* data() const { return data_.get(); }

  // The sidebar's selection: an empty or unknown section, or the selected
  // one, changes nothing.
  Q_INVOKABLE void select(const QString& section);

 Q_SIGNALS:
  void changed();

 private:
  void followMode();
  void recompute();

  Orvane::AppState& state_;
  std::optional<bool> powerMode_;
  QVariantList rows_;
  QString selected_;
  int highlightedRow_ = -1;
  QString title_;
  QVariantMap sizes_;
  std::unique_ptr<AppearanceSettingsModel> appearance_;
  std::unique_ptr<ChatSettingsModel> chat_;
  std::unique_ptr<GeneralSettingsModel> general_;
  std::unique_ptr<ModelSettingsModel> models_;
  std::unique_ptr<HuggingFaceSettingsModel> huggingFace_;
  std::unique_ptr<EngineSettingsModel> engines_;
  std::unique_ptr<AgentSettingsModel> coding_;
  std::unique_ptr<AgentEditorSheets> agentSheets_;
  std::unique_ptr<SkillSheets> skillSheets_;
  std::unique_ptr<SkillsSettingsModel> skills_;
  DeveloperSettingsModel* developer_ = nullptr;  // a child: the developer page's model
  std::unique_ptr<DataSettingsPages> data_;
  std::unique_ptr<StateBridge> stateBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

}  // namespace OrvaneViews
