/*
 * Hands the shared appearance model and ApplicationLook to QML. The getters keep no copies and ask
 * the shared objects on each call, so one connection to ApplicationLook::changed is enough to keep
 * the bindings current. The font functions take style, weight and design as text, which the
 * helpers below turn into the model's enums before the model works out the font.
 */
#include <Orvane/Views/design/AppearanceBridge.hpp>

#include <array>
#include <optional>
#include <utility>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

namespace {

using Orvane::AppearanceModel;
using Style = AppearanceModel::TextStyle;
using Weight = AppearanceModel::FontWeight;
using Design = AppearanceModel::FontDesign;

// The comparison is case-sensitive, and a name not in the table, empty or misspelt, falls back to
// body. "caption2" finds its entry, while "Caption2" gives body.
Style textStyle(const QString& name) {
  static const std::array<std::pair<const char*, Style>, 11> styles{{{"largeTitle", Style::largeTitle},
                                                                     {"title", Style::title},
                                                                     {"title2", Style::title2},
                                                                     {"title3", Style::title3},
                                                                     {"headline", Style::headline},
                                                                     {"subheadline", Style::subheadline},
                                                                     {"body", Style::body},
                                                                     {"callout", Style::callout},
                                                                     {"footnote", Style::footnote},
                                                                     {"caption", Style::caption},
                                                                     {"caption2", Style::caption2}}};
  for (const auto& [text, style] : styles)
    if (name == QLatin1String(text)) return style;
  return Style::body;
}

// No value means that the caller asked for no weight, which is what the empty default argument of
// font() leads to. An unknown name is treated the same way.
std::optional<Weight> fontWeight(const QString& name) {
  // The count must match the entries. With too few, the rest would hold null texts, and a null
  // text equals the empty name that stands for no weight.
  static const std::array<std::pair<const char*, Weight>, 9> weights{{{"ultraLight", Weight::ultraLight},
                                                                      {"thin", Weight::thin},
                                                                      {"light", Weight::light},
                                                                      {"regular", Weight::regular},
                                                                      {"medium", Weight::medium},
                                                                      {"semibold", Weight::semibold},
                                                                      {"bold", Weight::bold},
                                                                      {"heavy", Weight::heavy},
                                                                      {"black", Weight::black}}};
  for (const auto& [text, weight] : weights)
    if (name == QLatin1String(text)) return weight;
  return std::nullopt;
}

// As with weights, an empty or unknown name gives no value and raises no error.
std::optional<Design> fontDesign(const QString& name) {
  if (name == QLatin1String("monospaced")) return Design::monospaced;
  if (name == QLatin1String("serif")) return Design::serif;
  if (name == QLatin1String("rounded")) return Design::rounded;
  return std::nullopt;
}

}  // namespace

AppearanceBridge::AppearanceBridge(QObject* parent) : QObject(parent) {
  // Passing this as the context ends the connection when the bridge is destroyed; the shared look
  // lives on.
  connect(&ApplicationLook::shared(), &ApplicationLook::changed, this, [this] {
    // Raised before the signal, so that bindings evaluated because of it read the new number.
    ++revision_;
    Q_EMIT changed();
  });
}

QString AppearanceBridge::choice() const {
  // The temporary string gives c_str() a terminated text and lives until fromUtf8 has copied it.
  return QString::fromUtf8(std::string(OrvaneCore::rawValue(AppearanceModel::shared().choice())).c_str());
}
bool AppearanceBridge::dark() const { return ApplicationLook::shared().dark(); }
bool AppearanceBridge::highContrast() const { return ApplicationLook::shared().highContrast(); }
bool AppearanceBridge::reducesMotion() const { return AppearanceModel::reducesMotion(); }
double AppearanceBridge::interfaceScale() const { return AppearanceModel::shared().interfaceScale().factor; }
double AppearanceBridge::textSize() const { return AppearanceModel::shared().textSize().points; }
QString AppearanceBridge::accent() const {
  return QString::fromUtf8(std::string(OrvaneCore::rawValue(AppearanceModel::shared().accent())).c_str());
}
// The namespace is needed here: without it the name would find this method, which would call
// itself without end.
bool AppearanceBridge::hasDisplayFace() const { return OrvaneViews::hasDisplayFace(); }

double AppearanceBridge::scaled(double length) const { return AppearanceModel::scaled(length); }

double AppearanceBridge::pointSize(const QString& style) const {
  return AppearanceModel::scaledPointSize(textStyle(style));
}

double AppearanceBridge::textPoints(double size) const { return viewPointSize(size); }

QFont AppearanceBridge::font(const QString& style, const QString& weight, const QString& design) const {
  // The model takes the design before the weight, the reverse of this method's own parameters.
  return qtFont(AppearanceModel::interfaceFont(textStyle(style), fontDesign(design), fontWeight(weight)));
}

QFont AppearanceBridge::displayFont(double nominalSize) const {
  // The interface scale is applied here, so callers pass the size unscaled; a size from scaled()
  // would be scaled twice.
  return OrvaneViews::displayFont(AppearanceModel::scaled(nominalSize));
}

}  // namespace OrvaneViews

#include "moc_AppearanceBridge.cpp"
