// The diagram library's script ("mermaid.min.js" in the program's data
// folder, or the file named by ORVANE_MERMAID_LIBRARY), read once per
// process on first use and served from memory to every diagram. Missing or
// unreadable, it stays missing for the rest of the process.
#pragma once

#include <QByteArray>
#include <QString>

namespace OrvaneViews {

// The script's bytes, or null when there is none.
const QByteArray* mermaidLibrary();
QString mermaidLibraryFile();

}  // namespace OrvaneViews
