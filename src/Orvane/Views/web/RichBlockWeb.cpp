/*
 * Keeps artifact and diagram web views sealed: custom URL schemes answer from memory, request
 * guards block other addresses, and navigation checks refuse moves a page starts itself. The
 * schemes are registered at startup, and a view's profile then needs its guard and scheme handler
 * before it loads anything. For an artifact, loadIfNeeded copies the model's document into the
 * page server, which answers the preview address with that copy, while heights and failures go
 * back to the model. A diagram page is loaded as a text, gets its library through one shared
 * handler and reports through the injected bridge script.
 */
#include <Orvane/Views/web/RichBlockWeb.hpp>
#include <Orvane/Views/web/WebPreviewTypes.hpp>

#include <QBuffer>
#include <QFile>
#include <QQuickWebEngineProfile>
#include <QWebEngineNavigationRequest>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <OrvaneCore/richtext/ArtifactPage.hpp>
#include <OrvaneCore/richtext/MermaidPage.hpp>

#include "Orvane/Views/qt/QtText.hpp"
#include "Orvane/Views/rich/MermaidLibrary.hpp"

namespace OrvaneViews {

namespace {

namespace Artifact = OrvaneCore::ArtifactPage;
namespace Mermaid = OrvaneCore::MermaidPage;

// Copies the bytes by length, so the view needs no terminating zero and may go away afterwards.
QByteArray latin(std::string_view text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// Blocks every request whose address starts with a scheme and "://" except
// the preview address (and `alsoAllowed`); addresses without "//" (data,
// blob, about) are left to the page's Content-Security-Policy.
class SealedPageGuard final : public QWebEngineUrlRequestInterceptor {
 public:
  explicit SealedPageGuard(std::string alsoAllowed) : alsoAllowed_(std::move(alsoAllowed)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    info.block(!Artifact::passesContentRules(encodedUrlText(info.requestUrl()), alsoAllowed_));
  }

 private:
  // The library's address in the diagram guard; the artifact guard leaves it empty.
  std::string alsoAllowed_;
};

// Serves the diagram library at its one address to every diagram view.
class MermaidLibraryServer final : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QByteArray* library = mermaidLibrary();
    // The whole encoded address must match, so another path or an added query under the same
    // scheme is not found, and neither is a library that is null.
    if (!library || encodedUrlText(job->requestUrl()) != Mermaid::scriptURL) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The buffer must live until the engine has read it, so the job is its parent and deletes it
    // when the request ends.
    auto* body = new QBuffer(job);
    body->setData(*library);
    job->reply("text/javascript", body);
  }
};

// Profiles do not own their scheme handlers, so this one is a static that lasts until the process
// ends and can serve every diagram profile.
MermaidLibraryServer& libraryServer() {
  static MermaidLibraryServer server;
  return server;
}

// Link activations, form posts, history moves and reloads (and redirects)
// are the page's own doing; the view's loads are typed or other.
bool typeIsNotOther(int type) {
  // The type arrives as a plain number; a value this switch does not list counts as the page's own
  // doing.
  switch (static_cast<QWebEngineNavigationRequest::NavigationType>(type)) {
    case QWebEngineNavigationRequest::TypedNavigation:
    case QWebEngineNavigationRequest::OtherNavigation: return false;
    default: return true;
  }
}

void registerScheme(std::string_view name) {
  QWebEngineUrlScheme scheme(latin(name));
  // Host syntax means an address has a host but no port or user name, and the origin is made of
  // scheme and host.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

void RichBlockWeb::prepareProcess() {
  registerScheme(Artifact::scheme);
  registerScheme(Mermaid::scheme);
  registerWebPreviewTypes();
}

QWebEngineUrlRequestInterceptor& RichBlockWeb::artifactGuard() {
  static SealedPageGuard guard{{}};
  return guard;
}

QWebEngineUrlRequestInterceptor& RichBlockWeb::mermaidGuard() {
  static SealedPageGuard guard{std::string(Mermaid::scriptURL)};
  return guard;
}

QUrl RichBlockWeb::previewAddress() const { return QUrl(qtText(Artifact::previewURL)); }

QString RichBlockWeb::mermaidBridge() const {
  // Built on first use, then kept. arg() applies to the literal alone, so percent signs in the
  // client's source stay as they are. The handler name fills both places: the channel object and
  // the key under messageHandlers. Until the transport exists, connect tries again every 50 ms;
  // `connecting` keeps several early reports from opening several channels, and the waiting
  // reports are sent in their order once the channel is up.
  static const QString script = [] {
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    const QString channel = client.open(QIODevice::ReadOnly) ? QString::fromUtf8(client.readAll()) : QString();
    // Reports posted before the channel is up wait for it.
    return channel + QStringLiteral(R"(
(function () {
  let target = null;
  let waiting = [];
  let connecting = false;
  const connect = () => {
    if (connecting) return;
    // The transport may come after the page's first report.
    if (typeof qt === "undefined" || !qt.webChannelTransport) {
      setTimeout(connect, 50);
      return;
    }
    connecting = true;
    new QWebChannel(qt.webChannelTransport, (channel) => {
      target = channel.objects.%1;
      for (const message of waiting) target.report(message);
      waiting = [];
    });
  };
  const post = (message) => {
    if (target) target.report(message);
    else { waiting.push(message); connect(); }
  };
  window.webkit = { messageHandlers: { %1: { postMessage: post } } };
  document.addEventListener("DOMContentLoaded", connect);
})();
)")
                         .arg(qtText(Mermaid::messageHandlerName));
  }();
  return script;
}

bool RichBlockWeb::sealMermaid(QObject* profile) const {
  auto* web = qobject_cast<QQuickWebEngineProfile*>(profile);
  if (!web) return false;
  web->setUrlRequestInterceptor(&mermaidGuard());
  // A profile sealed earlier already has this handler, so a second call does not install it again.
  if (!web->urlSchemeHandler(latin(Mermaid::scheme)))
    web->installUrlSchemeHandler(latin(Mermaid::scheme), &libraryServer());
  return true;
}

QString RichBlockWeb::mermaidPage(const QString& source, bool dark) const {
  return qtText(Mermaid::html(source.toStdString(), dark));
}

bool RichBlockWeb::allowsArtifactNavigation(const QUrl& url, int type, bool mainFrame) const {
  // An empty URL is handed over as no address at all, which the rule can tell from an address that
  // is an empty text.
  const auto address = url.isEmpty() ? std::nullopt : std::optional<std::string>(encodedUrlText(url));
  return Artifact::allowsNavigation(address, typeIsNotOther(type), mainFrame);
}

bool RichBlockWeb::allowsMermaidNavigation(const QUrl& url, int type) const {
  if (typeIsNotOther(type)) return false;
  // The page is loaded as a text without a base address.
  const auto address = encodedUrlText(url);
  // The engine shows a page loaded as a text under a data address that carries its content, so
  // only the start can be compared.
  return address == "about:blank" || address.starts_with("data:text/html");
}

// ArtifactPageServer

void ArtifactPageServer::setPreview(ArtifactPreviewModel* preview) {
  // Only the pointer changes here. The seal stays, and so do the bytes being served until
  // loadIfNeeded takes a document from the new model.
  if (preview == preview_) return;
  preview_ = preview;
  Q_EMIT previewChanged();
}

bool ArtifactPageServer::seal(QObject* profile) {
  // Without a model nothing is recorded, so sealing can be tried again after one is set.
  if (!preview_) return false;
  // Once sealed, later calls succeed without looking at the profile: one server stays with the
  // profile it was first given.
  if (!sealed_) {
    auto* web = qobject_cast<QQuickWebEngineProfile*>(profile);
    if (!web) {
      preview_->fail(ArtifactPreviewModel::rulesFailure);
      return false;
    }
    web->setUrlRequestInterceptor(&RichBlockWeb::artifactGuard());
    web->installUrlSchemeHandler(latin(Artifact::scheme), this);
    sealed_ = true;
  }
  return true;
}

bool ArtifactPageServer::loadIfNeeded() {
  if (!preview_) return false;
  // No document means there is nothing new to load, and the previous bytes stay. The copy must be
  // in place before the view asks for the preview address, since requestStarted answers from it.
  auto document = preview_->documentToLoad();
  if (!document) return false;
  serving_ = QByteArray::fromStdString(*document);
  return true;
}

void ArtifactPageServer::measured(const QVariant& height) {
  // The pointer becomes null by itself when the model is destroyed, so a late report from the page
  // is dropped.
  if (preview_) preview_->measured(height);
}

void ArtifactPageServer::loadFailed(const QString& description) {
  if (preview_) preview_->fail(description.toStdString());
}

void ArtifactPageServer::stopped() {
  if (preview_) preview_->fail(ArtifactPreviewModel::stoppedFailure);
}

void ArtifactPageServer::requestStarted(QWebEngineUrlRequestJob* job) {
  if (encodedUrlText(job->requestUrl()) != Artifact::previewURL) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);
  // The buffer shares the present bytes; a later loadIfNeeded puts a new array in serving_ and
  // leaves an answer under way unchanged.
  body->setData(serving_);
  job->reply("text/html", body);
}

}  // namespace OrvaneViews

#include "moc_RichBlockWeb.cpp"
