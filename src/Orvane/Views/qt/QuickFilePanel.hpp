// The root state's open and save panels, shown with the Qt Quick file
// dialogs: the attach and name-files buttons of the composer and every other
// "choose a file" of the program. A Qt Quick dialog picks files or a folder,
// not both at once: a request for files and folders shows the files dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/Views/qt/DialogFolders.hpp>
#include <Orvane/Views/qt/PortalFileChooser.hpp>

class QQmlEngine;
class QWindow;

namespace conc {
class Executor;
}

namespace OrvaneViews {

// Takes one dialog's answer and hands it on once; a cancel is no files.
// `folder` is the folder the dialog showed when it was accepted.
class FilePanelReply final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A reply made by the program")
 public:
  explicit FilePanelReply(std::function<void(std::vector<std::filesystem::path>)> answer)
      : answer_(std::move(answer)) {}
  Q_INVOKABLE void accept(const QList<QUrl>& files, const QUrl& folder = {});
  Q_INVOKABLE void reject();

 private:
  std::function<void(std::vector<std::filesystem::path>)> answer_;
};

class QuickFilePanel final : public Orvane::FilePanel {
 public:
  // `folders` says where an open dialog without a starting folder starts,
  // and learns from each answer; without one the panel keeps its own.
  // Open dialogs are the desktop's through the file chooser portal on
  // `portalBus` where one runs, else the Qt Quick dialogs.
  QuickFilePanel(QQmlEngine& engine, conc::Executor& mainExecutor, std::shared_ptr<DialogFolders> folders = nullptr,
                 QDBusConnection portalBus = QDBusConnection::sessionBus());
  ~QuickFilePanel() override;
  void save(const Orvane::SavePanelRequest& request,
            std::function<void(std::optional<std::filesystem::path>)> done) override;
  void open(const Orvane::OpenPanelRequest& request,
            std::function<void(std::vector<std::filesystem::path>)> done) override;

  // The dialog's name filters for the allowed types; none: every file.
  static QStringList nameFilters(const std::vector<Orvane::PanelFileType>& types);

 private:
  void show(QVariantMap properties, std::function<void(std::vector<std::filesystem::path>)> answer);
  // Where a save dialog opens: the folder of the last file saved through
  // this panel, else the Documents folder, else the home folder.
  std::filesystem::path saveFolder() const;
  // Gives the open dialog of `panel` (FilePanelDialog) over the window its
  // message and the save name's handling.
  void decorate(QObject& panel, QWindow& window);

  QQmlEngine& engine_;
  conc::Executor& mainExecutor_;
  std::shared_ptr<DialogFolders> folders_;
  std::unique_ptr<PortalFileChooser> portal_;
  std::optional<std::filesystem::path> lastSaveFolder_;
};

}  // namespace OrvaneViews
