// The HTML or SVG artifact block of a reply, apart from its web view: the
// kind label, the switch between the sealed preview and the code (an SVG
// opens as its picture, an HTML page as its code), the measured height
// within the kind's limits, the failure that hides the preview for good,
// Copy of the source, and when the document must be loaded again.
#pragma once

#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <OrvaneCore/richtext/ArtifactKind.hpp>

namespace OrvaneViews {

class ArtifactPreviewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString kindLabel READ kindLabel CONSTANT)
  // Scripts run only in HTML pages.
  Q_PROPERTY(bool isHTML READ isHTML CONSTANT)
  Q_PROPERTY(QString source READ sourceText CONSTANT)
  Q_PROPERTY(bool showsPreview READ showsPreview NOTIFY changed)
  Q_PROPERTY(bool showsToggle READ showsToggle NOTIFY changed)
  Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)
  Q_PROPERTY(QString toggleHelp READ toggleHelp NOTIFY changed)
  Q_PROPERTY(qreal previewHeight READ previewHeight NOTIFY changed)
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
  Q_PROPERTY(QString accessibilityLabel READ accessibilityLabel CONSTANT)

 public:
  ArtifactPreviewModel(OrvaneCore::ArtifactKind kind, std::string source, QObject* parent = nullptr);

  OrvaneCore::ArtifactKind kind() const { return kind_; }
  const std::string& source() const { return source_; }
  QString sourceText() const;
  bool isHTML() const { return kind_ == OrvaneCore::ArtifactKind::html; }
  // "Image" or "Web page", as shown in the header (upper-cased there).
  QString kindLabel() const;
  bool showsPreview() const { return showsPreview_ && !failure_; }
  bool showsToggle() const { return !failure_; }
  QString toggleLabel() const;
  QString toggleHelp() const;
  qreal previewHeight() const { return height_; }
  // "The preview couldn't be shown: …", or empty.
  QString failureText() const;
  QString accessibilityLabel() const;

  // A measured content height; anything but a number changes nothing.
  Q_INVOKABLE void measured(const QVariant& height);
  // The reasons the preview gives up: the safety rules could not be set up,
  // a load failed (its description), the page's process ended.
  void fail(std::string reason);
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void copy() const;

  // The document to serve when the preview must load (a new source for this
  // web view), else nothing: the same source again loads nothing.
  std::optional<std::string> documentToLoad();
  void forgetLoaded() { loaded_.reset(); }

  static constexpr const char* rulesFailure = "the preview's safety rules couldn't be set up";
  static constexpr const char* stoppedFailure = "the preview stopped unexpectedly";

 Q_SIGNALS:
  void changed();

 private:
  OrvaneCore::ArtifactKind kind_;
  std::string source_;
  bool showsPreview_;
  double height_;
  std::optional<std::string> failure_;
  std::optional<std::string> loaded_;
};

}  // namespace OrvaneViews
