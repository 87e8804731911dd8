// The offline page preview's guard in the web engine: one request
// interceptor for the whole process that lets a page load only local files
// from its own folder, installed on every preview's private profile before
// the page is loaded, and the navigation rule the preview's view asks.
#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QWebEngineUrlRequestInterceptor;

namespace OrvaneViews {

class OfflineHTMLPolicy final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  // Readies the web engine and registers the QML module Orvane.Preview.Web.
  // Runs before the application object exists.
  static void prepareProcess();

  // The interceptor every preview shares, made on first use, and how many
  // requests it has judged.
  static QWebEngineUrlRequestInterceptor& interceptor();
  static int requestsJudged();

  // Installs the shared interceptor on a web engine profile; false for any
  // other object (the preview then loads nothing).
  Q_INVOKABLE bool protect(QObject* profile) const;
  // Navigation stays with local files in the folder of the page the
  // preview was opened on.
  Q_INVOKABLE bool allowsNavigation(const QUrl& url, const QUrl& page) const;
};

}  // namespace OrvaneViews
