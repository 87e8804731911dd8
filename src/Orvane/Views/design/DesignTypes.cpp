/*
 * Answers QML's questions about badges and progress text, and registers the module's types. The
 * lookups keep no state; registration runs through one static flag.
 */
#include <Orvane/Views/design/DesignTypes.hpp>

#include <cmath>

#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/design/BadgeStyles.hpp>

// Made with the module Orvane.Design: registers the types its headers name.
void qml_register_types_Orvane_Design();

namespace OrvaneViews {

QVariantMap DesignHelpers::fitBadge(const QString& label) const {
  // A label that matches no name keeps this value and so gets the tooBig badge.
  FitKit::FitLabel fit = FitKit::FitLabel::tooBig;
  for (const auto candidate : FitKit::allFitLabels) {
    // Indexed by the enum's number, so the order here must follow FitLabel's values.
    static const char* names[] = {"runsGreat", "runsOK", "tight", "tooBig"};
    if (label == QLatin1String(names[static_cast<int>(candidate)])) fit = candidate;
  }
  const auto style = fitBadgeStyle(fit);
  return {
      {QStringLiteral("symbol"), QString::fromUtf8(style.symbol.data(), static_cast<qsizetype>(style.symbol.size()))},
      {QStringLiteral("text"), QString::fromUtf8(style.text.data(), static_cast<qsizetype>(style.text.size()))},
      {QStringLiteral("fill"), QVariant::fromValue(QColor::fromRgb(static_cast<QRgb>(style.fill | 0xFF000000u)))}};
}

QString DesignHelpers::progressValueText(const QVariant& value) const {
  bool isNumber = false;
  const double v = value.toDouble(&isNumber);
  // Catches a missing, null or non-numeric value as well as NaN and infinity. Otherwise 0.429
  // reads "42 percent", and 0.999 still reads "99 percent".
  if (!value.isValid() || value.isNull() || !isNumber || !std::isfinite(v)) return QStringLiteral("In progress");
  return QString::number(static_cast<long long>(std::trunc(v * 100))) + QStringLiteral(" percent");
}

void registerDesignTypes() {
  // A static's initialiser runs once, even when several threads call at the same time.
  static const bool registered = [] {
    ApplicationLook::shared();
    qml_register_types_Orvane_Design();
    return true;
  }();
  (void)registered;
}

}  // namespace OrvaneViews

#include "moc_DesignTypes.cpp"
