/*
 * Finds the script file, preferring the environment variable to the installed copy, and keeps its
 * bytes in memory.
 */
#include "Orvane/Views/rich/MermaidLibrary.hpp"

#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace OrvaneViews {

QString mermaidLibraryFile() {
  const auto named = qEnvironmentVariable("ORVANE_MERMAID_LIBRARY");
  if (!named.isEmpty()) return named;
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/orvane/mermaid.min.js"));
}

const QByteArray* mermaidLibrary() {
  // A function static is set once, so the returned pointer stays valid and later changes to the
  // variable or file go unnoticed.
  static const std::optional<QByteArray> bytes = []() -> std::optional<QByteArray> {
    QFile file(mermaidLibraryFile());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray all = file.readAll();
    // An empty file counts as missing.
    if (all.isEmpty()) return std::nullopt;
    return all;
  }();
  return bytes ? &*bytes : nullptr;
}

}  // namespace OrvaneViews
