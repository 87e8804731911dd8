// The view model of the file preview: the Qt face of the preview's core
// model (content choice, buttons, text, the read text) for FilePreview.qml,
// and the desktop's part of it: whether a picture decodes, the table's rows,
// the file's size and kind, "Reveal" in the file manager and "Open" with the
// default application.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QUrl>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <Orvane/preview/FilePreviewModel.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

// The services of a preview opened as a sheet over the root state: its main
// executor, the text-recognition language and the active agent, both read
// through a weak hold on the state.
Orvane::FilePreviewModel::Services previewServices(Orvane::AppState& state);

class FilePreviewViewModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString path READ path CONSTANT)
  Q_PROPERTY(QUrl fileURL READ fileURL CONSTANT)
  // The offline web-page view where this program has it (linked with the web
  // engine), else empty: pages then show their source.
  Q_PROPERTY(QString offlinePageView READ offlinePageView CONSTANT)
  Q_PROPERTY(QString fileName READ fileName CONSTANT)
  Q_PROPERTY(bool embedded READ embedded CONSTANT)
  // "readText", "reading", "picture", "pdf", "webPage", "desktopViewer",
  // "markdown", "table" or "editor".
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(bool edited READ edited NOTIFY changed)
  Q_PROPERTY(bool editable READ editable NOTIFY changed)
  Q_PROPERTY(bool offersReadText READ offersReadText CONSTANT)
  Q_PROPERTY(bool showsReadText READ showsReadText NOTIFY changed)
  Q_PROPERTY(bool offersEditing READ offersEditing NOTIFY changed)
  Q_PROPERTY(bool editing READ editing NOTIFY changed)
  Q_PROPERTY(QString saveError READ saveError NOTIFY changed)
  Q_PROPERTY(QString readText READ readText NOTIFY changed)
  Q_PROPERTY(QString readProgress READ readProgress NOTIFY changed)
  Q_PROPERTY(QString readOnlyNote READ readOnlyNote NOTIFY changed)
  Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
  Q_PROPERTY(QString kindText READ kindText CONSTANT)
  // [[cell, ...], ...] for the table; the first row is the header.
  Q_PROPERTY(QVariantList tableRows READ tableRows NOTIFY changed)
 public:
  FilePreviewViewModel(const QString& path, bool embedded, Orvane::FilePreviewModel::Services services,
                       QObject* parent = nullptr);
  ~FilePreviewViewModel() override;

  Orvane::FilePreviewModel& model() { return *model_; }

  QString path() const;
  QUrl fileURL() const;
  static QString offlinePageView();
  QString fileName() const;
  bool embedded() const { return model_->isEmbedded(); }
  QString content() const;
  QString text() const;
  void setText(const QString& text);
  bool edited() const { return model_->isEdited(); }
  bool editable() const { return model_->isEditable(); }
  bool offersReadText() const { return model_->offersReadText(); }
  bool showsReadText() const { return model_->showsReadText(); }
  bool offersEditing() const { return model_->offersEditing(); }
  bool editing() const { return model_->isEditing(); }
  QString saveError() const;
  QString readText() const;
  QString readProgress() const;
  QString readOnlyNote() const;
  QString sizeText() const;
  QString kindText() const;
  QVariantList tableRows() const;

  Q_INVOKABLE void appear() { model_->appear(); }
  Q_INVOKABLE void disappear() { model_->disappear(); }
  Q_INVOKABLE void toggleReadText() { model_->toggleReadText(); }
  Q_INVOKABLE void toggleEditing() { model_->toggleEditing(); }
  Q_INVOKABLE void revert() { model_->revert(); }
  Q_INVOKABLE void save() { model_->save(); }
  Q_INVOKABLE void stopReading() { model_->stopReading(); }
  // Shows the file in the desktop's file manager, else opens its folder.
  Q_INVOKABLE void reveal();
  // Hands the file to the desktop's default application.
  Q_INVOKABLE void openExternally();

  // Whether Qt's image reader decodes the picture within the decoder's pixel cap.
  static bool decodesPicture(const std::filesystem::path& file);

 Q_SIGNALS:
  void changed();

 private:
  std::unique_ptr<Orvane::FilePreviewModel> model_;
  mutable std::optional<std::pair<std::string, QVariantList>> rowsCache_;
};

}  // namespace OrvaneViews
