#include "Orvane/Views/rich/PlainTextClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace OrvaneViews {

void replaceClipboardWithText(const QString& text) {
  // A fresh MIME container holds the text alone, so nothing that was on the
  // clipboard before (rich text, pictures) stays beside it.
  auto* data = new QMimeData;
  data->setText(text);
  QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace OrvaneViews
