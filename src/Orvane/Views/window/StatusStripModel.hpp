// The view model of the status strip along the bottom of a main window: the
// status line (a load, an error with its recovery, an engine roll-back
// offer), the memory notice, the background download note, the toast, the
// recent errors and the three activity strips (working agents, models in
// memory, network activity). It follows the root state, the local server
// and the agent controllers; it keeps no state and runs no timer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/ids/EngineID.hpp>

#include <Orvane/Views/qt/ErrorRecovery.hpp>

namespace Orvane {
class AppState;
struct RecentError;
}  // namespace Orvane

namespace OrvaneViews {

class FollowedBridges;
class StateBridges;

// The texts the strip shows, as plain functions of what they read.
namespace StatusTexts {
// "MLX" or "llama.cpp".
std::string engineName(OrvaneCore::EngineID engine);
std::string loadingText(const std::string& name, const EngineKit::LoadPhase& phase,
                        std::optional<std::int64_t> estimateSeconds);
// The sentence of a roll-back offer.
std::string rollbackText(OrvaneCore::EngineID engine, const std::string& version);
// The network strip's lines, joined by the view with " · ".
std::vector<std::string> activityLines(const Orvane::AppState& state);
// The time of day in the locale's short style.
QString shortTime(std::chrono::system_clock::time_point date);
// The recent errors menu's title of an entry: the time, " — " and the
// first 70 characters of the message.
QString recentErrorTitle(const Orvane::RecentError& entry);
}  // namespace StatusTexts

class StatusStripModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // "", "loading", "error" or "rollback".
  Q_PROPERTY(QString statusKind READ statusKind NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString recoveryTitle READ recoveryTitle NOTIFY changed)
  Q_PROPERTY(QString memoryNotice READ memoryNotice NOTIFY changed)
  Q_PROPERTY(QString downloadNote READ downloadNote NOTIFY changed)
  Q_PROPERTY(bool hasToast READ hasToast NOTIFY changed)
  Q_PROPERTY(QString toastMessage READ toastMessage NOTIFY changed)
  Q_PROPERTY(bool toastHasUndo READ toastHasUndo NOTIFY changed)
  // [{id, time, message, recoveryTitle}], newest first.
  Q_PROPERTY(QVariantList recentErrors READ recentErrors NOTIFY changed)
  // [{threadID, text}] of the sessions whose agent works now.
  Q_PROPERTY(QVariantList agentSessions READ agentSessions NOTIFY changed)
  Q_PROPERTY(bool showsStopCommand READ showsStopCommand NOTIFY changed)
  // [{id, name, isChat}]; empty while the strip is hidden.
  Q_PROPERTY(QVariantList loadedModels READ loadedModels NOTIFY changed)
  // "API on :" and the port while the server runs, else empty.
  Q_PROPERTY(QString serverText READ serverText NOTIFY changed)
  Q_PROPERTY(QString networkText READ networkText NOTIFY changed)
  Q_PROPERTY(bool showsShowDownloads READ showsShowDownloads NOTIFY changed)
  // Nothing at all to show: the strip takes no room.
  Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY changed)
 public:
  // The flows are those its actions and the recoveries of its errors call.
  StatusStripModel(Orvane::AppState& state, const RecoveryFlows& flows, QObject* parent = nullptr);
  ~StatusStripModel() override;

  QString statusKind() const { return statusKind_; }
  QString statusText() const { return statusText_; }
  QString recoveryTitle() const { return recoveryTitle_; }
  QString memoryNotice() const { return memoryNotice_; }
  QString downloadNote() const { return downloadNote_; }
  bool hasToast() const { return hasToast_; }
  QString toastMessage() const { return toastMessage_; }
  bool toastHasUndo() const { return toastHasUndo_; }
  QVariantList recentErrors() const { return recentErrors_; }
  QVariantList agentSessions() const { return agentSessions_; }
  bool showsStopCommand() const { return showsStopCommand_; }
  QVariantList loadedModels() const { return loadedModels_; }
  QString serverText() const { return serverText_; }
  QString networkText() const { return networkText_; }
  bool showsShowDownloads() const { return showsShowDownloads_; }
  bool isEmpty() const;

  // The status line.
  Q_INVOKABLE void dismissStatus();
  Q_INVOKABLE void performRecovery();
  Q_INVOKABLE void copyDetails();
  Q_INVOKABLE void rollBack();
  // The other bars.
  Q_INVOKABLE void dismissMemoryNotice();
  Q_INVOKABLE void retryDownload();
  Q_INVOKABLE void openDownloads();
  Q_INVOKABLE void dismissDownloadNote();
  Q_INVOKABLE void undoToast();
  Q_INVOKABLE void dismissToast();
  // Recent errors, by entry id.
  Q_INVOKABLE void clearRecentErrors();
  Q_INVOKABLE void performRecentRecovery(const QString& id);
  Q_INVOKABLE void copyRecentDetails(const QString& id);
  // Activity strips.
  Q_INVOKABLE void unloadModel(const QString& id);
  Q_INVOKABLE void openSession(const QString& threadID);
  Q_INVOKABLE void stopCommand();

 Q_SIGNALS:
  void changed();

 private:
  void follow();
  void refresh();
  const Orvane::RecentError* recentError(const QString& id) const;

  Orvane::AppState& state_;
  RecoveryFlows flows_;
  QString statusKind_, statusText_, recoveryTitle_, memoryNotice_, downloadNote_, toastMessage_;
  bool hasToast_ = false, toastHasUndo_ = false, showsStopCommand_ = false, showsShowDownloads_ = false;
  QVariantList recentErrors_, agentSessions_, loadedModels_;
  QString serverText_, networkText_;
  std::unique_ptr<StateBridges> bridge_;
  // The local server and the agent controllers, whose properties live in
  // registrars of their own.
  std::unique_ptr<FollowedBridges> others_;
};

}  // namespace OrvaneViews
