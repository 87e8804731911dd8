// The storage page's models folder card and usage line: the bytes that the
// downloaded models take (imported ones elsewhere count nothing), the free
// space of the folder's volume, the folder with "Show in Files" and
// "Move…" (copy, check, switch over, remove the old copies, with progress
// and Cancel), the number of downloads at the same time, and the last move
// failure.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <StorageKit/ModelsRootMover.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class DownloadsFlow;
class LibraryFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StorageSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  // The library flow reads the library and takes a moved folder; the
  // downloads flow takes the number of downloads at the same time.
  StorageSettingsModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::DownloadsFlow& downloads,
                       QObject* parent = nullptr);
  ~StorageSettingsModel() override;

  // The page was shown: the library is read again.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void reveal();
  // Opens the folder dialog, then moves to the chosen folder.
  Q_INVOKABLE void chooseMoveDestination();
  Q_INVOKABLE void cancelMove();
  // The picker's index (0 to 3 for 1 to 4 downloads).
  Q_INVOKABLE void setConcurrentDownloads(int index);

  // Moves the models folder to `destination` (the dialog's answer).
  void moveTo(const std::filesystem::path& destination);
  bool moving() const { return progress_.has_value(); }
  // The library read of the last appear() is under way.
  bool refreshing() const { return refresh_ && !refresh_->isDone(); }

 protected:
  QVariantMap compute() override;

 private:
  void finishMove(std::optional<StorageKit::ModelsRoot> root, std::optional<std::string> error);

  Orvane::LibraryFlow& library_;
  Orvane::DownloadsFlow& downloads_;
  std::optional<StorageKit::MoveProgress> progress_;
  std::optional<conc::CancellationToken> cancel_;
  std::optional<std::string> error_;
  std::optional<conc::TaskHandle<void>> refresh_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneViews
