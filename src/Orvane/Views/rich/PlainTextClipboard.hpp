// Copy buttons of the rich blocks: the clipboard's whole content replaced by
// one plain text.
#pragma once

#include <QString>

namespace OrvaneViews {

void replaceClipboardWithText(const QString& text);

}  // namespace OrvaneViews
