#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

#include <AgentKit/tools/ToolCallError.hpp>

namespace OrvaneViews {

namespace {

using AgentKit::ToolCallError;

constexpr qreal marginPoints = 48;

// Keeps the blocks of the page whole across page edges where they fit, and
// a heading with what follows it.
const char* const paginationStyle =
    "<style>@media print{h1,h2,h3,h4,h5,h6,p,li,tr,pre,blockquote{break-inside:avoid}"
    "h1,h2,h3,h4,h5,h6{break-after:avoid}}</style>";

// Puts each heading and the element after it into a block that the page
// edge does not cut, keeping the heading's own top margin.
const char* const keepHeadingsWithNext = R"((function(){
  for (const h of Array.from(document.querySelectorAll("h1,h2,h3,h4,h5,h6"))) {
    const next = h.nextElementSibling;
    if (!next || !h.parentNode) continue;
    const margin = getComputedStyle(h).marginTop;
    const block = document.createElement("div");
    block.style.breakInside = "avoid";
    h.parentNode.insertBefore(block, h);
    block.appendChild(h);
    block.appendChild(next);
    h.style.marginTop = margin;
  }
})())";

// Every request except the page's own content (loaded as a "data:" URL) and
// its "data:" pictures is refused, so nothing leaves the machine.
class LocalOnly final : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QString scheme = info.requestUrl().scheme();
    if (scheme != QLatin1String("data") && scheme != QLatin1String("about") && scheme != QLatin1String("blob"))
      info.block(true);
  }
};

QString withPaginationStyle(const std::string& html) {
  QString page = QString::fromStdString(html);
  const qsizetype head = page.indexOf(QLatin1String("<head>"), 0, Qt::CaseInsensitive);
  if (head >= 0) return page.insert(head + 6, QLatin1String(paginationStyle));
  return QLatin1String(paginationStyle) + page;
}

}  // namespace

void prepareWebEngine() { QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); }

WebPagePDFRenderer::WebPagePDFRenderer(std::chrono::milliseconds loadLimit) : loadLimit_(loadLimit) {}

std::int64_t WebPagePDFRenderer::engineProcessID() const { return page_ ? page_->renderProcessPid() : 0; }

std::vector<std::uint8_t> WebPagePDFRenderer::render(const std::string& html) {
  // A profile without a storage name is off the record: no cookies, cache or
  // storage outlive it. The page goes before its profile.
  QWebEngineProfile profile;
  LocalOnly interceptor;
  profile.setUrlRequestInterceptor(&interceptor);
  profile.setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile.setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  auto page = std::make_unique<QWebEnginePage>(&profile);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);

  QEventLoop loop;
  std::optional<std::string> failure;
  bool loaded = false;
  QByteArray pdf;
  bool printed = false;
  auto fail = [&](std::string message) {
    if (!failure && !printed) failure = std::move(message);
    loop.quit();
  };

  page_ = page.get();
  QObject::connect(
      page.get(), &QWebEnginePage::renderProcessTerminated, &loop,
      [&](QWebEnginePage::RenderProcessTerminationStatus, int) { fail("The PDF renderer stopped unexpectedly."); });
  QObject::connect(page.get(), &QWebEnginePage::loadFinished, &loop, [&](bool ok) {
    if (loaded || failure) return;
    if (!ok) return fail("The PDF page couldn't be loaded.");
    loaded = true;
    loop.quit();
  });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
    if (!loaded) fail("Rendering the PDF timed out.");
  });

  page->setHtml(withPaginationStyle(html));
  limit.start(loadLimit_);
  loop.exec();
  limit.stop();

  if (!failure) {
    // Each heading goes into one unbreakable block with what follows it.
    page->runJavaScript(QLatin1String(keepHeadingsWithNext), [&](const QVariant&) { loop.quit(); });
    loop.exec();
  }
  if (!failure) {
    const QPageLayout layout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                             QMarginsF(marginPoints, marginPoints, marginPoints, marginPoints), QPageLayout::Point);
    page->printToPdf(
        [&](const QByteArray& bytes) {
          pdf = bytes;
          printed = true;
          loop.quit();
        },
        layout);
    loop.exec();
  }
  page_ = nullptr;
  page.reset();
  if (failure) throw ToolCallError(*failure);
  if (!pdf.startsWith("%PDF-")) throw ToolCallError("Couldn't create the PDF.");
  return std::vector<std::uint8_t>(pdf.begin(), pdf.end());
}

}  // namespace OrvaneViews
