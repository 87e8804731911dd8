#include <Orvane/Views/design/DesignTypes.hpp>

#include <cmath>

#include <QQmlEngine>

#include <Orvane/Views/design/AppearanceBridge.hpp>
#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/design/BadgeStyles.hpp>
#include <Orvane/Views/design/BubbleOutline.hpp>
#include <Orvane/Views/design/PaintedMarks.hpp>
#include <Orvane/Views/design/PaletteBridge.hpp>
#include <Orvane/Views/design/WrappingRow.hpp>
#include <Orvane/Views/qt/WindowVisibilityReader.hpp>
#include <Orvane/Views/empty/AgentAvatar.hpp>

// Made with the module Orvane.Views: registers the view models its QML files
// name as types.
void qml_register_types_Orvane_Views();

namespace OrvaneViews {

namespace {

constexpr const char* uri = "Orvane.Design";

}  // namespace

QVariantMap DesignHelpers::fitBadge(const QString& label) const {
  FitKit::FitLabel fit = FitKit::FitLabel::tooBig;
  for (const auto candidate : FitKit::allFitLabels) {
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
  if (!value.isValid() || value.isNull() || !isNumber || !std::isfinite(v)) return QStringLiteral("In progress");
  return QString::number(static_cast<long long>(std::trunc(v * 100))) + QStringLiteral(" percent");
}

void registerDesignTypes() {
  static const bool registered = [] {
    ApplicationLook::shared();
    qml_register_types_Orvane_Views();
    qmlRegisterSingletonType<AppearanceBridge>(
        uri, 1, 0, "Appearance", [](QQmlEngine*, QJSEngine*) -> QObject* { return new AppearanceBridge; });
    qmlRegisterSingletonType<PaletteBridge>(uri, 1, 0, "BrutalPalette",
                                            [](QQmlEngine*, QJSEngine*) -> QObject* { return new PaletteBridge; });
    qmlRegisterSingletonType<DesignHelpers>(uri, 1, 0, "Design",
                                            [](QQmlEngine*, QJSEngine*) -> QObject* { return new DesignHelpers; });
    qmlRegisterType<WrappingRow>(uri, 1, 0, "WrappingRow");
    qmlRegisterType<StickerPath>(uri, 1, 0, "StickerPath");
    qmlRegisterType<LogoPainting>(uri, 1, 0, "LogoPainting");
    qmlRegisterType<MascotPainting>(uri, 1, 0, "MascotPainting");
    qmlRegisterType<SymbolPainting>(uri, 1, 0, "SymbolPainting");
    qmlRegisterType<BubbleOutline>(uri, 1, 0, "BubbleOutline");
    qmlRegisterType<WindowVisibilityReader>(uri, 1, 0, "WindowVisibilityReader");
    qmlRegisterType<AvatarPicture>(uri, 1, 0, "AvatarPicture");
    return true;
  }();
  (void)registered;
}

}  // namespace OrvaneViews
