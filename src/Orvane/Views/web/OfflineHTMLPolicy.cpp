#include <Orvane/Views/web/OfflineHTMLPolicy.hpp>
#include <Orvane/Views/web/WebPreviewTypes.hpp>

#include <QQuickWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QtWebEngineQuick/QtWebEngineQuick>

#include <Orvane/preview/OfflineHTML.hpp>

#include "Orvane/Views/qt/QtText.hpp"

namespace OrvaneViews {

namespace {

// Blocks every request that is not a local file inside the folder of the
// page that asks for it (for a page itself, its own folder).
class OfflineInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  OfflineInterceptor() {
    setObjectName(QString::fromUtf8(Orvane::OfflineHTML::ruleSetName.data(), Orvane::OfflineHTML::ruleSetName.size()));
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    ++judged;
    info.block(
        !Orvane::OfflineHTML::allowsLoad(encodedUrlText(info.requestUrl()), encodedUrlText(info.firstPartyUrl())));
  }
  int judged = 0;  // touched only on the GUI thread, where requests are judged
};

OfflineInterceptor& sharedInterceptor() {
  static OfflineInterceptor shared;
  return shared;
}

}  // namespace

void OfflineHTMLPolicy::prepareProcess() {
  QtWebEngineQuick::initialize();
  registerWebPreviewTypes();
}

QWebEngineUrlRequestInterceptor& OfflineHTMLPolicy::interceptor() { return sharedInterceptor(); }

int OfflineHTMLPolicy::requestsJudged() { return sharedInterceptor().judged; }

bool OfflineHTMLPolicy::protect(QObject* profile) const {
  auto* web = qobject_cast<QQuickWebEngineProfile*>(profile);
  if (!web) return false;
  web->setUrlRequestInterceptor(&interceptor());
  return true;
}

bool OfflineHTMLPolicy::allowsNavigation(const QUrl& url, const QUrl& page) const {
  return Orvane::OfflineHTML::allowsLoad(encodedUrlText(url), encodedUrlText(page));
}

}  // namespace OrvaneViews

#include "moc_OfflineHTMLPolicy.cpp"
