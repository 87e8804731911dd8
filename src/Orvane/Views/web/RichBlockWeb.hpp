// The sealed web views of a reply's rich blocks: the private schemes
// "orvane-artifact" (an artifact's document, served by its own view's page
// server) and "orvane-res" (the diagram library, from memory), registered
// before the application object exists; the request guards installed on
// every view's off-the-record profile, which let through only the view's own
// document and the library; the navigation rules; and the message bridge
// through which a diagram page reports its height.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEngineUrlSchemeHandler>
#include <QtQml/qqmlregistration.h>

#include "Orvane/Views/rich/ArtifactPreviewModel.hpp"

class QWebEngineUrlRequestInterceptor;

namespace OrvaneViews {

class RichBlockWeb final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QUrl previewAddress READ previewAddress CONSTANT)
  Q_PROPERTY(QString mermaidBridge READ mermaidBridge CONSTANT)

 public:
  // Registers the two schemes and the QML types. Runs before the
  // application object exists.
  static void prepareProcess();

  // The guards every artifact view and every diagram view share.
  static QWebEngineUrlRequestInterceptor& artifactGuard();
  static QWebEngineUrlRequestInterceptor& mermaidGuard();

  QUrl previewAddress() const;
  // The script put into every diagram page before it runs: the WebChannel
  // client and window.webkit.messageHandlers.orvaneMermaid over it, so that
  // the page posts its reports as it is written.
  QString mermaidBridge() const;

  // Installs the diagram guard and the library's server on a diagram view's
  // profile; false for anything that is not a web engine profile.
  Q_INVOKABLE bool sealMermaid(QObject* profile) const;
  Q_INVOKABLE QString mermaidPage(const QString& source, bool dark) const;
  // `type` is the navigation request's type: only the view's own loads pass
  // (no link, form, history move or reload).
  Q_INVOKABLE bool allowsArtifactNavigation(const QUrl& url, int type, bool mainFrame) const;
  Q_INVOKABLE bool allowsMermaidNavigation(const QUrl& url, int type) const;
};

// One artifact view's server of "orvane-artifact": the preview address
// alone gets the document last loaded; any other address fails as missing.
class ArtifactPageServer : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(OrvaneViews::ArtifactPreviewModel* preview READ preview WRITE setPreview NOTIFY previewChanged)

 public:
  explicit ArtifactPageServer(QObject* parent = nullptr) : QWebEngineUrlSchemeHandler(parent) {}

  ArtifactPreviewModel* preview() const { return preview_; }
  void setPreview(ArtifactPreviewModel* preview);

  // Installs the artifact guard and this server on the view's profile; when
  // that cannot be done the preview fails for good.
  Q_INVOKABLE bool seal(QObject* profile);
  // Whether the view must load the preview address: a source this view has
  // not loaded yet.
  Q_INVOKABLE bool loadIfNeeded();
  Q_INVOKABLE void measured(const QVariant& height);
  Q_INVOKABLE void loadFailed(const QString& description);
  Q_INVOKABLE void stopped();

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 Q_SIGNALS:
  void previewChanged();

 private:
  QPointer<ArtifactPreviewModel> preview_;
  QByteArray serving_;
  bool sealed_ = false;
};

}  // namespace OrvaneViews
