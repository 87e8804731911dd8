// Small texts the sidebar's rows, menus and dialogs share.
#pragma once

#include <QString>

#include <OrvaneCore/ids/UUID.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews::sidebar {

inline QString idText(const OrvaneCore::UUID& id) { return qtText(id.uuidString()); }

// Only spaces and tabs are trimmed here (a query of line breaks searches).
inline bool blankOfSpacesAndTabs(const QString& text) {
  for (QChar c : text)
    if (c != u' ' && c != u'\t') return false;
  return true;
}

}  // namespace OrvaneViews::sidebar
