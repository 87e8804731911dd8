// A shown diff as the diff box's QML reads it: [{kind, text}] rows and the
// "… N more lines" text (empty when nothing was left out).
#pragma once

#include <QString>
#include <QVariantList>

#include <Orvane/Views/agent/DiffRows.hpp>

namespace OrvaneViews {

QVariantList diffRowList(const ShownDiff& diff);
QString diffMoreText(const ShownDiff& diff);

}  // namespace OrvaneViews
