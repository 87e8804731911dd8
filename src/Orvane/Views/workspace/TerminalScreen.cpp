/*
 * Feeds terminal output to libvterm and keeps the resulting cells, cursor and pen up to date
 * through the callbacks it makes. write() and resize() go into the emulator, which calls back
 * before they return; the callbacks change the cells and set a damage flag that takeDamage() hands
 * out once. A primary and an alternate buffer each store their rows as a ring with a movable
 * origin, so a full-screen scroll copies no cells. Lines leaving the top of the primary buffer go
 * to a bounded scroll-back, and growing the terminal takes them back from it.
 */
#include <Orvane/Views/workspace/TerminalScreen.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <vterm.h>

namespace OrvaneViews {

namespace {

// A default colour is stored as a marker instead of its present RGB value, so the cell does not
// hold on to a default that may change later. Other colours, palette entries included, are fixed
// to RGB here: red 0x12, green 0x34, blue 0x56 become 0x123456.
std::uint32_t colourValue(VTermState* state, VTermColor colour, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
    return TerminalCell::defaultColour;
  vterm_state_convert_color_to_rgb(state, &colour);
  return (std::uint32_t{colour.rgb.red} << 16) | (std::uint32_t{colour.rgb.green} << 8) | colour.rgb.blue;
}

VTermColor vtermColour(std::uint32_t rgb) {
  VTermColor c;
  vterm_color_rgb(&c, (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  return c;
}

void setAttribute(TerminalCell& pen, TerminalCell::Attribute attribute, bool on) {
  pen.attributes = on ? (pen.attributes | attribute) : (pen.attributes & ~attribute);
}

// Looks at characters alone: a row with nothing but a coloured background counts as blank here,
// while showsNothing would keep its cells.
bool isBlank(const TerminalCell* row, int cells) {
  return std::all_of(row, row + cells, [](const TerminalCell& c) { return c.chars[0] == 0; });
}

// A cell that shows nothing: no character, no background, no underline or
// reverse video.
bool showsNothing(const TerminalCell& c) {
  return c.chars[0] == 0 && c.width == 1 && c.background == TerminalCell::defaultColour &&
         (c.attributes & (TerminalCell::underline | TerminalCell::reverse | TerminalCell::strike)) == 0;
}

}  // namespace

// Bridges libvterm's C callbacks to the screen, which arrives as the user pointer the constructor
// registered. Returning 1 tells the emulator the event was dealt with; 0 from scrollRect asks it
// to fall back on moveRect and erase.
struct TerminalScreenCallbacks {
  static TerminalScreen& of(void* user) { return *static_cast<TerminalScreen*>(user); }

  static int putGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto& s = of(user);
    if (pos.row < 0 || pos.row >= s.rows_ || pos.col < 0 || pos.col >= s.columns_) return 1;
    TerminalCell* row = s.rowCells(pos.row);
    TerminalCell& cell = row[pos.col];
    cell = s.pen_;
    // The pen carries no characters, so copying it above has cleared the cell, and a glyph shorter
    // than the array stays zero-terminated.
    for (std::size_t i = 0; i < cell.chars.size() && info->chars[i]; ++i) cell.chars[i] = info->chars[i];
    cell.width = static_cast<std::uint8_t>(std::max(1, info->width));
    // From the pen, not read back from the cell just stored (that load
    // waits on the store, once per printed character).
    cell.attributes = info->protected_cell ? (s.pen_.attributes | TerminalCell::protectedCell)
                                           : (s.pen_.attributes & ~TerminalCell::protectedCell);
    // The further columns of a wide glyph get width 0 and the pen's colours. A glyph of width 2 in
    // column 10 marks column 11; in the last column the bound leaves nothing to mark.
    for (int c = pos.col + 1; c < std::min(pos.col + info->width, s.columns_); ++c) {
      row[c] = s.pen_;
      row[c].width = 0;
    }
    s.damaged_ = true;
    return 1;
  }

  static int moveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    auto& s = of(user);
    s.cursorRow_ = pos.row;
    s.cursorColumn_ = pos.col;
    s.cursorVisible_ = visible != 0;
    s.damaged_ = true;
    return 1;
  }

  // Whole-screen vertical scrolls move the ring's origin; anything else
  // (scroll regions, margins, sideways) is left to the emulator, which then
  // moves and erases rectangles through the two callbacks below.
  static int scrollRect(VTermRect rect, int downward, int rightward, void* user) {
    auto& s = of(user);
    if (rightward != 0 || downward == 0 || rect.start_row != 0 || rect.end_row != s.rows_ || rect.start_col != 0 ||
        rect.end_col != s.columns_)
      return 0;
    auto& buffer = s.current();
    const int lines = std::min(std::abs(downward), s.rows_);
    // Rows are saved before the origin moves, while they still have their old numbers. With 24
    // rows, top 0 and a scroll of 3, rows 0 to 2 are saved, top becomes 3, and the storage of
    // those rows, now rows 21 to 23, is cleared.
    if (downward > 0) {
      if (!s.alternate_)
        for (int r = 0; r < lines; ++r) s.pushToScrollback(s.rowCells(r), s.stride());
      buffer.top = (buffer.top + lines) % s.rows_;
      for (int r = s.rows_ - lines; r < s.rows_; ++r) s.clearRow(r);
    } else {
      // Adding the row count keeps the remainder from going negative: 0 - 2 + 24 gives 22. Lines
      // pushed off the bottom are not saved.
      buffer.top = (buffer.top - lines + s.rows_) % s.rows_;
      for (int r = 0; r < lines; ++r) s.clearRow(r);
    }
    s.damaged_ = true;
    return 1;
  }

  static int moveRect(VTermRect dest, VTermRect src, void* user) {
    auto& s = of(user);
    // A region at the top scrolling up: what leaves it goes to the scroll-back.
    const bool wholeRows = dest.start_col == 0 && src.start_col == 0 && src.end_col == s.columns_;
    if (!s.alternate_ && dest.start_row == 0 && wholeRows)
      for (int r = 0; r < src.start_row; ++r) s.pushToScrollback(s.rowCells(r), s.stride());
    // Whole rows move with the cells kept beyond the visible width.
    const int columns = wholeRows ? s.stride() : src.end_col - src.start_col;
    const int downward = src.start_row - dest.start_row;
    auto copyRow = [&](int row) {
      std::memmove(s.rowCells(row) + dest.start_col, s.rowCells(row + downward) + src.start_col,
                   static_cast<std::size_t>(columns) * sizeof(TerminalCell));
    };
    // Source and destination may overlap, so the copy starts at the end that would be overwritten
    // first. Moving rows 2 to 4 down by one copies 4 to 5, then 3 to 4, then 2 to 3; the other
    // order would repeat row 2. Overlap within one row is left to memmove.
    if (downward < 0)
      for (int row = dest.end_row - 1; row >= dest.start_row; --row) copyRow(row);
    else
      for (int row = dest.start_row; row < dest.end_row; ++row) copyRow(row);
    s.damaged_ = true;
    return 1;
  }

  static int erase(VTermRect rect, int selective, void* user) {
    auto& s = of(user);
    const TerminalCell blank = s.blank();
    // Erasing to the end of the line takes the cells beyond the visible
    // width too: the program meant the rest of the line.
    const int end = rect.end_col >= s.columns_ ? s.stride() : rect.end_col;
    for (int row = std::max(0, rect.start_row); row < std::min(rect.end_row, s.rows_); ++row) {
      TerminalCell* cells = s.rowCells(row);
      // A selective erase passes over cells that putGlyph marked as protected.
      for (int col = std::max(0, rect.start_col); col < end; ++col)
        if (!selective || !cells[col].has(TerminalCell::protectedCell)) cells[col] = blank;
    }
    s.damaged_ = true;
    return 1;
  }

  static int initPen(void* user) {
    of(user).pen_ = TerminalCell{};
    return 1;
  }

  static int setPenAttribute(VTermAttr attribute, VTermValue* value, void* user) {
    auto& s = of(user);
    switch (attribute) {
      case VTERM_ATTR_BOLD: setAttribute(s.pen_, TerminalCell::bold, value->boolean); break;
      // Underline comes as a number for its style; every style other than 0 sets the same flag.
      case VTERM_ATTR_UNDERLINE: setAttribute(s.pen_, TerminalCell::underline, value->number != 0); break;
      case VTERM_ATTR_ITALIC: setAttribute(s.pen_, TerminalCell::italic, value->boolean); break;
      case VTERM_ATTR_REVERSE: setAttribute(s.pen_, TerminalCell::reverse, value->boolean); break;
      case VTERM_ATTR_STRIKE: setAttribute(s.pen_, TerminalCell::strike, value->boolean); break;
      case VTERM_ATTR_FOREGROUND: s.pen_.foreground = colourValue(s.state_, value->color, true); break;
      case VTERM_ATTR_BACKGROUND: s.pen_.background = colourValue(s.state_, value->color, false); break;
      default: break;
    }
    return 1;
  }

  // libvterm keeps a property's new value only if this returns nonzero, so properties not used
  // here are accepted too, without causing damage.
  static int setTermProperty(VTermProp property, VTermValue* value, void* user) {
    auto& s = of(user);
    switch (property) {
      case VTERM_PROP_ALTSCREEN: s.alternate_ = value->boolean; break;
      case VTERM_PROP_CURSORVISIBLE: s.cursorVisible_ = value->boolean; break;
      case VTERM_PROP_REVERSE: s.reverseVideo_ = value->boolean; break;
      default: return 1;
    }
    s.damaged_ = true;
    return 1;
  }

  // Both buffers are resized, whichever is shown, and rows_ must keep the old height until then
  // because resizeBuffer reads it. The shift of the shown buffer goes back through delta so that
  // the emulator's cursor follows its text.
  static int resize(int rows, int columns, VTermPos* delta, void* user) {
    auto& s = of(user);
    const int primary = s.resizeBuffer(s.buffers_[0], rows, columns, !s.alternate_);
    const int alternate = s.resizeBuffer(s.buffers_[1], rows, columns, s.alternate_);
    delta->row = s.alternate_ ? alternate : primary;
    s.rows_ = rows;
    s.columns_ = columns;
    s.damaged_ = true;
    return 1;
  }

  // Static because libvterm keeps the pointer to the table, not a copy.
  static constexpr VTermStateCallbacks table = {
      .putglyph = putGlyph,
      .movecursor = moveCursor,
      .scrollrect = scrollRect,
      .moverect = moveRect,
      .erase = erase,
      .initpen = initPen,
      .setpenattr = setPenAttribute,
      .settermprop = setTermProperty,
      .bell = nullptr,
      .resize = resize,
      .setlineinfo = nullptr,
  };
};

// The buffers come first and the callbacks are registered before the reset, since the reset
// already erases and sets the pen through them. libvterm holds on to this object's address, so the
// object must stay where it is.
TerminalScreen::TerminalScreen(int rows, int columns, std::size_t scrollbackLimit)
    : rows_(std::max(1, rows)), columns_(std::max(1, columns)), scrollbackLimit_(scrollbackLimit) {
  for (auto& buffer : buffers_) {
    buffer.cells.assign(static_cast<std::size_t>(rows_) * columns_, TerminalCell{});
    buffer.stride = columns_;
  }
  vterm_ = vterm_new(rows_, columns_);
  vterm_set_utf8(vterm_, 1);
  state_ = vterm_obtain_state(vterm_);
  vterm_state_set_callbacks(state_, &TerminalScreenCallbacks::table, this);
  vterm_state_reset(state_, 1);
}

// Frees the state as well, which belongs to the vterm.
TerminalScreen::~TerminalScreen() { vterm_free(vterm_); }

// An escape sequence or UTF-8 character cut off at the end of one call is continued by the next,
// so output may be split anywhere.
void TerminalScreen::write(std::string_view bytes) { vterm_input_write(vterm_, bytes.data(), bytes.size()); }

bool TerminalScreen::takeDamage() { return std::exchange(damaged_, false); }

// The size fields are not set here: vterm_set_size calls the resize callback, which does it. The
// cursor is read back afterwards because the emulator may have moved it with the text.
void TerminalScreen::resize(int rows, int columns) {
  rows = std::max(1, rows);
  columns = std::max(1, columns);
  if (rows == rows_ && columns == columns_) return;
  vterm_set_size(vterm_, rows, columns);
  VTermPos cursor{};
  vterm_state_get_cursorpos(state_, &cursor);
  cursorRow_ = cursor.row;
  cursorColumn_ = cursor.col;
}

void TerminalScreen::setDefaultColours(std::uint32_t foreground, std::uint32_t background) {
  const VTermColor fg = vtermColour(foreground), bg = vtermColour(background);
  vterm_state_set_default_colors(state_, &fg, &bg);
  damaged_ = true;
}

// Takes the pen's colours but not its attributes, so erased space shows the current background
// without underline or strike.
TerminalCell TerminalScreen::blank() const {
  TerminalCell cell;
  cell.foreground = pen_.foreground;
  cell.background = pen_.background;
  return cell;
}

void TerminalScreen::clearRow(int row) { std::fill_n(rowCells(row), stride(), blank()); }

void TerminalScreen::pushToScrollback(const TerminalCell* row, int cells) {
  if (scrollbackLimit_ == 0) return;
  std::vector<TerminalLineCell> line;  // the oldest line's storage, reused once the scroll-back is full
  if (scrollback_.size() >= scrollbackLimit_) {
    line = std::move(scrollback_.front());
    scrollback_.pop_front();
  }
  // Trailing cells that show nothing are dropped: a row of 80 holding just "ls" is stored as 2
  // cells. A trailing cell with its own background is kept.
  int used = cells;
  while (used > 0 && showsNothing(row[used - 1])) --used;
  line.resize(static_cast<std::size_t>(used));
  for (int c = 0; c < used; ++c) {
    const TerminalCell& cell = row[c];
    line[static_cast<std::size_t>(c)] = {cell.chars[0], cell.foreground, cell.background, cell.width, cell.attributes};
  }
  scrollback_.push_back(std::move(line));
}

// The scroll-back must not be empty. Cells past the end of the stored line are left untouched, so
// the caller passes a row of default cells.
void TerminalScreen::popFromScrollback(TerminalCell* row, int cells) {
  const auto line = std::move(scrollback_.back());
  scrollback_.pop_back();
  const int kept = std::min(cells, static_cast<int>(line.size()));
  for (int c = 0; c < kept; ++c) {
    const TerminalLineCell& from = line[static_cast<std::size_t>(c)];
    TerminalCell& to = row[c];
    to = TerminalCell{};
    to.chars[0] = from.character;
    to.foreground = from.foreground;
    to.background = from.background;
    to.width = from.width;
    to.attributes = from.attributes;
  }
}

// Lays the rows out again in a new block with the origin back at 0, and returns how far the text
// moved down (negative for up). Must run before rows_ and the cursor take their new values.
int TerminalScreen::resizeBuffer(Buffer& buffer, int rows, int columns, bool isCurrent) {
  const int oldRows = rows_, oldStride = buffer.stride;
  // Rows keep what lies beyond a narrower width, for when it grows again.
  const int stride = std::max(oldStride, columns);
  const bool primary = &buffer == &buffers_[0];
  auto oldRow = [&](int r) {
    return buffer.cells.data() + static_cast<std::size_t>((buffer.top + r) % oldRows) * oldStride;
  };
  int first = 0, last = oldRows, popped = 0;
  if (rows < oldRows) {
    // Blank rows below the cursor go first, then rows off the top (into the
    // scroll-back), so that the cursor's line stays in view.
    int excess = oldRows - rows;
    // Going from 24 to 20 rows with the cursor in row 10 and nothing below it, this drops rows 20
    // to 23 and the text does not move.
    while (isCurrent && excess > 0 && last - 1 > cursorRow_ && isBlank(oldRow(last - 1), oldStride)) {
      --last;
      --excess;
    }
    if (isCurrent) {
      // What is still in excess leaves at the top. From 24 to 20 rows with the cursor in row 23,
      // first is 4, rows 0 to 3 go to the scroll-back and the result is -4, which puts the cursor
      // in row 19.
      first = excess;
    } else {
      // The cursor belongs to the other buffer, so this one is simply cut at the bottom.
      last -= excess;
    }
    if (primary)
      for (int r = 0; r < first; ++r) pushToScrollback(oldRow(r), oldStride);
  } else if (rows > oldRows && primary && isCurrent) {
    // Growing from 20 to 24 rows brings back up to 4 lines; with 2 stored, the text moves down by
    // 2 and two empty rows remain at the bottom.
    popped = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(rows - oldRows), scrollback_.size()));
  }
  std::vector<TerminalCell> cells(static_cast<std::size_t>(rows) * stride);
  // Filled from the lowest row up, as the newest line comes off first and belongs right above the
  // old first row.
  for (int r = popped - 1; r >= 0; --r) popFromScrollback(cells.data() + static_cast<std::size_t>(r) * stride, stride);
  for (int r = first; r < last && popped + r - first < rows; ++r)
    std::copy_n(oldRow(r), oldStride, cells.data() + static_cast<std::size_t>(popped + r - first) * stride);
  buffer.cells = std::move(cells);
  buffer.top = 0;
  buffer.stride = stride;
  return popped - first;
}

}  // namespace OrvaneViews
