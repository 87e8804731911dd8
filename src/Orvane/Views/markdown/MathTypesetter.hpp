// Typesets the LaTeX formulas of replies with MathJax run by Node.js in one
// long-lived helper process, started on the first formula and spoken to in
// JSON lines (source, display flag and size in; SVG or an error out). The
// SVG is kept per (style, size, source) and drawn in whatever colour the
// appearance asks for, so a switch between light and dark never typesets
// again. A formula that takes over 2 seconds, an SVG over 1 MB, a MathJax
// error, or a missing `node` or MathJax gives nothing, and the caller draws
// the source instead; a helper that died is started again at the next
// formula.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QCache>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace OrvaneViews {

class MathTypesetter : public QObject {
  Q_OBJECT

 public:
  static constexpr int maxSourceCharacters = 4000;
  static constexpr qsizetype maxSVGBytes = 1024 * 1024;
  static constexpr int cacheCount = 400;

  struct Options {
    // The helper's program and arguments; empty arguments run the built-in
    // script with `node -e`.
    QString program = QStringLiteral("node");
    QStringList arguments;
    // The node_modules folder that holds mathjax-full.
    QString modulesFolder;
    std::chrono::milliseconds timeout{2000};
    // Where the one line about a missing node or MathJax goes.
    std::function<void(const QString&)> log;
  };

  explicit MathTypesetter(Options options, QObject* parent = nullptr);
  ~MathTypesetter() override;

  using Done = std::function<void(std::optional<QByteArray> svg)>;
  // Calls `done` on this object's thread, at once for a kept result.
  void typeset(const QString& latex, bool display, double size, Done done);

  // "d17.0|source" or "i15.0|source".
  static QString cacheKey(bool display, double size, const QString& latex);
  int cachedCount() const { return static_cast<int>(cache_.count()); }
  // Whether the formula's result (a picture or a failure) is kept.
  bool isKept(const QString& key) const { return cache_.contains(key); }
  // The kept SVG; nothing when the formula failed or is not kept.
  std::optional<QByteArray> kept(const QString& key) const;
  // How many formulas were handed to the helper.
  int typesetCount() const { return typesetCount_; }
  // Whether formulas are being typeset or wait for it.
  bool busy() const { return inFlight_ || !queue_.empty(); }

 Q_SIGNALS:
  // A formula's result was kept.
  void formulaFinished();

 public:
  // The helper's own script.
  static QString helperScript();
  // The MathJax folder next to the program (share/orvane/mathjax/node_modules)
  // or named by ORVANE_MATHJAX_DIR.
  static QString defaultModulesFolder();

 private:
  struct Request {
    QString key;
    QByteArray line;
    Done done;
  };

  void sendNext();
  void finishHead(std::optional<QByteArray> svg);
  bool startHelper();
  void stopHelper();
  void readReplies();

  Options options_;
  QCache<QString, QByteArray> cache_;
  std::deque<Request> queue_;
  bool inFlight_ = false;
  QProcess* process_ = nullptr;
  QByteArray pending_;
  QTimer timer_;
  bool unavailable_ = false;
  int typesetCount_ = 0;
};

// "image://orvane-math/<d|i>/<size>/<rrggbb>/<id>" in QML: the formula
// typeset (or its source when it cannot be) in that colour. Called on the
// main thread for the pictures in text, on the picture loader's thread for an
// asynchronous Image; the typesetting runs on the main thread.
class MathImageProvider final : public QQuickImageProvider {
 public:
  static constexpr const char* name = "orvane-math";

  explicit MathImageProvider(MathTypesetter& typesetter);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
  // The id for a formula.
  static QString imageID(const QString& latex, bool display, double size, const QColor& colour);

 private:
  MathTypesetter& typesetter_;
};

// The SVG drawn in `colour` at its own size in pixels; a null image when it
// cannot be drawn.
QImage drawnMath(const QByteArray& svg, const QColor& colour);
// The source in monospace at 0.88 of `size`, between "$" (or "$$" when
// `display`), line feeds as spaces.
QImage mathSourceImage(const QString& latex, bool display, double size, const QColor& colour);

}  // namespace OrvaneViews
