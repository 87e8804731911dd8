// The cell grid of a terminal: libvterm's state machine parses what the
// program prints and this screen keeps the result, a grid of cells for the
// normal and the alternate screen plus the lines scrolled off the top. The
// grid is a ring of rows, so scrolling the whole screen by a line moves its
// origin and clears one row instead of shifting every cell (a program
// printing a lot scrolls once per line). A row keeps the cells beyond the
// visible width after the terminal narrows (until the program erases them),
// and scrolled-off lines keep their colours, so that a narrower pane shown
// wider again, or lines moved through the scroll-back by a shorter pane,
// come back as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermState;

namespace OrvaneViews {

struct TerminalCell {
  // The colour that stands for the terminal's own foreground or background.
  static constexpr std::uint32_t defaultColour = 0xff000000u;
  enum Attribute : std::uint8_t {
    bold = 1,
    italic = 2,
    underline = 4,
    reverse = 8,
    strike = 16,
    protectedCell = 32,
  };

  std::array<char32_t, 6> chars{};           // the character and its combining marks, 0-ended; blank when chars[0] is 0
  std::uint32_t foreground = defaultColour;  // 0xRRGGBB or defaultColour
  std::uint32_t background = defaultColour;
  std::uint8_t width = 1;  // 0 for the right half of a wide character
  std::uint8_t attributes = 0;

  bool has(Attribute a) const { return (attributes & a) != 0; }
};

// A cell of a line in the scroll-back: the character without its combining
// marks, with its colours and attributes.
struct TerminalLineCell {
  char32_t character = 0;  // blank when 0
  std::uint32_t foreground = TerminalCell::defaultColour;
  std::uint32_t background = TerminalCell::defaultColour;
  std::uint8_t width = 1;  // 0 for the right half of a wide character
  std::uint8_t attributes = 0;

  bool has(TerminalCell::Attribute a) const { return (attributes & a) != 0; }
};

class TerminalScreen {
 public:
  TerminalScreen(int rows, int columns, std::size_t scrollbackLimit);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  // The emulator, for its keyboard functions and output callback.
  VTerm* terminal() const { return vterm_; }

  // Parses bytes the program printed.
  void write(std::string_view bytes);
  // True once after anything visible changed.
  bool takeDamage();
  void resize(int rows, int columns);
  void setDefaultColours(std::uint32_t foreground, std::uint32_t background);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  const TerminalCell& cell(int row, int column) const { return rowCells(row)[column]; }
  int cursorRow() const { return cursorRow_; }
  int cursorColumn() const { return cursorColumn_; }
  bool cursorVisible() const { return cursorVisible_; }
  bool reverseVideo() const { return reverseVideo_; }

  // Lines scrolled off the normal screen, oldest first, without their
  // trailing blank cells (a line may be wider than the screen).
  std::size_t scrollbackSize() const { return scrollback_.size(); }
  const std::vector<TerminalLineCell>& scrollbackLine(std::size_t index) const { return scrollback_[index]; }

 private:
  struct Buffer {
    std::vector<TerminalCell> cells;
    int top = 0;     // the ring index of the first visible row
    int stride = 0;  // cells kept per row: the widest the screen was since its rows were made
  };

  // The emulator's callbacks (they take its types, declared in the source).
  friend struct TerminalScreenCallbacks;

  Buffer& current() { return buffers_[alternate_ ? 1 : 0]; }
  const Buffer& current() const { return buffers_[alternate_ ? 1 : 0]; }
  // A visible row's cells (once per printed character: no division).
  TerminalCell* rowCells(int row) { return current().cells.data() + ringOffset(row); }
  const TerminalCell* rowCells(int row) const { return current().cells.data() + ringOffset(row); }
  std::size_t ringOffset(int row) const {
    int index = current().top + row;
    if (index >= rows_) index -= rows_;
    return static_cast<std::size_t>(index) * static_cast<std::size_t>(current().stride);
  }
  int stride() const { return current().stride; }
  TerminalCell blank() const;
  void clearRow(int row);
  void pushToScrollback(const TerminalCell* row, int cells);
  void popFromScrollback(TerminalCell* row, int cells);
  // Resizes one of the two screens; the rows the cursor moves by.
  int resizeBuffer(Buffer& buffer, int rows, int columns, bool isCurrent);

  VTerm* vterm_ = nullptr;
  VTermState* state_ = nullptr;
  int rows_;
  int columns_;
  std::size_t scrollbackLimit_;
  Buffer buffers_[2];
  bool alternate_ = false;
  TerminalCell pen_;  // colours and attributes of what is printed next
  int cursorRow_ = 0, cursorColumn_ = 0;
  bool cursorVisible_ = true;
  bool reverseVideo_ = false;
  bool damaged_ = false;
  std::deque<std::vector<TerminalLineCell>> scrollback_;
};

}  // namespace OrvaneViews
