/*
 * Presents a list of permissions as rows and lets the user ask for each. redraw() fetches the
 * list, reads every status from the shared permissions table and rebuilds the rows; the bridge
 * calls it for changes in the table or the settings. refresh() and press() start tasks on the main
 * executor that work through the table, and their handles are kept so the destructor can cancel
 * them.
 */
#include <Orvane/Views/datasettings/PermissionRowsModel.hpp>

#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>

namespace OrvaneViews {

using Orvane::SystemPermissions;
using OrvaneCore::AppPermission;
using OrvaneCore::PermissionStatus;

namespace {

// Holds the table for as long as the work on it runs.
conc::Task<void> refreshPermissions(std::shared_ptr<SystemPermissions> permissions, std::vector<AppPermission> list) {
  co_await permissions->refresh(std::move(list));
}

// `pressed` runs once the table's press() has finished and is told nothing of the outcome;
// redraw() decides from the status whether a note is due.
conc::Task<void> pressPermission(std::shared_ptr<SystemPermissions> permissions, AppPermission permission,
                                 PermissionStatus shown, std::function<void()> pressed) {
  co_await permissions->press(std::move(permission), shown);
  pressed();
}

// What a row says after its "Allow" was pressed and nothing changed: on this
// desktop notifications are allowed by a notification service answering on
// the session bus, so an unchanged status means that none answered.
QString unansweredNote(const AppPermission& permission) {
  // Other kinds get an empty note, even after a press that changed nothing.
  if (permission.kind != AppPermission::Kind::notifications) return {};
  return QStringLiteral(
      "No notification service answered, so Orvane cannot show notifications on this desktop. "
      "Once your desktop runs one, press Allow again.");
}

QString permissionButtonTitle(SystemPermissions::Button button) {
  switch (button) {
    case SystemPermissions::Button::allow: return QStringLiteral("Allow");
    case SystemPermissions::Button::openSettings: return QStringLiteral("Open Settings");
    case SystemPermissions::Button::none: break;
  }
  return {};
}

}  // namespace

PermissionRowsModel::PermissionRowsModel(Orvane::AppState& state, List permissions, QObject* parent)
    : QObject(parent), state_(state), permissions_(state.services().permissions), list_(std::move(permissions)) {
  // Made in the body, once the table, the settings and the list that redraw() reads are in place.
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&permissions_->registrar(), &state_.settings().registrar()},
      [this] { redraw(); });
  // Coming back from elsewhere, the user may have changed a permission.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState now) {
    if (now == Qt::ApplicationActive) refresh();
  });
}

PermissionRowsModel::~PermissionRowsModel() {
  // Stops work whose result nobody will show. The tasks hold their own share of the table, so it
  // outlives this model if they still need it.
  for (auto& task : tasks_) task.cancel();
}

void PermissionRowsModel::redraw() {
  // Keeps the very list the rows are made from, so press() can map a row number to the permission
  // on screen even if list_() would answer differently by then.
  shown_ = list_();
  rows_.clear();
  for (const auto& permission : shown_) {
    const auto status = permissions_->shown(permission);
    const QString statusText = qtText(OrvaneCore::title(status));
    // The note needs both a finished press and a status that is still undetermined, so it
    // disappears once the status is granted or denied. Nothing is removed from unanswered_ here,
    // so it returns if the status becomes undetermined again.
    rows_.append(QVariantMap{
        {"title", qtText(permission.title())},
        {"explanation", qtText(permission.explanation())},
        {"symbol", qtText(permission.symbolName())},
        {"status", statusText},
        {"granted", status == PermissionStatus::granted},
        {"button", permissionButtonTitle(SystemPermissions::button(permission, status))},
        {"note", status == PermissionStatus::notDetermined && unanswered_.contains(permission)
                     ? unansweredNote(permission)
                     : QString()},
        {"accessibleName", qtText(permission.title()) + ", " + statusText},
    });
  }
  allGranted_ = permissions_->allGranted(shown_);
  Q_EMIT changed();
}

void PermissionRowsModel::refresh() {
  // Finished handles are dropped first, or the list would grow each time the application becomes
  // active.
  std::erase_if(tasks_, [](const conc::TaskHandle<void>& task) { return task.isDone(); });
  tasks_.push_back(conc::spawn(state_.mainExecutor(), refreshPermissions(permissions_, list_())));
}

void PermissionRowsModel::press(int row) {
  if (row < 0 || row >= static_cast<int>(shown_.size())) return;
  // This refers into shown_, which redraw() replaces, so the task and its callback below each take
  // a copy.
  const auto& permission = shown_[static_cast<std::size_t>(row)];
  std::erase_if(tasks_, [](const conc::TaskHandle<void>& task) { return task.isDone(); });
  // The callback may run after the model is gone; the QPointer is null by then, where a captured
  // `this` would dangle.
  QPointer<PermissionRowsModel> self(this);
  tasks_.push_back(
      conc::spawn(state_.mainExecutor(),
                  pressPermission(permissions_, permission, permissions_->shown(permission), [self, permission] {
                    if (!self) return;
                    self->unanswered_.insert(permission);
                    self->redraw();
                  })));
}

}  // namespace OrvaneViews

#include "moc_PermissionRowsModel.cpp"
