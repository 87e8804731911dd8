/*
 * Builds the fonts of the views and registers font files with Qt. Fonts for the interface and for
 * headings both get their size through setViewSize(), so they share one conversion. A font file
 * must be registered before displayFont() is called for headings to use its face, because the
 * choice between face and fallback is made at each call and fonts already built keep what they
 * got.
 */
#include <Orvane/Views/design/DisplayFont.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include <QFontDatabase>
#include <QStringList>

namespace OrvaneViews {

bool registerFontFile(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> registered;
  // Held to the end, so two threads cannot both find the same file unregistered and add it twice.
  std::lock_guard lock(mutex);
  std::error_code error;
  // Relative paths and links to one file become the same key. A missing file need not be an error
  // here, which is why the next check asks for a regular file.
  const auto canonical = std::filesystem::weakly_canonical(file, error);
  if (error || !std::filesystem::is_regular_file(canonical, error)) return false;
  if (registered.contains(canonical)) return false;
  // Qt answers with a negative id when it cannot load the font. The path is not recorded then, so
  // a later call may try again.
  if (QFontDatabase::addApplicationFont(QString::fromStdString(canonical.string())) < 0) return false;
  registered.insert(canonical);
  return true;
}

bool hasDisplayFace() { return QFontDatabase::families().contains(QString::fromLatin1(displayFamilyName)); }

// A size of 16 becomes 12 typographic points.
void setViewSize(QFont& font, double size) { font.setPointSizeF(viewPointSize(size)); }

namespace {

QFont::Weight qtWeight(Orvane::AppearanceModel::FontWeight weight) {
  using Weight = Orvane::AppearanceModel::FontWeight;
  switch (weight) {
    case Weight::ultraLight: return QFont::ExtraLight;
    case Weight::thin: return QFont::Thin;
    case Weight::light: return QFont::Light;
    case Weight::regular: return QFont::Normal;
    case Weight::medium: return QFont::Medium;
    case Weight::semibold: return QFont::DemiBold;
    case Weight::bold: return QFont::Bold;
    case Weight::heavy: return QFont::ExtraBold;
    case Weight::black: return QFont::Black;
  }
  // Reached only by a number outside the enum.
  return QFont::Normal;
}

}  // namespace

QFont qtFont(const Orvane::AppearanceModel::InterfaceFont& font) {
  using Design = Orvane::AppearanceModel::FontDesign;
  QFont result;
  switch (font.design) {
    case Design::monospaced: result = QFontDatabase::systemFont(QFontDatabase::FixedFont); break;
    case Design::serif: result.setFamily(QStringLiteral("serif")); break;
    default: result = QFontDatabase::systemFont(QFontDatabase::GeneralFont); break;
  }
  // Weight and size come after the family, because assigning a system font replaces the whole
  // QFont and would undo them.
  result.setWeight(qtWeight(font.weight));
  setViewSize(result, font.pointSize);
  return result;
}

QFont interfaceTextFont() {
  return qtFont(Orvane::AppearanceModel::interfaceFont(Orvane::AppearanceModel::TextStyle::body));
}

QFont displayFont(double pointSize) {
  QFont font;
  if (hasDisplayFace()) {
    font.setFamily(QString::fromLatin1(displayFamilyName));
    font.setWeight(QFont::ExtraBold);
  } else {
    const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    font.setFamily(family);
    // The search starts at Bold, so the fallback is at least bold even if the family lists nothing
    // heavier; a family with a Black style raises it to 900.
    int heaviest = QFont::Bold;
    for (const QString& style : QFontDatabase::styles(family))
      heaviest = std::max(heaviest, QFontDatabase::weight(family, style));
    font.setWeight(static_cast<QFont::Weight>(heaviest));
  }
  setViewSize(font, pointSize);
  return font;
}

}  // namespace OrvaneViews
