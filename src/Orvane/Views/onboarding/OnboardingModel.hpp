// The view model of the onboarding flow: the step to show with its frame's
// "Back" target and icon colour, the compatibility gate, the computer
// summary's rows, the mode and use-case choices with the memory switch, and
// the moves the step screens make. The rules are in Orvane/Onboarding.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <conc/TaskHandle.hpp>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace Orvane {
class AppState;
class CatalogueFlow;
class LibraryFlow;
class DownloadsFlow;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridges;
class PermissionRowsModel;
class ImportModelsStepModel;

class OnboardingModel final : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("Orvane/Views/onboarding/ImportModelsStepModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/datasettings/PermissionRowsModel.hpp")
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // The step's name ("welcome" … "done").
  Q_PROPERTY(QString step READ step NOTIFY changed)
  // The frame's "Back" target; "" for none.
  Q_PROPERTY(QString back READ back NOTIFY changed)
  // 0 the accent colour, then green, blue, pink and orange.
  Q_PROPERTY(int iconFill READ iconFill NOTIFY changed)
  Q_PROPERTY(bool showsGate READ showsGate NOTIFY changed)
  Q_PROPERTY(QString gateDetail READ gateDetail NOTIFY changed)
  // The summary: a list of {title, symbol, value} rows and the memory message.
  Q_PROPERTY(QVariantList summaryRows READ summaryRows NOTIFY changed)
  Q_PROPERTY(QString memoryMessage READ memoryMessage NOTIFY changed)
  // "", "beginner" or "power"; "", "chat", "coding" or "both".
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString useCase READ useCase NOTIFY changed)
  Q_PROPERTY(bool memoryOn READ memoryOn NOTIFY changed)
  // The recommended model step. An entry is a map of name, description,
  // size, speed (""), fit ("" when unknown; tight shown as tooBig),
  // licence, licenceURL, blocker ("") and, for coding use, smallNote when
  // the model is small for it; empty without one.
  Q_PROPERTY(QVariantMap recommendation READ recommendation NOTIFY changed)
  Q_PROPERTY(QVariantMap quickStart READ quickStart NOTIFY changed)
  Q_PROPERTY(bool catalogueOffline READ catalogueOffline NOTIFY changed)
  // A catalogue refresh runs (the offline notice's spinner).
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  // The step's buttons in order: maps of id, title, primary, enabled,
  // isDefault and help.
  Q_PROPERTY(QVariantList modelActions READ modelActions NOTIFY changed)
  // The first download step: {phase: inProgress|stopped|downloaded, title,
  // subtitle, fraction, progressText, status (the download status face, empty
  // when failed or without a job), hasJob, loading, showsLoad, problem,
  // offline, upgradeNote, back} and its buttons as in modelActions.
  Q_PROPERTY(QVariantMap download READ download NOTIFY changed)
  Q_PROPERTY(QVariantList downloadActions READ downloadActions NOTIFY changed)
  // The permissions step's rows (a PermissionRowsModel) and, below, the
  // import step's model: children of this model, never owned by QML.
  Q_PROPERTY(OrvaneViews::PermissionRowsModel* permissionRows READ permissionRows CONSTANT)
  // The import step's own model (an ImportModelsStepModel).
  Q_PROPERTY(OrvaneViews::ImportModelsStepModel* importStep READ importStep CONSTANT)
 public:
  struct Services {
    // The free space of the volume holding a folder (tests script it).
    std::function<std::optional<std::uint64_t>(const std::string&)> freeSpace = {};
    // Ends the application ("Quit" on the gate).
    std::function<void()> quit = {};
  };
  // The chosen model is loaded through the load road, its download paused,
  // resumed or cancelled through the downloads flow, and the catalogue
  // fetched again through the catalogue flow; the import step imports
  // through the library flow.
  OnboardingModel(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::DownloadsFlow& downloads,
                  Orvane::CatalogueFlow& catalogue, Orvane::LibraryFlow& library, Services services,
                  QObject* parent = nullptr);
  OnboardingModel(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::DownloadsFlow& downloads,
                  Orvane::CatalogueFlow& catalogue, Orvane::LibraryFlow& library)
      : OnboardingModel(state, loading, downloads, catalogue, library, Services()) {}
  ~OnboardingModel() override;

  QString step() const { return step_; }
  QString back() const { return back_; }
  int iconFill() const { return iconFill_; }
  bool showsGate() const { return showsGate_; }
  QString gateDetail() const { return gateDetail_; }
  QVariantList summaryRows() const { return summaryRows_; }
  QString memoryMessage() const { return memoryMessage_; }
  QString mode() const { return mode_; }
  QString useCase() const { return useCase_; }
  bool memoryOn() const { return memoryOn_; }
  QVariantMap recommendation() const { return recommendation_; }
  QVariantMap quickStart() const { return quickStart_; }
  bool catalogueOffline() const { return catalogueOffline_; }
  bool refreshing() const { return refreshing_; }
  QVariantList modelActions() const { return modelActions_; }
  QVariantMap download() const { return download_; }
  QVariantList downloadActions() const { return downloadActions_; }
  PermissionRowsModel* permissionRows() const;
  ImportModelsStepModel* importStep() const;

  // Moves to the named step; an unknown name does nothing.
  Q_INVOKABLE void goTo(const QString& step);
  Q_INVOKABLE void goBack();
  // Stores the choice and moves on.
  Q_INVOKABLE void chooseMode(const QString& mode);
  Q_INVOKABLE void chooseUseCase(const QString& useCase);
  Q_INVOKABLE void setMemoryOn(bool on);
  Q_INVOKABLE void moveOnToStarters();
  Q_INVOKABLE void finish();
  Q_INVOKABLE void quit();
  // A button of the recommended model step by its id ("another",
  // "quickStart", "bestForComputer", "download", "startChatting").
  Q_INVOKABLE void modelAction(const QString& id);
  // "Try Again" of the offline notices.
  Q_INVOKABLE void retryCatalogue();
  // A button of the first download step ("skip", "another", "tryAgain",
  // "smaller", "startChatting", "load"), and the status view's buttons.
  Q_INVOKABLE void downloadAction(const QString& id);
  Q_INVOKABLE void controlDownload(const QString& jobID, const QString& button);
  // "Continue" and "Skip for Now" of the permissions step.
  Q_INVOKABLE void leavePermissions();

 Q_SIGNALS:
  void changed();

 private:
  void refresh();
  void refreshModelStep();
  void refreshDownloadStep();
  void scheduleAutoLoad(const std::string& modelID);

  Orvane::AppState& state_;
  Orvane::LoadRoad& loading_;
  Orvane::DownloadsFlow& downloads_;
  Orvane::CatalogueFlow& catalogue_;
  Services services_;
  QString step_, back_, gateDetail_, memoryMessage_, mode_, useCase_;
  int iconFill_ = 0;
  bool showsGate_ = false, memoryOn_ = false, catalogueOffline_ = false, refreshing_ = false;
  QVariantList summaryRows_, modelActions_;
  QVariantMap recommendation_, quickStart_, download_;
  QVariantList downloadActions_;
  // The library model the automatic load waits for, and whether the move on
  // after a loaded chat model is already asked for.
  std::string autoLoadFor_;
  bool advancing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<conc::TaskHandle<void>> autoLoad_;
  std::unique_ptr<StateBridges> bridge_;
  PermissionRowsModel* permissionRows_ = nullptr;
  ImportModelsStepModel* importStep_ = nullptr;
};

}  // namespace OrvaneViews
