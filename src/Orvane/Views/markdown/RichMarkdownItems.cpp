#include "Orvane/Views/markdown/RichMarkdownItems.hpp"

#include <Orvane/Views/design/DisplayFont.hpp>

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QQmlEngine>

#include <OrvaneCore/richtext/LongText.hpp>
#include <OrvaneCore/richtext/RichText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include "Orvane/Views/markdown/CodeHighlighter.hpp"
#include "Orvane/Views/markdown/MarkdownBlocks.hpp"
#include "Orvane/Views/markdown/MathTypesetter.hpp"
#include "Orvane/Views/markdown/ReplyImages.hpp"
#include "Orvane/Views/rich/ArtifactPreviewModel.hpp"
#include "Orvane/Views/rich/ChartCardModel.hpp"
#include "Orvane/Views/rich/MermaidDiagramModel.hpp"
#include "Orvane/Views/rich/MermaidLibrary.hpp"
#include <Orvane/Views/qt/QtText.hpp>

// Made with the module Orvane.Markdown: registers the types its headers name.
void qml_register_types_Orvane_Markdown();

namespace OrvaneViews {

namespace {

constexpr std::int64_t markdownChunkMinimum = 3000;
constexpr std::int64_t reasoningChunkSize = 2000;
constexpr std::int64_t reasoningTailCharacters = 2000;
constexpr auto copiedFor = std::chrono::milliseconds(1500);

std::string utf8(const QString& text) { return text.toStdString(); }

QString kindName(MarkdownBlock::Kind kind) {
  switch (kind) {
    case MarkdownBlock::Kind::paragraph: return QStringLiteral("paragraph");
    case MarkdownBlock::Kind::heading: return QStringLiteral("heading");
    case MarkdownBlock::Kind::quote: return QStringLiteral("quote");
    case MarkdownBlock::Kind::list: return QStringLiteral("list");
    case MarkdownBlock::Kind::item: return QStringLiteral("item");
    case MarkdownBlock::Kind::code: return QStringLiteral("code");
    case MarkdownBlock::Kind::table: return QStringLiteral("table");
    case MarkdownBlock::Kind::rule: return QStringLiteral("rule");
    case MarkdownBlock::Kind::image: return QStringLiteral("image");
  }
  return {};
}

// Calls itself for nested blocks, so lists and quotes arrive in QML as a tree under "children".
// The keys are the same for each kind of block, except that "placeholderText" is set only for
// images and "source" only for images that are not placeholders; without "source" the picture is
// never requested.
QVariantList toVariant(const std::vector<MarkdownBlock>& blocks) {
  QVariantList list;
  for (const auto& block : blocks) {
    QVariantMap map;
    map[QStringLiteral("kind")] = kindName(block.kind);
    map[QStringLiteral("html")] = qtText(block.html);
    map[QStringLiteral("level")] = block.level;
    map[QStringLiteral("marker")] = qtText(block.marker);
    map[QStringLiteral("language")] = qtText(block.language);
    map[QStringLiteral("code")] = qtText(block.code);
    map[QStringLiteral("placeholder")] = block.placeholder;
    map[QStringLiteral("address")] = qtText(block.source);
    if (block.kind == MarkdownBlock::Kind::image)
      map[QStringLiteral("placeholderText")] = qtText(imagePlaceholderText(block.source));
    if (block.kind == MarkdownBlock::Kind::image && !block.placeholder)
      map[QStringLiteral("source")] =
          QStringLiteral("image://%1/%2")
              .arg(QLatin1String(ReplyImageProvider::name), qtText(replyImageID(block.source)));
    QVariantList rows;
    for (const auto& row : block.rows) {
      QStringList cells;
      for (const auto& cell : row) cells << qtText(cell);
      rows.push_back(cells);
    }
    map[QStringLiteral("rows")] = rows;
    // The column count comes from the first row alone; a block without rows has 0.
    map[QStringLiteral("columns")] = block.rows.empty() ? 0 : static_cast<int>(block.rows.front().size());
    map[QStringLiteral("children")] = toVariant(block.children);
    list.push_back(map);
  }
  return list;
}

}  // namespace

// MarkdownStyle

MarkdownStyle::MarkdownStyle(QObject* parent) : QObject(parent) { rebuild(); }

QString MarkdownStyle::accentName() const { return qtText(OrvaneCore::rawValue(accent_)); }

void MarkdownStyle::setDark(bool value) {
  if (dark_ == value) return;
  dark_ = value;
  rebuild();
}

void MarkdownStyle::setHighContrast(bool value) {
  if (highContrast_ == value) return;
  highContrast_ = value;
  rebuild();
}

void MarkdownStyle::setAccentName(const QString& value) {
  // The name is turned into a choice before comparing, so two names that mean the same choice
  // cause no rebuild.
  const auto accent = OrvaneCore::accentChoice(utf8(value));
  if (accent_ == accent) return;
  accent_ = accent;
  rebuild();
}

void MarkdownStyle::setTextSize(qreal value) {
  if (textSize_ == value) return;
  // This keeps the requested size, while the getter returns the size held by the theme.
  textSize_ = value;
  rebuild();
}

// The theme is stored before the signal goes out, because MarkdownDocument::rebuild reads it
// through theme() while the signal is being delivered. An equal theme sends nothing, which spares
// the connected documents a rebuild.
void MarkdownStyle::rebuild() {
  auto theme = MarkdownTheme::make(OrvaneCore::ThemePalette::palette(highContrast_), dark_, accent_, textSize_);
  const bool differs = !(theme == theme_);
  theme_ = theme;
  if (differs) Q_EMIT changed();
}

// MarkdownDocument

MarkdownDocument::MarkdownDocument(QObject* parent) : QObject(parent) {}

void MarkdownDocument::setMarkdown(const QString& value) {
  if (markdown_ == value) return;
  markdown_ = value;
  // Sent before the rebuild, so a handler of this signal still sees the old blocks; blocksChanged
  // tells when the new ones are there.
  Q_EMIT markdownChanged();
  rebuild();
}

void MarkdownDocument::setStyle(MarkdownStyle* value) {
  if (style_ == value) return;
  // Without this the document would go on rebuilding for changes of the style it no longer uses.
  // On the first call the connection is empty and disconnecting it does nothing.
  disconnect(styleConnection_);
  style_ = value;
  if (style_) styleConnection_ = connect(style_, &MarkdownStyle::changed, this, &MarkdownDocument::rebuild);
  Q_EMIT styleChanged();
  rebuild();
}

// Builds the whole block list anew from the text, the theme and two callbacks that the Markdown
// parser asks for code tokens and formulas. Runs on a new text, a new or changed style, and a
// finished formula, so it must stay cheap to repeat: tokens come from the previous run where
// possible, and formulas from the typesetter's store.
void MarkdownDocument::rebuild() {
  // Used while no style is set: the standard palette, light, with the yellow accent.
  static const MarkdownTheme standardTheme =
      MarkdownTheme::make(OrvaneCore::ThemePalette::standard, false, OrvaneCore::AccentChoice::yellow);
  const MarkdownTheme& theme = style_ ? style_->theme() : standardTheme;
  // Only the tokens of this text's code blocks are kept.
  decltype(tokens_) kept;
  // Tokens carry no colours, so the key is only the language info and the code. When a streamed
  // reply goes from blocks A, B to A, B2, A is found in tokens_, B2 is tokenized, and B is dropped
  // because nothing moved it to `kept`. Two equal blocks share one entry.
  const CodeTokens codeTokens = [&](const std::string& code, const std::string& info) {
    auto key = std::make_pair(info, code);
    auto found = tokens_.find(key);
    if (found == tokens_.end()) {
      ++tokenizeCount_;
      found = tokens_.emplace(key, CodeHighlighter::tokens(code, info)).first;
    }
    return kept.emplace(std::move(key), found->second).first->second;
  };
  // Formulas inside text are drawn once typeset; until then their source
  // shows, and the blocks are built again when the typesetter has them.
  auto& typesetter = sharedMathTypesetter();
  bool waiting = false;
  // The key holds the text size, so after a size change a formula has to be typeset again. The
  // callback given to typeset is empty because the result is picked up from the store in a later
  // rebuild. `waiting` is set only if the formula is still not kept after the request.
  const FormulaReady formulaReady = [&](std::string_view latex) {
    const QString source = qtText(latex);
    if (typesetter.isKept(MathTypesetter::cacheKey(false, theme.textSize, source))) return true;
    typesetter.typeset(source, false, theme.textSize, [](std::optional<QByteArray>) {});
    waiting = waiting || typesetter.isKept(MathTypesetter::cacheKey(false, theme.textSize, source)) == false;
    return false;
  };
  blocks_ = toVariant(markdownBlocks(utf8(markdown_), theme, codeTokens, formulaReady));
  // Must come after markdownBlocks, since the token callback still looks up the old map during
  // that call.
  tokens_ = std::move(kept);
  // Dropping the old connection first leaves at most one, so a finished formula does not start
  // several rebuilds of this document. It is made again only while a formula is missing. Being
  // queued, the rebuild runs from the event loop and not inside the typesetter's signal, where it
  // would call typeset again.
  disconnect(typesetterConnection_);
  if (waiting)
    typesetterConnection_ =
        connect(&typesetter, &MathTypesetter::formulaFinished, this, &MarkdownDocument::rebuild, Qt::QueuedConnection);
  Q_EMIT blocksChanged();
}

// MarkdownChunks

MarkdownChunks::MarkdownChunks(QObject* parent) : QAbstractListModel(parent) {}

// Changes the rows in place instead of resetting the model: surplus rows are removed at the end,
// common rows are compared one by one, and new rows are added at the end. Going from 3 rows to 5
// compares rows 0 to 2 and inserts 3 to 4. Text appended to a streaming reply therefore mostly
// touches the last rows.
void MarkdownChunks::setText(const QString& value) {
  if (text_ == value) return;
  text_ = value;
  const auto text = utf8(value);
  std::vector<QString> next;
  if (OrvaneCore::LongText::isLong(text)) {
    for (const auto& chunk : OrvaneCore::LongText::markdownChunks(text, markdownChunkMinimum))
      next.push_back(qtText(chunk));
  } else {
    next.push_back(value);
  }
  const int oldCount = count();
  const int newCount = static_cast<int>(next.size());
  const int common = std::min(oldCount, newCount);
  if (newCount < oldCount) {
    beginRemoveRows(QModelIndex(), newCount, oldCount - 1);
    // Rows must change between the begin and end calls, as the model's contract with its views
    // demands.
    chunks_.resize(static_cast<std::size_t>(newCount));
    endRemoveRows();
  }
  for (int i = 0; i < common; ++i) {
    if (chunks_[static_cast<std::size_t>(i)] == next[static_cast<std::size_t>(i)]) continue;
    // Stored before the signal, because views read the row back through data() when they get it.
    chunks_[static_cast<std::size_t>(i)] = next[static_cast<std::size_t>(i)];
    Q_EMIT dataChanged(index(i), index(i));
  }
  if (newCount > oldCount) {
    beginInsertRows(QModelIndex(), oldCount, newCount - 1);
    // The first oldCount rows already equal those in `next`, so assigning the whole list changes
    // only the announced rows.
    chunks_.assign(next.begin(), next.end());
    endInsertRows();
  }
  Q_EMIT textChanged();
  if (newCount != oldCount) Q_EMIT countChanged();
}

// A flat list: only the invisible root has rows.
int MarkdownChunks::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MarkdownChunks::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count() || role != Qt::UserRole) return {};
  return chunks_[static_cast<std::size_t>(index.row())];
}

QHash<int, QByteArray> MarkdownChunks::roleNames() const { return {{Qt::UserRole, "chunk"}}; }

// CopyCodeState

CopyCodeState::CopyCodeState(QObject* parent) : QObject(parent), clock_(&conc::systemClock()) {}

// timer_ is 0 when no wait is running. A callback that has already been queued on the GUI thread
// finds its QPointer null and does nothing.
CopyCodeState::~CopyCodeState() {
  if (timer_) clock_->cancel(timer_);
}

// Only one line feed goes: "x\n\n" gives "x\n".
QString CopyCodeState::copiedText(const QString& code) {
  return code.endsWith(QLatin1Char('\n')) ? code.left(code.size() - 1) : code;
}

void CopyCodeState::copy(const QString& code) {
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(copiedText(code));
  }
  // A click while "Copied" shows copies again but keeps the running wait.
  if (copied_) return;
  copied_ = true;
  Q_EMIT copiedChanged();
  const auto generation = ++generation_;
  // The callback may outlive this object, so it holds a guarded pointer and posts to qApp, not to
  // the object. The pointer is looked at only on the GUI thread. As the post is queued, timer_ is
  // assigned before reset can clear it, even if the clock fires at once.
  QPointer<CopyCodeState> self(this);
  timer_ = clock_->schedule(clock_->now() + copiedFor, [self, generation] {
    // The clock may fire on its own thread; the state changes on the GUI thread.
    QMetaObject::invokeMethod(
        qApp,
        [self, generation] {
          if (self) self->reset(generation);
        },
        Qt::QueuedConnection);
  });
}

void CopyCodeState::reset(std::uint64_t generation) {
  // Only the callback of the latest wait may end it.
  if (generation != generation_ || !copied_) return;
  // The timer has fired, so the destructor must not cancel it.
  timer_ = 0;
  copied_ = false;
  Q_EMIT copiedChanged();
}

// MarkdownSupport

MarkdownSupport::MarkdownSupport(QObject* parent)
    : QObject(parent), opener_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

namespace {

// A block's model handed to the script that shows it, which owns it.
QVariant ownedByScript(QObject* model) {
  // The model is made without a parent and sits inside a map, so ownership is set explicitly; the
  // engine's garbage collector then deletes it once no script refers to it.
  QQmlEngine::setObjectOwnership(model, QQmlEngine::JavaScriptOwnership);
  return QVariant::fromValue(model);
}

}  // namespace

// Each call makes new models for the rich blocks, so a view should keep the result instead of
// calling again for the same text.
QVariantList MarkdownSupport::segments(const QString& text, bool richBlocks) const {
  using Kind = OrvaneCore::RichTextSegment::Kind;
  QVariantList list;
  for (const auto& segment : OrvaneCore::RichText::segments(utf8(text), richBlocks)) {
    QVariantMap map;
    map[QStringLiteral("text")] = qtText(segment.text);
    switch (segment.kind) {
      case Kind::markdown: map[QStringLiteral("kind")] = QStringLiteral("markdown"); break;
      case Kind::math: map[QStringLiteral("kind")] = QStringLiteral("math"); break;
      case Kind::mermaid:
        map[QStringLiteral("kind")] = QStringLiteral("mermaid");
        // The segment's text is the bare diagram source, so the fence is put back here; artifact
        // and chart segments bring their whole block in segment.code.
        map[QStringLiteral("code")] = QStringLiteral("```mermaid\n") + qtText(segment.text) + QStringLiteral("\n```");
        map[QStringLiteral("diagram")] =
            ownedByScript(new MermaidDiagramModel(segment.text, mermaidLibrary() != nullptr));
        break;
      case Kind::artifact:
        map[QStringLiteral("kind")] = QStringLiteral("artifact");
        map[QStringLiteral("code")] = qtText(segment.code);
        map[QStringLiteral("preview")] = ownedByScript(new ArtifactPreviewModel(segment.artifactKind, segment.text));
        break;
      case Kind::chart: {
        map[QStringLiteral("kind")] = QStringLiteral("chart");
        map[QStringLiteral("code")] = qtText(segment.code);
        map[QStringLiteral("card")] = ownedByScript(new ChartCardModel(segment));
        break;
      }
    }
    list.push_back(map);
  }
  return list;
}

// QFile knows resources as ":/..." while QML loads them as "qrc:/...", so the path is tested in
// the first form and returned with "qrc" in front.
QString MarkdownSupport::webView(const QString& name) const {
  const QString file = QStringLiteral(":/qt/qml/Orvane/Preview/Web/") + name + QStringLiteral(".qml");
  return QFile::exists(file) ? QStringLiteral("qrc") + file : QString();
}

qreal MarkdownSupport::points(qreal size) const { return viewPointSize(size); }

bool MarkdownSupport::isBlank(const QString& text) const { return OrvaneCore::TextUnits::trimmed(utf8(text)).empty(); }

QVariantMap MarkdownSupport::reasoningTail(const QString& text) const {
  const auto whole = utf8(text);
  auto [shown, cut] = OrvaneCore::LongText::tail(whole, reasoningTailCharacters);
  QVariantMap map;
  map[QStringLiteral("text")] = qtText(shown);
  map[QStringLiteral("cut")] = cut;
  // Counts the whole text, not the tail shown, and the number is written with the separators of
  // the user's locale.
  const auto count = static_cast<qlonglong>(OrvaneCore::TextUnits::characterCount(whole));
  map[QStringLiteral("note")] =
      cut ? tr("\u2026 %1 characters so far; the start is shown when it's done.").arg(QLocale().toString(count))
          : QString();
  return map;
}

bool MarkdownSupport::isLong(const QString& text) const { return OrvaneCore::LongText::isLong(utf8(text)); }

QStringList MarkdownSupport::plainChunks(const QString& text) const {
  QStringList list;
  for (const auto& chunk : OrvaneCore::LongText::plainChunks(utf8(text), reasoningChunkSize)) list << qtText(chunk);
  return list;
}

// Must build the same form as "source" in toVariant, since ReplyImageProvider unpacks both alike.
QString MarkdownSupport::imageSource(const QString& address) const {
  return QStringLiteral("image://%1/%2")
      .arg(QLatin1String(ReplyImageProvider::name), qtText(replyImageID(utf8(address))));
}

// The provider receives nothing but the id, so style, size and colour have to travel in it.
QString MarkdownSupport::mathSource(const QString& latex, bool display, qreal size, const QColor& colour) const {
  return QStringLiteral("image://%1/%2")
      .arg(QLatin1String(MathImageProvider::name), MathImageProvider::imageID(latex, display, size, colour));
}

// The scheme rule is applied to the address as written, and strict parsing then refuses a
// malformed one instead of repairing it into something other than what was checked. True means the
// opener was called, not that a browser opened.
bool MarkdownSupport::openLink(const QString& address) {
  if (!mayOpenLink(utf8(address))) return false;
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) return false;
  opener_(url);
  return true;
}

// Copies the text as it is, while CopyCodeState::copy drops a final line feed.
void MarkdownSupport::copyText(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(text);
  }
}

namespace {

int supportTypeID() {
  static const int id = [] {
    // Registration has to come first: qmlTypeId gives -1 for an unknown type, and the static would
    // keep that for the rest of the process.
    registerMarkdownTypes();
    return qmlTypeId("Orvane.Markdown", 1, 0, "Markdown");
  }();
  return id;
}

}  // namespace

// The one formula typesetter of the process, made on first use on the main
// thread and ended with the application.
MathTypesetter& sharedMathTypesetter() {
  // The application object must exist before the first call, as it becomes the parent that deletes
  // the typesetter. The static pointer is not cleared then, so nothing may call this after the
  // application is gone.
  static MathTypesetter* typesetter = [] {
    MathTypesetter::Options options;
    options.modulesFolder = MathTypesetter::defaultModulesFolder();
    // The "%s" keeps percent signs in the line from being read as format codes.
    options.log = [](const QString& line) { qWarning("%s", qPrintable(line)); };
    return new MathTypesetter(std::move(options), QCoreApplication::instance());
  }();
  return *typesetter;
}

void registerMarkdownTypes() {
  static const bool registered = [] {
    qml_register_types_Orvane_Markdown();
    return true;
  }();
  (void)registered;
}

void registerMarkdownViews(QQmlEngine& engine) {
  supportTypeID();
  // The engine takes ownership of a provider. The lookup lets this function run again for the same
  // engine without replacing a provider that is in use.
  if (!engine.imageProvider(QLatin1String(ReplyImageProvider::name)))
    engine.addImageProvider(QLatin1String(ReplyImageProvider::name), new ReplyImageProvider);
  if (!engine.imageProvider(QLatin1String(MathImageProvider::name)))
    engine.addImageProvider(QLatin1String(MathImageProvider::name), new MathImageProvider(sharedMathTypesetter()));
}

MarkdownSupport* markdownSupport(QQmlEngine& engine) {
  // The engine makes the instance on first request and owns it, so each engine has its own.
  // supportTypeID registers the types if nothing has done so yet.
  return engine.singletonInstance<MarkdownSupport*>(supportTypeID());
}

}  // namespace OrvaneViews

#include "moc_RichMarkdownItems.cpp"
