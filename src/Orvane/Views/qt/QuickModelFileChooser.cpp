/*
 * Lets the user choose a model and reports its location, or no value for a cancel. choose() asks
 * the desktop's portal when one runs; otherwise, or when the portal shows no dialog, showDialog()
 * opens the QML one with a ModelChooserReply. Both routes pass the chosen file through
 * chosenLocation(), tell folders_ where to start next time, and then post the result to the main
 * executor.
 */
#include <Orvane/Views/qt/QuickModelFileChooser.hpp>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QWindow>
#include <QQmlEngine>

#include <conc/Executor.hpp>

namespace OrvaneViews {

void ModelChooserReply::accept(const QUrl& file) {
  // A URL that is not a local file gives an empty path here, which showDialog() treats as no
  // choice. Emptying answer_ first keeps a later reject() from answering again.
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::filesystem::path(file.toLocalFile().toStdString()));
}

void ModelChooserReply::reject() {
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::nullopt);
}

QuickModelFileChooser::QuickModelFileChooser(QQmlEngine& engine, conc::Executor& mainExecutor,
                                             std::shared_ptr<DialogFolders> folders, QDBusConnection portalBus)
    : engine_(engine),
      mainExecutor_(mainExecutor),
      folders_(folders ? std::move(folders) : std::make_shared<DialogFolders>()),
      portal_(std::make_unique<PortalFileChooser>(std::move(portalBus))) {}

QuickModelFileChooser::~QuickModelFileChooser() = default;

// With folders allowed, /m/a/config.json gives /m/a, and the callers then remember its parent /m.
// With folders not allowed, the same file is returned unchanged and /m/a is remembered.
std::filesystem::path QuickModelFileChooser::chosenLocation(const Orvane::ModelFileChooserRequest& request,
                                                            const std::filesystem::path& file) {
  if (request.canChooseFolders && file.filename() == "config.json") return file.parent_path();
  return file;
}

void QuickModelFileChooser::choose(const Orvane::ModelFileChooserRequest& request, Completion done) {
  if (portal_->runs()) {
    QStringList patterns;
    for (const auto& extension : request.extensions) patterns << "*." + QString::fromStdString(extension);
    PortalFileChooser::Request asked;
    asked.title = QString::fromStdString(request.title);
    asked.filterName = QStringLiteral("Models");
    asked.patterns = patterns;
    // A folder is picked through this file, so its name has to pass the filter too.
    if (request.canChooseFolders) asked.patterns << QStringLiteral("config.json");
    asked.startFolder = folders_->start();
    // A portal that shows no dialog leaves it to the program's own.
    portal_->open(asked, [this, request, done](std::optional<std::vector<std::filesystem::path>> chosen) {
      // No value means no dialog was shown. An empty list is a cancel: it falls through and posts
      // an empty location. The request and `done` are captured as copies because this runs after
      // choose() has returned.
      if (!chosen) {
        showDialog(request, done);
        return;
      }
      std::optional<std::filesystem::path> location;
      if (!chosen->empty()) {
        location = chosenLocation(request, chosen->front());
        folders_->chose(location->parent_path());
      }
      mainExecutor_.post([done, location] { done(location); });
    });
    return;
  }
  showDialog(request, std::move(done));
}

void QuickModelFileChooser::showDialog(const Orvane::ModelFileChooserRequest& request, Completion done) {
  QStringList filters;
  QStringList patterns;
  for (const auto& extension : request.extensions) patterns << "*." + QString::fromStdString(extension);
  // Extensions "a" and "b" give "Model files (*.a *.b)". Without extensions this filter is left
  // out, since it would hold no pattern.
  if (!patterns.isEmpty()) filters << QString("Model files (%1)").arg(patterns.join(' '));
  if (request.canChooseFolders) filters << "MLX model folder (config.json)";

  // The answer reaches `done` once, on the main executor; the dialog and its
  // reply go away after it.
  auto* reply = new ModelChooserReply([this, request, done](std::optional<std::filesystem::path> file) {
    std::optional<std::filesystem::path> location;
    if (file && !file->empty()) {
      location = chosenLocation(request, *file);
      // A model folder's parent holds the person's models: start there next.
      folders_->chose(location->parent_path());
    }
    mainExecutor_.post([done, location] { done(location); });
  });
  QQmlComponent component(&engine_, QUrl("qrc:/qt/qml/Orvane/Views/Qt/ModelChooser.qml"));
  QObject* dialog = component.createWithInitialProperties(
      {{"reply", QVariant::fromValue<QObject*>(reply)},
       {"nameFiltersList", filters},
       {"startFolder", QUrl::fromLocalFile(QString::fromStdString(folders_->start().string()))}});
  if (!dialog) {
    // Creation failed: rejecting runs the lambda above, so `done` still gets its empty answer. The
    // reply has no parent yet, hence the delete.
    reply->reject();
    delete reply;
    return;
  }
  // The dialog now owns the reply and takes it along when it is deleted.
  reply->setParent(dialog);
  dialog->setProperty("title", QString::fromStdString(request.title));
  // The dialog is drawn over the window the person works in.
  QWindow* parent = QGuiApplication::focusWindow();
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (!parent && window->isVisible()) parent = window;
  }
  // The window it is drawn over owns the dialog until its answer.
  if (parent) {
    dialog->setProperty("parentWindow", QVariant::fromValue<QObject*>(parent));
    dialog->setParent(parent);
  }
  // The dialog ends with one of two signals, and each must release it. The deferred delete keeps
  // the reply usable for QML handlers of the same signal.
  QObject::connect(dialog, SIGNAL(accepted()), dialog, SLOT(deleteLater()));
  QObject::connect(dialog, SIGNAL(rejected()), dialog, SLOT(deleteLater()));
  QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace OrvaneViews

#include "moc_QuickModelFileChooser.cpp"
