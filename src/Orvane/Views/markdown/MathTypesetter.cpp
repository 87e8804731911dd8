/*
 * Turns LaTeX into SVG through a helper process and paints the SVG, or the plain source, into
 * images. A request is answered from the cache or joins a queue whose head alone is with the
 * helper. A reply, a timeout or the helper's exit ends in finishHead, which keeps the result,
 * calls back and sends the next request. Queue, cache and process have no lock and belong to the
 * typesetter's thread, so the image provider posts its request there and waits when it is called
 * from another thread.
 */
#include "Orvane/Views/markdown/MathTypesetter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QThread>

#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

namespace {

// Reads one JSON request a line and answers each with {"svg"} or {"error"};
// TeX errors and unknown commands are errors, not red text. Sizes given in
// ex are turned into pixels (1 ex = half the font size).
constexpr const char* script = R"SCRIPT('use strict';
const {mathjax} = require('mathjax-full/js/mathjax.js');
const {TeX} = require('mathjax-full/js/input/tex.js');
const {SVG} = require('mathjax-full/js/output/svg.js');
const {liteAdaptor} = require('mathjax-full/js/adaptors/liteAdaptor.js');
const {RegisterHTMLHandler} = require('mathjax-full/js/handlers/html.js');
const {AllPackages} = require('mathjax-full/js/input/tex/AllPackages.js');
const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);
const packages = AllPackages.filter((p) => p !== 'noundefined' && p !== 'noerrors');
const tex = new TeX({packages, formatError: (jax, error) => { throw error; }});
const svg = new SVG({fontCache: 'none'});
const doc = mathjax.document('', {InputJax: tex, OutputJax: svg});
const lines = require('readline').createInterface({input: process.stdin});
lines.on('line', (line) => {
  let reply;
  try {
    const request = JSON.parse(line);
    const size = Number(request.size) || 15;
    const node = doc.convert(String(request.latex), {display: !!request.display, em: size, ex: size / 2, containerWidth: 80 * size});
    const picture = adaptor.firstChild(node);
    for (const name of ['width', 'height']) {
      const value = adaptor.getAttribute(picture, name);
      if (value && value.endsWith('ex')) adaptor.setAttribute(picture, name, (parseFloat(value) * size / 2).toFixed(3) + 'px');
    }
    reply = {svg: adaptor.outerHTML(picture)};
  } catch (error) {
    reply = {error: String(error && error.message ? error.message : error)};
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
)SCRIPT";

}  // namespace

// cacheCount is the cache's total cost and each result is inserted at the default cost of 1, so at
// most 400 are kept and the least recently used go first.
MathTypesetter::MathTypesetter(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), cache_(cacheCount) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // A formula that takes too long: the helper is stopped and started
    // again at the next formula.
    stopHelper();
    // Must follow stopHelper: finishHead sends the next queued formula, which needs a new process.
    // With the old one still running, a late reply would be taken for that next formula.
    finishHead(std::nullopt);
  });
}

MathTypesetter::~MathTypesetter() {
  timer_.stop();
  stopHelper();
}

QString MathTypesetter::helperScript() { return QString::fromUtf8(script); }

QString MathTypesetter::defaultModulesFolder() {
  const auto named = qEnvironmentVariable("ORVANE_MATHJAX_DIR");
  if (!named.isEmpty()) return named;
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/orvane/mathjax/node_modules"));
}

QString MathTypesetter::cacheKey(bool display, double size, const QString& latex) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, size);
  std::string number(text, error == std::errc() ? end : text);
  // Whole numbers get a decimal part, so 17 reads "17.0"; 13.2 and exponent forms such as "1e+20"
  // stay as they are.
  if (number.find_first_of(".e") == std::string::npos) number += ".0";
  return QString(display ? QLatin1Char('d') : QLatin1Char('i')) + QString::fromStdString(number) + QLatin1Char('|') +
         latex;
}

// An empty entry marks a formula that failed, so nothing is returned both for a failure and for an
// unknown key; isKept tells the two apart.
std::optional<QByteArray> MathTypesetter::kept(const QString& key) const {
  const auto* svg = cache_.object(key);
  if (!svg || svg->isEmpty()) return std::nullopt;
  return *svg;
}

void MathTypesetter::typeset(const QString& latex, bool display, double size, Done done) {
  const auto key = cacheKey(display, size, latex);
  if (auto* kept = cache_.object(key)) {
    done(kept->isEmpty() ? std::nullopt : std::optional<QByteArray>(*kept));
    return;
  }
  // Refused requests are answered at once and leave no cache entry, so isKept stays false for
  // them.
  if (latex.trimmed().isEmpty() || latex.size() > maxSourceCharacters || unavailable_) {
    done(std::nullopt);
    return;
  }
  QJsonObject request{{"latex", latex}, {"display", display}, {"size", size}};
  // The helper reads one request a line. Compact JSON writes a line feed inside the formula as an
  // escape, so the one added here is the only real one.
  queue_.push_back({key, QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n', std::move(done)});
  sendNext();
}

// True means that a process object exists, not that the program is already running, since start
// returns without waiting for it.
bool MathTypesetter::startHelper() {
  if (process_) return true;
  const bool builtIn = options_.arguments.isEmpty();
  QString program = options_.program;
  if (!QFileInfo(program).isAbsolute()) program = QStandardPaths::findExecutable(program);
  QString missing;
  if (program.isEmpty() || !QFileInfo(program).isExecutable())
    missing = QStringLiteral("Node.js (%1) was not found").arg(options_.program);
  else if (builtIn && !QFileInfo::exists(options_.modulesFolder + QStringLiteral("/mathjax-full/package.json")))
    missing = QStringLiteral("MathJax was not found in %1").arg(options_.modulesFolder);
  if (!missing.isEmpty()) {
    // From now on typeset refuses whatever is not kept before it reaches this check, so the log
    // line is written once.
    unavailable_ = true;
    if (options_.log) options_.log(missing + QStringLiteral("; formulas show their source."));
    return false;
  }
  process_ = new QProcess(this);
  auto environment = QProcessEnvironment::systemEnvironment();
  // Lets the script's require calls find mathjax-full, which need not lie near the working folder.
  environment.insert(QStringLiteral("NODE_PATH"), options_.modulesFolder);
  process_->setProcessEnvironment(environment);
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  // Only standard output carries replies; error output is discarded because nothing here reads it.
  process_->setStandardErrorFile(QProcess::nullDevice());
  connect(process_, &QProcess::readyReadStandardOutput, this, &MathTypesetter::readReplies);
  connect(process_, &QProcess::finished, this, [this] {
    // The helper died: the formula it had fails, the next one starts it again.
    if (!process_) return;
    // deleteLater, because this runs inside a signal of the very process being deleted. process_
    // must be null before finishHead, or sendNext would write to the dead helper instead of
    // starting another.
    process_->deleteLater();
    process_ = nullptr;
    // Half a line left by the dead helper would otherwise be joined to the first reply of the next
    // one.
    pending_.clear();
    if (inFlight_) {
      timer_.stop();
      finishHead(std::nullopt);
    }
  });
  process_->start(program, builtIn ? QStringList{QStringLiteral("-e"), helperScript()} : options_.arguments);
  return true;
}

void MathTypesetter::stopHelper() {
  if (!process_) return;
  // process_ is cleared and the signals are cut before the kill, since waitForFinished can emit
  // finished while it waits. The handler would then finish the head request a second time, or run
  // while the object is being destroyed. The wait blocks this thread for up to a second.
  auto* process = std::exchange(process_, nullptr);
  process->disconnect(this);
  process->kill();
  process->waitForFinished(1000);
  process->deleteLater();
  pending_.clear();
}

void MathTypesetter::sendNext() {
  // Replies carry no identifier and are matched to the head of the queue, so only one request may
  // be out at a time.
  if (inFlight_ || queue_.empty()) return;
  if (!startHelper()) {
    // The queue is emptied before the callbacks run, because a callback may call typeset again and
    // must not change the list being walked.
    auto waiting = std::move(queue_);
    queue_.clear();
    for (auto& request : waiting) request.done(std::nullopt);
    return;
  }
  // The request stays at the head until finishHead removes it. Its time limit starts here, so time
  // spent waiting in the queue does not count.
  inFlight_ = true;
  ++typesetCount_;
  process_->write(queue_.front().line);
  timer_.start(options_.timeout);
}

void MathTypesetter::readReplies() {
  if (!process_) return;
  pending_ += process_->readAllStandardOutput();
  qsizetype end;
  // One read may bring part of a reply or several; whole lines are handled and the rest waits in
  // pending_.
  while ((end = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(end);
    pending_.remove(0, end + 1);
    if (!inFlight_) continue;
    timer_.stop();
    // Broken JSON and an {"error"} reply both lack "svg" and give an empty array, which counts as
    // a failure.
    const auto reply = QJsonDocument::fromJson(line).object();
    const QByteArray svg = reply.value(QStringLiteral("svg")).toString().toUtf8();
    finishHead(svg.isEmpty() || svg.size() > maxSVGBytes ? std::nullopt : std::optional<QByteArray>(svg));
  }
}

void MathTypesetter::finishHead(std::optional<QByteArray> svg) {
  if (!inFlight_ || queue_.empty()) return;
  // The state is settled before the callback, so a callback that calls typeset can send the next
  // request itself; the sendNext at the end then finds one in flight and returns.
  inFlight_ = false;
  auto request = std::move(queue_.front());
  queue_.pop_front();
  // Failures are kept too: the source is drawn for them from now on.
  cache_.insert(request.key, new QByteArray(svg.value_or(QByteArray())));
  // Runs after the insert, so the callback and listeners to formulaFinished can already look the
  // result up.
  request.done(std::move(svg));
  Q_EMIT formulaFinished();
  sendNext();
}

MathImageProvider::MathImageProvider(MathTypesetter& typesetter)
    : QQuickImageProvider(QQmlImageProviderBase::Image), typesetter_(typesetter) {}

// The URL-safe base64 alphabet has no "/", so a formula with slashes still leaves exactly four
// parts. Inline "x" at 15 in 112233 becomes "i/15/112233/eA".
QString MathImageProvider::imageID(const QString& latex, bool display, double size, const QColor& colour) {
  return QStringLiteral("%1/%2/%3/%4")
      .arg(
          display ? QStringLiteral("d") : QStringLiteral("i"), QString::number(size),
          colour.name(QColor::HexRgb).mid(1),
          QString::fromLatin1(latex.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

QImage MathImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  const auto parts = id.split(QLatin1Char('/'));
  if (parts.size() != 4) return {};
  const bool display = parts[0] == QLatin1String("d");
  // A size that is not a number reads as 0 and becomes 1. The clamped value also goes into the
  // cache key, so 300 is looked up as 200.
  const double points = std::clamp(parts[1].toDouble(), 1.0, 200.0);
  const QColor colour(QLatin1Char('#') + parts[2]);
  const auto decoded = QByteArray::fromBase64Encoding(parts[3].toLatin1(), QByteArray::Base64UrlEncoding);
  if (!decoded) return {};
  const QString latex = QString::fromUtf8(*decoded);
  // Asked on the main thread itself, waiting would block the typesetter: a
  // kept picture is drawn, else the source. Text asks here, and only names
  // formulas already kept, so its paragraph lays out with the picture in
  // place (a picture that arrived later would leave a blank gap until
  // something laid the paragraph out again). Display formulas load on the
  // loader's thread below.
  if (QThread::currentThread() == typesetter_.thread()) {
    const auto svg = typesetter_.kept(MathTypesetter::cacheKey(display, points, latex));
    QImage image = svg ? drawnMath(*svg, colour) : QImage();
    if (image.isNull()) image = mathSourceImage(latex, display, points, colour);
    if (size) *size = image.size();
    return image;
  }
  // The typesetter lives on the main thread; this thread waits for it a
  // little longer than the helper's own limit.
  auto promise = std::make_shared<std::promise<std::optional<QByteArray>>>();
  // The promise is shared because the callback may run after this function has stopped waiting and
  // returned.
  auto future = promise->get_future();
  QMetaObject::invokeMethod(
      &typesetter_,
      [typesetter = &typesetter_, promise, latex, display, points] {
        typesetter->typeset(latex, display, points,
                            [promise](std::optional<QByteArray> svg) { promise->set_value(std::move(svg)); });
      },
      Qt::QueuedConnection);
  std::optional<QByteArray> svg;
  // Requests ahead in the queue use up this time too. After 4 seconds the source is drawn, while
  // the formula stays queued and its result is kept for a later request.
  if (future.wait_for(std::chrono::seconds(4)) == std::future_status::ready) svg = future.get();
  QImage image = svg ? drawnMath(*svg, colour) : QImage();
  if (image.isNull()) image = mathSourceImage(latex, display, points, colour);
  if (size) *size = image.size();
  return image;
}

QImage drawnMath(const QByteArray& svg, const QColor& colour) {
  QByteArray coloured = svg;
  // The colour is put in only now, on a copy, so one kept SVG serves every colour.
  coloured.replace("currentColor", colour.name(QColor::HexRgb).toUtf8());
  QSvgRenderer renderer(coloured);
  if (!renderer.isValid()) return {};
  const QSize size = renderer.defaultSize();
  // At four bytes a pixel, 8000 by 8000 already takes 256 MB; larger or empty pictures give a null
  // image, and requestImage draws the source instead.
  if (size.width() <= 0 || size.height() <= 0 || size.width() > 8000 || size.height() > 8000) return {};
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  return image;
}

QImage mathSourceImage(const QString& latex, bool display, double size, const QColor& colour) {
  QString text = latex;
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QString dollars = display ? QStringLiteral("$$") : QStringLiteral("$");
  text = dollars + text + dollars;
  QFont font(QStringLiteral("monospace"));
  font.setStyleHint(QFont::Monospace);
  setViewSize(font, std::max(1.0, size * 0.88));
  const QFontMetricsF metrics(font);
  // The 2 extra pixels leave one on each side, as the text starts at x = 1; an advance of 100.4
  // gives 103. Text wider than 8000 is cut off at the right.
  const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text))) + 2;
  const int height = static_cast<int>(std::ceil(metrics.height()));
  QImage image(std::min(width, 8000), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(colour);
  // The point given is the baseline, so the ascent puts the top of the line at the image's upper
  // edge.
  painter.drawText(QPointF(1, metrics.ascent()), text);
  return image;
}

}  // namespace OrvaneViews

#include "moc_MathTypesetter.cpp"
