/*
 * Converts a cut diff into the Qt values that QML can read, one map for each row plus a text for
 * the rows left out.
 */
#include <Orvane/Views/agent/ShownDiffList.hpp>

#include <QVariantMap>

#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

namespace {

// These strings are what QML receives in place of the enum, so renaming one means changing the QML
// that compares it.
QString diffRowKindName(DiffRow::Kind kind) {
  switch (kind) {
    case DiffRow::Kind::header: return QStringLiteral("header");
    case DiffRow::Kind::context: return QStringLiteral("context");
    case DiffRow::Kind::added: return QStringLiteral("added");
    case DiffRow::Kind::removed: return QStringLiteral("removed");
  }
  return {};
}

}  // namespace

QVariantList diffRowList(const ShownDiff& diff) {
  QVariantList rows;
  for (const auto& row : diff.rows) {
    rows.append(
        QVariantMap{{QStringLiteral("kind"), diffRowKindName(row.kind)}, {QStringLiteral("text"), qtText(row.text)}});
  }
  return rows;
}

QString diffMoreText(const ShownDiff& diff) { return diff.more ? qtText(moreLinesText(*diff.more)) : QString(); }

}  // namespace OrvaneViews
