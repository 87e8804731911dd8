// The model file chooser of the program, shown with the Qt Quick file
// dialog. A dialog chooses files or folders, not both: an MLX model folder is
// chosen through its config.json, which stands for the folder.
#pragma once

#include <memory>

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <Orvane/desktop/ModelFileChooser.hpp>
#include <Orvane/Views/qt/DialogFolders.hpp>
#include <Orvane/Views/qt/PortalFileChooser.hpp>

class QQmlEngine;

namespace conc {
class Executor;
}

namespace OrvaneViews {

// Takes the dialog's answer and hands it on once.
class ModelChooserReply final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A reply made by the program")
 public:
  explicit ModelChooserReply(std::function<void(std::optional<std::filesystem::path>)> answer)
      : answer_(std::move(answer)) {}
  Q_INVOKABLE void accept(const QUrl& file);
  Q_INVOKABLE void reject();

 private:
  std::function<void(std::optional<std::filesystem::path>)> answer_;
};

class QuickModelFileChooser final : public Orvane::ModelFileChooser {
 public:
  // `folders` says where the dialog starts and learns from each answer;
  // without one the chooser keeps its own.
  // The dialog is the desktop's through the file chooser portal on
  // `portalBus` where one runs, else the Qt Quick dialog.
  QuickModelFileChooser(QQmlEngine& engine, conc::Executor& mainExecutor,
                        std::shared_ptr<DialogFolders> folders = nullptr,
                        QDBusConnection portalBus = QDBusConnection::sessionBus());
  ~QuickModelFileChooser() override;
  void choose(const Orvane::ModelFileChooserRequest& request, Completion done) override;

  // The location a chosen file stands for: a folder's config.json stands for
  // the folder when folders may be chosen; any other file for itself.
  static std::filesystem::path chosenLocation(const Orvane::ModelFileChooserRequest& request,
                                              const std::filesystem::path& file);

 private:
  void showDialog(const Orvane::ModelFileChooserRequest& request, Completion done);

  QQmlEngine& engine_;
  conc::Executor& mainExecutor_;
  std::shared_ptr<DialogFolders> folders_;
  std::unique_ptr<PortalFileChooser> portal_;
};

}  // namespace OrvaneViews
