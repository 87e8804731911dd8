// The Mermaid diagram block of a reply, apart from its web view: whether the
// diagram can be drawn at all (short enough, library present), the height
// and failure the page's reports set, the switch between drawing and text,
// Copy, and when the page must be loaded again.
#pragma once

#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace OrvaneViews {

class MermaidDiagramModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString source READ source CONSTANT)
  Q_PROPERTY(bool canRender READ canRender CONSTANT)
  Q_PROPERTY(bool showsDrawing READ showsDrawing NOTIFY changed)
  Q_PROPERTY(bool showsToggle READ showsToggle NOTIFY changed)
  Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)
  Q_PROPERTY(qreal drawingHeight READ drawingHeight NOTIFY changed)
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)

 public:
  static constexpr double firstHeight = 120, lowestHeight = 40, highestHeight = 1200;
  static constexpr std::size_t maxErrorCharacters = 200;

  // `libraryAvailable`: whether the diagram library could be read.
  MermaidDiagramModel(std::string source, bool libraryAvailable, QObject* parent = nullptr);

  QString source() const;
  bool canRender() const { return canRender_; }
  bool showsDrawing() const { return canRender_ && !failure_ && !showsSource_; }
  bool showsToggle() const { return canRender_ && !failure_; }
  QString toggleLabel() const;
  qreal drawingHeight() const { return height_; }
  // "This diagram couldn't be drawn: …", or empty.
  QString failureText() const;
  const std::optional<std::string>& failure() const { return failure_; }

  // One report of the page: {ok: true, height} sets the height (clamped);
  // anything else that is a dictionary sets the failure; other messages
  // change nothing.
  Q_INVOKABLE void report(const QVariant& message);
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void copy() const;

  // Whether the page for (source, dark) must be loaded, remembering it; the
  // same pair again loads nothing.
  Q_INVOKABLE bool needsLoad(bool dark);
  // A new web view loads afresh.
  Q_INVOKABLE void forgetLoaded() { loadedDark_.reset(); }

 Q_SIGNALS:
  void changed();

 private:
  std::string source_;
  bool canRender_ = false;
  double height_ = firstHeight;
  std::optional<std::string> failure_;
  bool showsSource_ = false;
  std::optional<bool> loadedDark_;
};

}  // namespace OrvaneViews
