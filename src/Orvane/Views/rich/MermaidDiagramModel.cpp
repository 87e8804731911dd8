/*
 * Keeps the state of one diagram and turns the page's loosely typed reports into a height or a
 * failure. Whether drawing is possible is settled once, at construction. A failure is never
 * cleared afterwards, so from then on the drawing and its toggle stay hidden and the text remains.
 * The theme of the last load is remembered apart from this, to decide when the page loads again.
 */
#include "Orvane/Views/rich/MermaidDiagramModel.hpp"

#include <algorithm>

#include <QJSValue>
#include <QVariantMap>

#include <OrvaneCore/richtext/MermaidPage.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include "Orvane/Views/qt/QtText.hpp"
#include "Orvane/Views/rich/PlainTextClipboard.hpp"

namespace OrvaneViews {

MermaidDiagramModel::MermaidDiagramModel(std::string source, bool libraryAvailable, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
  canRender_ = libraryAvailable &&
               OrvaneCore::TextUnits::characterCount(source_) <= OrvaneCore::MermaidPage::maxSourceCharacters;
}

QString MermaidDiagramModel::source() const { return qtText(source_); }

QString MermaidDiagramModel::toggleLabel() const { return showsSource_ ? tr("Show Diagram") : tr("Show Source"); }

QString MermaidDiagramModel::failureText() const {
  return failure_ ? tr("This diagram couldn't be drawn: ") + qtText(*failure_) : QString();
}

void MermaidDiagramModel::report(const QVariant& report) {
  // Reports handed on by a script arrive as script values.
  const QVariant message =
      report.metaType() == QMetaType::fromType<QJSValue>() ? report.value<QJSValue>().toVariant() : report;
  if (message.typeId() != QMetaType::QVariantMap) return;
  const auto body = message.toMap();
  const auto ok = body.value("ok");
  const auto height = body.value("height");
  // Only real numbers count: a height sent as the string "120" would convert, but is treated as a
  // failed report.
  const bool number = height.typeId() == QMetaType::Double || height.typeId() == QMetaType::Int ||
                      height.typeId() == QMetaType::LongLong || height.typeId() == QMetaType::UInt ||
                      height.typeId() == QMetaType::ULongLong;
  if (ok.typeId() == QMetaType::Bool && ok.toBool() && number) {
    // A height of 20 becomes 40 and one of 5000 becomes 1200.
    height_ = std::clamp(height.toDouble(), lowestHeight, highestHeight);
  } else {
    // A report with ok true but no numeric height also ends here, and without an error string it
    // reads "unknown error".
    const auto error = body.value("error");
    failure_ =
        error.typeId() == QMetaType::QString
            ? std::string(OrvaneCore::TextUnits::leadingCharacters(error.toString().toStdString(), maxErrorCharacters))
            : std::string("unknown error");
  }
  Q_EMIT changed();
}

void MermaidDiagramModel::toggle() {
  showsSource_ = !showsSource_;
  // Forgetting the theme makes the next needsLoad answer true even if the theme is unchanged.
  if (!showsSource_) forgetLoaded();
  Q_EMIT changed();
}

void MermaidDiagramModel::copy() const { replaceClipboardWithText(source()); }

bool MermaidDiagramModel::needsLoad(bool dark) {
  // An empty optional equals neither true nor false, so the first call loads in both themes.
  if (loadedDark_ == dark) return false;
  loadedDark_ = dark;
  return true;
}

}  // namespace OrvaneViews

#include "moc_MermaidDiagramModel.cpp"
