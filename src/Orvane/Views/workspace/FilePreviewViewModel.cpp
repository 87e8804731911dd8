/*
 * Presents a file preview model to QML. Getters convert its standard C++ values to Qt ones on each
 * read, edits go straight to the model through setText(), and the model's single change callback
 * becomes the changed() signal. Only the parsed table rows are cached here. previewServices()
 * builds what the model needs from the application state without keeping that state alive.
 */
#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>

#include <QDesktopServices>
#include <QFile>
#include <QImageReader>
#include <QLocale>
#include <QUrl>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>
#include <Orvane/preview/DelimitedTable.hpp>
#include <Orvane/preview/FileKinds.hpp>
#include <images/ImageDecoding.hpp>

namespace OrvaneViews {

namespace {

// QML chooses its view by these strings, so they must match the ones it tests for.
// readingPlaceholder becomes "reading", not its own name. The return after the switch covers a
// value outside the enumeration.
QString contentName(Orvane::PreviewContent content) {
  using C = Orvane::PreviewContent;
  switch (content) {
    case C::readText: return QStringLiteral("readText");
    case C::readingPlaceholder: return QStringLiteral("reading");
    case C::picture: return QStringLiteral("picture");
    case C::pdf: return QStringLiteral("pdf");
    case C::webPage: return QStringLiteral("webPage");
    case C::desktopViewer: return QStringLiteral("desktopViewer");
    case C::markdown: return QStringLiteral("markdown");
    case C::table: return QStringLiteral("table");
    case C::editor: return QStringLiteral("editor");
  }
  return QStringLiteral("editor");
}

}  // namespace

FilePreviewViewModel::FilePreviewViewModel(const QString& path, bool embedded,
                                           Orvane::FilePreviewModel::Services services, QObject* parent)
    : QObject(parent) {
  // Has to be filled in before services is moved into the model on the next line.
  if (!services.decodesPicture) services.decodesPicture = decodesPicture;
  model_ = std::make_unique<Orvane::FilePreviewModel>(path.toStdString(), embedded, std::move(services));
  model_->onChange = [this] { Q_EMIT changed(); };
}

// model_ is destroyed after this body, so the callback is cleared first; a change reported during
// that teardown would otherwise emit from a partly destroyed object.
FilePreviewViewModel::~FilePreviewViewModel() { model_->onChange = nullptr; }

bool FilePreviewViewModel::decodesPicture(const std::filesystem::path& file) {
  QImageReader reader(QString::fromStdString(file.string()));
  // Asks for the size without decoding the pixels, so a huge picture is turned down before memory
  // is spent on it. A format that doesn't report its size is refused too.
  const QSize size = reader.size();
  if (!size.isValid() || !reader.canRead()) return false;
  // Widened before multiplying: 50000 by 50000 is 2,500,000,000, more than a 32-bit int holds.
  return static_cast<std::int64_t>(size.width()) * size.height() <= images::defaultMaxPixels;
}

QString FilePreviewViewModel::path() const { return qtText(model_->file().string()); }
QUrl FilePreviewViewModel::fileURL() const { return QUrl::fromLocalFile(path()); }
QString FilePreviewViewModel::offlinePageView() {
  // Looked up once per process. The page is present only when its QML module is linked in;
  // otherwise the result is empty. QFile needs the ":/" form of the path, QML the "qrc:" one.
  static const QString view = QFile::exists(QStringLiteral(":/qt/qml/Orvane/Preview/Web/OfflineHTMLPreview.qml"))
                                  ? QStringLiteral("qrc:/qt/qml/Orvane/Preview/Web/OfflineHTMLPreview.qml")
                                  : QString();
  return view;
}
QString FilePreviewViewModel::fileName() const { return qtText(model_->file().filename().string()); }
QString FilePreviewViewModel::content() const { return contentName(model_->content()); }
QString FilePreviewViewModel::text() const { return qtText(model_->text()); }
void FilePreviewViewModel::setText(const QString& text) { model_->setText(text.toStdString()); }
QString FilePreviewViewModel::saveError() const { return qtText(model_->saveError()); }
QString FilePreviewViewModel::readText() const { return qtText(model_->readText()); }
QString FilePreviewViewModel::readProgress() const { return qtText(model_->readProgress()); }
QString FilePreviewViewModel::readOnlyNote() const { return qtText(model_->readOnlyNote()); }

QString FilePreviewViewModel::sizeText() const {
  const auto size = model_->fileSize();
  if (!size) return {};
  // Uses powers of 1000 and the C locale, so 1,500,000 bytes reads "1.5 MB" whatever the user's
  // language.
  return QLocale::c().formattedDataSize(static_cast<qint64>(*size), 1, QLocale::DataSizeSIFormat);
}

QString FilePreviewViewModel::kindText() const {
  const auto extension = model_->extension();
  if (extension.empty()) return QStringLiteral("File");
  return qtText(extension).toUpper() + QStringLiteral(" file");
}

// changed() covers every property, so QML may ask for the rows again when the text is the same.
// The cache holds the text it was parsed from and is used only while that still matches.
QVariantList FilePreviewViewModel::tableRows() const {
  if (!Orvane::FileKinds::isTable(model_->extension())) return {};
  if (rowsCache_ && rowsCache_->first == model_->text()) return rowsCache_->second;
  QVariantList rows;
  for (const auto& row :
       Orvane::DelimitedTable::rows(model_->text(), Orvane::DelimitedTable::delimiterFor(model_->extension()))) {
    QStringList cells;
    for (const auto& cell : row) cells << qtText(cell);
    // Wrapped as one QVariant, so each row stays a single item holding its list of cells.
    rows << QVariant(cells);
  }
  rowsCache_ = std::make_pair(model_->text(), rows);
  return rows;
}

void FilePreviewViewModel::reveal() { Orvane::DesktopFolderRevealer().reveal(model_->file()); }

void FilePreviewViewModel::openExternally() { QDesktopServices::openUrl(fileURL()); }

Orvane::FilePreviewModel::Services previewServices(Orvane::AppState& state) {
  // Held weakly so that an open preview doesn't prolong the state's life. shared_from_this()
  // throws unless a shared_ptr already owns the state.
  std::weak_ptr<Orvane::AppState> weak = state.shared_from_this();
  return Orvane::FilePreviewModel::Services{state.mainExecutor(),
                                            {},
                                            [weak] {
                                              auto s = weak.lock();
                                              // Once the state is gone the language is empty, and
                                              // the agent below is null.
                                              return s ? s->settings().recognitionLanguage() : std::string();
                                            },
                                            [weak] {
                                              auto s = weak.lock();
                                              return s ? s->activeAgent() : nullptr;
                                            },
                                            {}};
}

}  // namespace OrvaneViews

#include "moc_FilePreviewViewModel.cpp"
