#include <Orvane/Views/agent/SubSessionReports.hpp>

#include <QList>
#include <QString>
#include <QTextBoundaryFinder>

#include <sys/FileUtil.hpp>

#include <Orvane/state/AppLocations.hpp>

namespace OrvaneViews {

namespace {

constexpr std::size_t slugCharacters = 40;

// A character is kept when its first code point is a letter or a number.
bool keeps(const QString& character) {
  const auto points = character.toUcs4();
  return !points.isEmpty() && QChar::isLetterOrNumber(points.front());
}

}  // namespace

std::string subSessionLabel(std::int64_t index, std::string_view task) {
  return "Sub-agent " + std::to_string(index + 1) + ": " + std::string(task);
}

std::string subSessionReportName(std::int64_t index, std::string_view task) {
  // Characters as the user sees them (grapheme clusters).
  const QString text = QString::fromUtf8(task.data(), static_cast<qsizetype>(task.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  std::string slug;
  qsizetype start = 0;
  for (std::size_t count = 0; count < slugCharacters; ++count) {
    const auto end = finder.toNextBoundary();
    if (end < 0) break;
    const auto character = text.mid(start, end - start);
    slug += keeps(character) ? character.toStdString() : std::string("-");
    start = end;
  }
  return "Sub-agent " + std::to_string(index + 1) + " \u2014 " + slug + ".md";
}

std::string subSessionReport(std::int64_t index, std::string_view task, std::string_view summary) {
  return "# Sub-agent " + std::to_string(index + 1) + "\n\n**Task:** " + std::string(task) + "\n\n" +
         std::string(summary) + "\n";
}

std::optional<std::filesystem::path> writeSubSessionReport(const std::filesystem::path& folder, std::int64_t index,
                                                           std::string_view task, std::string_view summary) {
  try {
    Orvane::makePrivateFolder(folder);
    const auto path = folder / subSessionReportName(index, task);
    // The new file is renamed over the name, so a link planted there is
    // replaced, never followed.
    sys::writeFileAtomically(path, subSessionReport(index, task, summary), 0600);
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace OrvaneViews
