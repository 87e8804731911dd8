/*
 * Shows a shell in a Qt Quick item, with libvterm as the emulator between the process and the
 * painted cells. Bytes from the process go into screen_, and damage there schedules a repaint.
 * Keys go the other way: most are encoded by libvterm, which hands the bytes to output() and so to
 * the process, while control bytes and pasted text are written to it directly. The grid follows
 * the item's size through fitToSize(), usually after a short timer, and the screen and the process
 * are resized together. scrollOffset_ says how many lines the view is scrolled back, and text,
 * selection and painting work in view rows.
 */
#include <Orvane/Views/workspace/TerminalItem.hpp>

#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <csignal>

#include <vterm.h>

#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

namespace {

// The colour is packed as 0xRRGGBB: 0x1E90FF gives 30, 144, 255.
QColor colourOf(OrvaneCore::RGBColour rgb) { return QColor((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff); }

QFont terminalFont(double points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  setViewSize(font, points);
  return font;
}

// How long a size must last before the shell gets it, and the least one
// taken (panes are far larger; less is a layout passing through).
constexpr int settleInterval = 50;
constexpr int minimumRows = 2;
constexpr int minimumColumns = 4;

// Maps the keys that libvterm knows by name. Nothing is returned for the rest, and keyPressEvent()
// then goes on to Ctrl chords and plain text.
std::optional<VTermKey> vtermKey(int key) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VTERM_KEY_ENTER;
    case Qt::Key_Tab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default: break;
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
  return std::nullopt;
}

VTermModifier vtermModifiers(Qt::KeyboardModifiers mods) {
  int m = VTERM_MOD_NONE;
  if (mods & Qt::ShiftModifier) m |= VTERM_MOD_SHIFT;
  if (mods & Qt::AltModifier) m |= VTERM_MOD_ALT;
  if (mods & Qt::ControlModifier) m |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(m);
}

// The character a Ctrl chord stands for: the letter or punctuation of the key.
std::optional<std::uint32_t> controlCharacter(int key) {
  // Qt gives a letter key the same code with or without Shift, so the lower-case letter is taken:
  // Key_C becomes 'c'.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<std::uint32_t>('a' + (key - Qt::Key_A));
  if (key >= 0x20 && key < 0x7f) return static_cast<std::uint32_t>(key);
  return std::nullopt;
}

bool isCopyOrPaste(const QKeyEvent* e) {
  // The four modifiers must match exactly, while others, such as the keypad flag, are masked out
  // and do not matter.
  const auto mods = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
  return mods == (Qt::ControlModifier | Qt::ShiftModifier) && (e->key() == Qt::Key_C || e->key() == Qt::Key_V);
}

// Plain Ctrl and Ctrl+Alt chords belong to the shell, except Ctrl+` ("New
// Terminal"), which opens another terminal from inside one too.
bool isShellChord(const QKeyEvent* e) {
  const auto mods = e->modifiers();
  return (mods & Qt::ControlModifier) && !(mods & (Qt::ShiftModifier | Qt::MetaModifier)) &&
         !(e->key() >= Qt::Key_F1 && e->key() <= Qt::Key_F35) &&
         !(e->key() == Qt::Key_QuoteLeft && !(mods & Qt::AltModifier));
}

}  // namespace

TerminalItem::TerminalItem(double fontSize, Orvane::TerminalColours colours, QQuickItem* parent)
    : QQuickPaintedItem(parent),
      screen_(24, 80, scrollbackLines),
      process_({[this](std::string_view bytes) {
                  // Parsed at once; painted at the next frame (update only
                  // schedules), however many chunks arrive before it.
                  screen_.write(bytes);
                  if (screen_.takeDamage()) update();
                },
                [this](int) {
                  // The observer is held weakly and may be gone by the time the process exits.
                  if (auto observer = delegate_.lock(); observer && observer->onExit) observer->onExit();
                }}),
      fontSize_(fontSize),
      colours_(colours) {
  // Each new start of the timer begins the wait again, so a pane being dragged gives the shell one
  // resize after it rests, not one per step.
  settle_.setSingleShot(true);
  settle_.setInterval(settleInterval);
  connect(&settle_, &QTimer::timeout, this, [this] { fitToSize(); });
  setFlag(ItemAcceptsInputMethod, false);
  setFlag(ItemIsFocusScope, false);
  setActiveFocusOnTab(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setWidth(640);
  setHeight(400);
  // The cell size has to be known before fitToSize() divides by it. That call is forced because
  // the item has no window yet and would otherwise be refused.
  applyFontMetrics();
  vterm_output_set_callback(screen_.terminal(), &TerminalItem::output, this);
  fitToSize(true);
  applyDefaultColours();
}

// From here on the exit callback finds no observer to tell.
TerminalItem::~TerminalItem() { delegate_.reset(); }

bool TerminalItem::start(const Orvane::TerminalLaunch& launch) {
  // A size still waiting for the timer is applied now, so that the shell starts with it instead of
  // being resized just after.
  if (settle_.isActive()) {
    settle_.stop();
    fitToSize();
  }
  return process_.start(launch, rows(), columns());
}

void TerminalItem::setProcessDelegate(std::weak_ptr<Orvane::TerminalProcessObserver> observer) {
  delegate_ = std::move(observer);
}

void TerminalItem::hangUp() { process_.signal(SIGHUP); }

void TerminalItem::terminate() { process_.terminate(); }

// Takes the item out of the scene but leaves the process running. The timer that this starts
// changes nothing, as fitToSize() refuses a hidden item, so the grid keeps its size.
void TerminalItem::detach() {
  setParentItem(nullptr);
  setVisible(false);
}

void TerminalItem::setFontSize(double points) {
  fontSize_ = points;
  applyFontMetrics();
  // A new font size changes the grid though the item's size stays, so no geometry change would
  // bring this about; it is forced to reach hidden terminals too.
  fitToSize(true);
  update();
}

void TerminalItem::setColours(Orvane::TerminalColours colours) {
  colours_ = colours;
  applyDefaultColours();
  update();
}

void TerminalItem::applyDefaultColours() {
  screen_.setDefaultColours(colours_.foreground, colours_.background);
  // The fill has to be the same background as the screen's default, because paint() leaves cells
  // of that colour unpainted.
  setFillColor(colourOf(colours_.background));
}

void TerminalItem::applyFontMetrics() {
  const QFontMetricsF metrics(terminalFont(fontSize_));
  // One advance stands for all columns, as the font is monospaced. The lower bound of 1 keeps the
  // divisions by the cell size defined.
  cellWidth_ = std::max(1.0, metrics.horizontalAdvance(QLatin1Char('M')));
  cellHeight_ = std::max(1.0, std::ceil(metrics.height()));
}

// Fits whole cells into the item, rounding down: 640 by 400 with cells of 8 by 17 gives 80 columns
// and 23 rows. Without `always`, a hidden item, one without a window or a grid below the minimum
// keeps the old size.
void TerminalItem::fitToSize(bool always) {
  const int rows = std::max(1, static_cast<int>(height() / cellHeight_));
  const int columns = std::max(1, static_cast<int>(width() / cellWidth_));
  if (rows == screen_.rows() && columns == screen_.columns()) return;
  if (!always && (!isVisible() || !window() || rows < minimumRows || columns < minimumColumns)) return;
  // The screen goes first, so that what the program draws for its new size meets a grid that
  // already has it.
  screen_.resize(rows, columns);
  process_.resize(rows, columns);
}

void TerminalItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // A mere move leaves the grid as it is.
  if (newGeometry.size() != oldGeometry.size()) settle_.start();
}

void TerminalItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // fitToSize() turns down sizes while the item is hidden or has no window, so they are tried
  // again once that changes.
  if (change == ItemVisibleHasChanged || change == ItemSceneChange) settle_.start();
}

// libvterm takes a plain function pointer, hence the static method; `user` is the item registered
// in the constructor.
void TerminalItem::output(const char* bytes, std::size_t length, void* user) {
  static_cast<TerminalItem*>(user)->process_.write(std::string_view(bytes, length));
}

QString TerminalItem::rowText(int row) const {
  QString text;
  const int line = row - scrollOffset_;
  if (line < 0) {
    const auto index = static_cast<std::ptrdiff_t>(screen_.scrollbackSize()) + line;
    if (index < 0) return {};
    const auto& cells = screen_.scrollbackLine(static_cast<std::size_t>(index));
    for (std::size_t col = 0; col < cells.size() && col < static_cast<std::size_t>(screen_.columns()); ++col) {
      const char32_t c = cells[col].character;
      if (cells[col].width == 0) continue;
      text += c ? QString::fromUcs4(&c, 1) : QStringLiteral(" ");
    }
  } else if (line < screen_.rows()) {
    for (int col = 0; col < screen_.columns(); ++col) {
      const TerminalCell& cell = screen_.cell(line, col);
      // A cell of width 0 is the right half of a wide character, whose text was added with the
      // cell before it.
      if (cell.width == 0) continue;
      if (cell.chars[0] == 0) {
        text += QLatin1Char(' ');
        continue;
      }
      // A screen cell can hold several code points, such as a letter with combining marks; the
      // list ends at the first zero.
      for (std::size_t i = 0; i < cell.chars.size() && cell.chars[i]; ++i) text += QString::fromUcs4(&cell.chars[i], 1);
    }
  }
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  return text;
}

QString TerminalItem::screenText() const {
  QStringList lines;
  // Reads the rows as now shown, scrolled back or not; empty lines are dropped at the end only.
  for (int r = 0; r < rows(); ++r) lines << rowText(r);
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines.join(QLatin1Char('\n'));
}

// Both points are view cells, x the column and y the row, and both ends belong to the selection.
void TerminalItem::setSelection(QPoint from, QPoint to) {
  selectionStart_ = from;
  selectionEnd_ = to;
  update();
}

QString TerminalItem::selectedText() const {
  if (!selectionStart_ || !selectionEnd_) return {};
  QPoint a = *selectionStart_, b = *selectionEnd_;
  // Compared by row, then column, so a drag upwards or to the left gives the same text as one the
  // other way.
  if (std::make_pair(b.y(), b.x()) < std::make_pair(a.y(), a.x())) std::swap(a, b);
  QStringList lines;
  for (int r = a.y(); r <= b.y(); ++r) {
    const QString row = rowText(r);
    const int from = r == a.y() ? a.x() : 0;
    const int to = r == b.y() ? b.x() + 1 : static_cast<int>(row.size());
    // Rows come without trailing blanks, so the first one can be shorter than its start column.
    // The count is then kept at 0, since a negative one could mean "up to the end" to mid().
    lines << row.mid(from, std::max(0, to - from));
  }
  return lines.join(QLatin1Char('\n'));
}

void TerminalItem::copySelection() const {
  const QString text = selectedText();
  // An empty selection leaves the clipboard's content alone.
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void TerminalItem::paste() {
  // Line ends become the carriage return that the Return key sends; other
  // control characters are dropped, so that pasted text cannot end a
  // bracketed paste early or type escape sequences into the program.
  QString text = QGuiApplication::clipboard()->text();
  // The pair is replaced first; otherwise "a\r\nb" would become two returns instead of one.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\r")).replace(QLatin1Char('\n'), QLatin1Char('\r'));
  text.removeIf([](QChar c) { return (c.unicode() < 0x20 && c != u'\t' && c != u'\r') || c.unicode() == 0x7f; });
  if (text.isEmpty()) return;
  // libvterm sends the paste marks through output(), and only if the program has asked for
  // bracketed paste. The text is written straight to the process, so it has to stand between these
  // two calls.
  vterm_keyboard_start_paste(screen_.terminal());
  process_.write(text.toStdString());
  vterm_keyboard_end_paste(screen_.terminal());
}

void TerminalItem::sendText(const QString& text) {
  // Going by whole code points keeps characters outside the basic plane from being split into
  // surrogate halves.
  for (char32_t c : text.toUcs4()) vterm_keyboard_unichar(screen_.terminal(), c, VTERM_MOD_NONE);
}

bool TerminalItem::event(QEvent* event) {
  // Qt asks this before it matches shortcuts. Accepting keeps the chord from triggering one, and
  // it arrives in keyPressEvent() instead.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (isCopyOrPaste(key) || isShellChord(key)) {
      event->accept();
      return true;
    }
  }
  return QQuickPaintedItem::event(event);
}

void TerminalItem::keyPressEvent(QKeyEvent* event) {
  if (isCopyOrPaste(event)) {
    if (event->key() == Qt::Key_C)
      copySelection();
    else
      paste();
    return;
  }
  // Copy and paste have returned above and keep the scroll position; other keys go back to the
  // live screen.
  scrollOffset_ = 0;
  const auto mods = vtermModifiers(event->modifiers());
  // Named keys come before the Ctrl branch, so that Ctrl+Left, for one, reaches libvterm with its
  // modifier.
  if (auto key = vtermKey(event->key())) {
    vterm_keyboard_key(screen_.terminal(), *key, mods);
    return;
  }
  if (event->modifiers() & Qt::ControlModifier) {
    if (auto c = controlCharacter(event->key())) {
      // Letters and @ [ \ ] ^ _ become their control bytes, as terminals
      // send them (Alt puts ESC in front); other keys go as the emulator
      // encodes them.
      const bool controlByte = (*c >= 'a' && *c <= 'z') || (*c >= '@' && *c <= '_');
      if (controlByte) {
        std::string bytes;
        if (event->modifiers() & Qt::AltModifier) bytes += '\x1b';
        // Keeping the low five bits makes the control byte: 'c' (0x63) gives 0x03 and '[' (0x5b)
        // gives 0x1b. Ctrl+Alt+C sends 0x1b 0x03.
        bytes += static_cast<char>(*c & 0x1f);
        process_.write(bytes);
      } else {
        vterm_keyboard_unichar(screen_.terminal(), *c, mods);
      }
      return;
    }
  }
  const QString text = event->text();
  if (text.isEmpty()) {
    // Keys without text, such as a modifier alone, are left to the parent item.
    event->ignore();
    return;
  }
  for (char32_t c : text.toUcs4()) vterm_keyboard_unichar(screen_.terminal(), c, mods);
}

QPoint TerminalItem::cellAt(QPointF position) const {
  // Clamping keeps a drag that leaves the item on the nearest edge cell. With cells 8 wide, x = 25
  // is column 3.
  const int col = std::clamp(static_cast<int>(position.x() / cellWidth_), 0, columns() - 1);
  const int row = std::clamp(static_cast<int>(position.y() / cellHeight_), 0, rows() - 1);
  return {col, row};
}

void TerminalItem::mousePressEvent(QMouseEvent* event) {
  forceActiveFocus(Qt::MouseFocusReason);
  const QPoint cell = cellAt(event->position());
  selectionStart_ = cell;
  // A selection needs both ends, so a plain click removes the old one and nothing is selected
  // until the mouse moves.
  selectionEnd_.reset();
  update();
}

void TerminalItem::mouseMoveEvent(QMouseEvent* event) {
  if (!selectionStart_) return;
  selectionEnd_ = cellAt(event->position());
  update();
}

void TerminalItem::wheelEvent(QWheelEvent* event) {
  // A usual wheel notch is 120 units, which makes three lines; turning the wheel up is positive
  // and goes further back.
  const int lines = event->angleDelta().y() / 40;
  scrollOffset_ = std::clamp(scrollOffset_ + lines, 0, static_cast<int>(screen_.scrollbackSize()));
  update();
}

void TerminalItem::paint(QPainter* painter) {
  const QFont font = terminalFont(fontSize_);
  painter->setFont(font);
  const QColor background = colourOf(colours_.background), foreground = colourOf(colours_.foreground);
  // The cursor belongs to the live screen, so it is left out while scrolled back, and also without
  // focus.
  const bool showsCursor = scrollOffset_ == 0 && screen_.cursorVisible() && hasActiveFocus();
  std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> selection;
  if (selectionStart_ && selectionEnd_) {
    // The row stands first in each pair, so comparing pairs follows reading order and a cell
    // between the two ends is selected.
    auto a = std::make_pair(selectionStart_->y(), selectionStart_->x());
    auto b = std::make_pair(selectionEnd_->y(), selectionEnd_->x());
    if (b < a) std::swap(a, b);
    selection = std::make_pair(a, b);
  }
  const qreal ascent = QFontMetricsF(font).ascent();
  static const TerminalLineCell blankLineCell{};
  for (int r = 0; r < screen_.rows(); ++r) {
    const int line = r - scrollOffset_;
    const qreal y = r * cellHeight_;
    // A line of the scroll-back, when scrolled back to it.
    const std::vector<TerminalLineCell>* scrolled = nullptr;
    if (line < 0) {
      const auto index = static_cast<std::ptrdiff_t>(screen_.scrollbackSize()) + line;
      if (index < 0) continue;
      scrolled = &screen_.scrollbackLine(static_cast<std::size_t>(index));
    }
    // Cells of one look are drawn as one run of text (the font is
    // monospaced), so a frame costs a few calls per row, not one per cell.
    struct Run {
      int start = 0;
      int columns = 0;
      QColor ink, paper;
      bool bold = false, italic = false, underline = false, strike = false;
      QString text;
    } run;
    auto flush = [&] {
      if (run.columns == 0) return;
      const QRectF rect(run.start * cellWidth_, y, cellWidth_ * run.columns, cellHeight_);
      // Cells in the default background are already covered by the item's fill colour.
      if (run.paper != background) painter->fillRect(rect, run.paper);
      if (!run.text.trimmed().isEmpty()) {
        QFont styled = font;
        styled.setBold(run.bold);
        styled.setItalic(run.italic);
        styled.setUnderline(run.underline);
        styled.setStrikeOut(run.strike);
        painter->setFont(styled);
        painter->setPen(run.ink);
        // drawText() takes the baseline, which lies one ascent below the top of the row.
        painter->drawText(QPointF(rect.x(), y + ascent), run.text);
      }
      run.columns = 0;
      run.text.clear();
    };
    for (int col = 0; col < screen_.columns(); ++col) {
      // The cell's look, from the screen or from the scroll-back line.
      const TerminalCell* cell = scrolled ? nullptr : &screen_.cell(line, col);
      // A kept line can be shorter than the screen is wide; blank cells fill the rest.
      const TerminalLineCell& kept = scrolled && static_cast<std::size_t>(col) < scrolled->size()
                                         ? (*scrolled)[static_cast<std::size_t>(col)]
                                         : blankLineCell;
      const std::uint8_t cellWidth = cell ? cell->width : kept.width;
      if (cellWidth == 0) continue;  // drawn with the wide character on its left
      const std::uint32_t cellInk = cell ? cell->foreground : kept.foreground;
      const std::uint32_t cellPaper = cell ? cell->background : kept.background;
      const std::uint8_t attributes = cell ? cell->attributes : kept.attributes;
      const auto has = [&](TerminalCell::Attribute a) { return (attributes & a) != 0; };
      QColor ink = cellInk == TerminalCell::defaultColour ? foreground : colourOf(cellInk);
      QColor paper = cellPaper == TerminalCell::defaultColour ? background : colourOf(cellPaper);
      // Reverse video of the screen, the cell's own reverse, the selection and the cursor each
      // flip the colours, and two flips cancel out: the cursor on a selected plain cell shows it
      // in normal colours.
      bool inverted = has(TerminalCell::reverse) != screen_.reverseVideo();
      if (selection && std::make_pair(r, col) >= selection->first && std::make_pair(r, col) <= selection->second)
        inverted = !inverted;
      if (showsCursor && line == screen_.cursorRow() && col == screen_.cursorColumn()) inverted = !inverted;
      if (inverted) std::swap(ink, paper);
      const int width = cellWidth;
      const bool bold = has(TerminalCell::bold), italic = has(TerminalCell::italic),
                 underline = has(TerminalCell::underline), strike = has(TerminalCell::strike);
      // A wide character gets a run of its own, closed before and after it, so the text that
      // follows starts at its exact column even if the glyph is not just two cells wide.
      if (run.columns > 0 && (width > 1 || ink != run.ink || paper != run.paper || bold != run.bold ||
                              italic != run.italic || underline != run.underline || strike != run.strike))
        flush();
      if (run.columns == 0) run = Run{col, 0, ink, paper, bold, italic, underline, strike, {}};
      if (!cell) {
        run.text += kept.character ? QString::fromUcs4(&kept.character, 1) : QStringLiteral(" ");
      } else if (cell->chars[0] == 0) {
        run.text += QLatin1Char(' ');
      } else {
        for (std::size_t i = 0; i < cell->chars.size() && cell->chars[i]; ++i)
          run.text += QString::fromUcs4(&cell->chars[i], 1);
      }
      run.columns += width;
      if (width > 1) flush();
    }
    // Draws the row's last run, which no change of look has closed.
    flush();
  }
}

}  // namespace OrvaneViews

#include "moc_TerminalItem.cpp"
