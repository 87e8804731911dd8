// The terminal's cell grid fed with what programs print: scrolling through
// the ring of rows, scroll regions, the alternate screen, resizing with the
// scroll-back, wide characters and colours.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <Orvane/Views/workspace/TerminalScreen.hpp>

namespace {

using OrvaneViews::TerminalCell;
using OrvaneViews::TerminalScreen;

std::string trimmed(std::u32string text) {
  while (!text.empty() && text.back() == U' ') text.pop_back();
  std::string out;
  for (char32_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::vector<std::string> visible(const TerminalScreen& screen) {
  std::vector<std::string> rows;
  for (int r = 0; r < screen.rows(); ++r) {
    std::u32string text;
    for (int c = 0; c < screen.columns(); ++c) {
      const TerminalCell& cell = screen.cell(r, c);
      if (cell.width == 0) continue;
      text += cell.chars[0] ? cell.chars[0] : U' ';
    }
    rows.push_back(trimmed(text));
  }
  return rows;
}

std::vector<std::string> scrollback(const TerminalScreen& screen) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < screen.scrollbackSize(); ++i) {
    std::u32string text;
    for (const auto& cell : screen.scrollbackLine(i))
      if (cell.width != 0) text += cell.character ? cell.character : U' ';
    lines.push_back(trimmed(text));
  }
  return lines;
}

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

using Rows = std::vector<std::string>;

// What the visible rows show, cell by cell: character, colours, attributes.
std::vector<std::tuple<char32_t, std::uint32_t, std::uint32_t, int>> looks(const TerminalScreen& screen) {
  std::vector<std::tuple<char32_t, std::uint32_t, std::uint32_t, int>> out;
  for (int r = 0; r < screen.rows(); ++r)
    for (int c = 0; c < screen.columns(); ++c) {
      const TerminalCell& cell = screen.cell(r, c);
      out.emplace_back(cell.chars[0], cell.foreground, cell.background, cell.attributes);
    }
  return out;
}

TEST(TerminalScreen, ScrollingKeepsLinesInOrderAndTheScrollbackBounded) {
  TerminalScreen screen(5, 20, 10);
  screen.write(numbered(0, 29));
  EXPECT_EQ(visible(screen), (Rows{"line 26", "line 27", "line 28", "line 29", ""}));
  EXPECT_EQ(scrollback(screen), (Rows{"line 16", "line 17", "line 18", "line 19", "line 20", "line 21", "line 22",
                                      "line 23", "line 24", "line 25"}));
  EXPECT_EQ(screen.cursorRow(), 4);
  EXPECT_TRUE(screen.takeDamage());
  EXPECT_FALSE(screen.takeDamage());

  // Reverse index on the top row scrolls the screen down.
  screen.write("\x1b[H\x1bMtop");
  EXPECT_EQ(visible(screen), (Rows{"top", "line 26", "line 27", "line 28", "line 29"}));
  // Scroll up by two (SU), then erase the whole screen.
  screen.write("\x1b[2S");
  EXPECT_EQ(visible(screen), (Rows{"line 27", "line 28", "line 29", "", ""}));
  EXPECT_EQ(scrollback(screen).back(), "line 26");
  screen.write("\x1b[2J");
  EXPECT_EQ(visible(screen), (Rows{"", "", "", "", ""}));
}

TEST(TerminalScreen, RegionsMarginsAndTheAlternateScreen) {
  TerminalScreen screen(5, 20, 100);
  // A scroll region over the first four rows under a status line.
  screen.write("\x1b[5;1Hstatus\x1b[1;4r\x1b[1;1H");
  screen.write(numbered(0, 6));
  EXPECT_EQ(visible(screen), (Rows{"line 4", "line 5", "line 6", "", "status"}));
  EXPECT_EQ(scrollback(screen), (Rows{"line 0", "line 1", "line 2", "line 3"}));
  // A region lower down loses what scrolls off it.
  screen.write("\x1b[2;4r\x1b[4;1H\nX");
  EXPECT_EQ(visible(screen), (Rows{"line 4", "line 6", "", "X", "status"}));
  EXPECT_EQ(scrollback(screen).size(), 4u);
  screen.write("\x1b[r");

  // Characters inserted and deleted inside a row.
  screen.write("\x1b[3;1Habcdef\x1b[3;2H\x1b[2@");
  EXPECT_EQ(visible(screen)[2], "a  bcdef");
  screen.write("\x1b[3P");
  EXPECT_EQ(visible(screen)[2], "acdef");

  // The alternate screen scrolls without touching the scroll-back and gives
  // the normal screen back unchanged.
  const Rows before = visible(screen);
  screen.write("\x1b[?1049h");
  EXPECT_EQ(visible(screen), (Rows{"", "", "", "", ""}));
  screen.write(numbered(100, 120));
  EXPECT_EQ(visible(screen)[3], "line 120");
  EXPECT_EQ(scrollback(screen).size(), 4u);
  screen.write("\x1b[?1049l");
  EXPECT_EQ(visible(screen), before);
}

TEST(TerminalScreen, ResizingMovesLinesThroughTheScrollback) {
  TerminalScreen screen(5, 10, 100);
  screen.write("a\r\nb\r\nc\r\nd\r\ne");
  screen.resize(3, 10);
  EXPECT_EQ(visible(screen), (Rows{"c", "d", "e"}));
  EXPECT_EQ(scrollback(screen), (Rows{"a", "b"}));
  EXPECT_EQ(screen.cursorRow(), 2);
  screen.resize(5, 4);
  EXPECT_EQ(visible(screen), (Rows{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(scrollback(screen).empty());
  EXPECT_EQ(screen.cursorRow(), 4);

  // Blank rows below the cursor go before any line does.
  screen.write("\x1b[2J\x1b[Hone\r\ntwo");
  screen.resize(2, 4);
  EXPECT_EQ(visible(screen), (Rows{"one", "two"}));
  EXPECT_TRUE(scrollback(screen).empty());
}

TEST(TerminalScreen, ANarrowerOrShorterScreenGivesEveryCellBackWhenItGrowsAgain) {
  TerminalScreen screen(4, 24, 100);
  screen.write("\x1b[31mred\x1b[0m plain \x1b[1;44mbold on blue\r\n");
  screen.write("\x1b[32m\xe6\xbc\xa2 wide and green\x1b[0m\r\n$ ");
  const Rows text = visible(screen);
  const auto cells = looks(screen);
  ASSERT_EQ(text[0], "red plain bold on blue");

  // Through a width of one column (a pane being made), then back.
  for (const int columns : {1, 6, 24}) screen.resize(4, columns);
  EXPECT_EQ(visible(screen), text);
  EXPECT_EQ(looks(screen), cells);

  // Two rows fewer send the first lines through the scroll-back, colours and all.
  screen.resize(2, 10);
  ASSERT_EQ(scrollback(screen).size(), 1u);
  EXPECT_EQ(scrollback(screen)[0], "red plain bold on blue");
  EXPECT_NE(screen.scrollbackLine(0)[0].foreground, TerminalCell::defaultColour);
  EXPECT_TRUE(screen.scrollbackLine(0)[12].has(TerminalCell::bold));
  screen.resize(4, 24);
  EXPECT_EQ(visible(screen), text);
  EXPECT_EQ(looks(screen), cells);

  // Erasing to the end of a narrowed line erases what lay beyond it too.
  screen.resize(4, 8);
  screen.write("\x1b[1;4H\x1b[K");
  screen.resize(4, 24);
  EXPECT_EQ(visible(screen)[0], "red");
  EXPECT_EQ(visible(screen)[1], text[1]);
}

TEST(TerminalScreen, WideCharactersColoursAndErasing) {
  TerminalScreen screen(3, 10, 100);
  screen.write(
      "\xe6\xbc\xa2"
      "a\x1b[31mR\x1b[0m");
  EXPECT_EQ(screen.cell(0, 0).chars[0], U'\u6f22');
  EXPECT_EQ(screen.cell(0, 0).width, 2);
  EXPECT_EQ(screen.cell(0, 1).width, 0);
  EXPECT_EQ(screen.cell(0, 2).chars[0], U'a');
  EXPECT_EQ(screen.cell(0, 2).foreground, TerminalCell::defaultColour);
  EXPECT_NE(screen.cell(0, 3).foreground, TerminalCell::defaultColour);
  // A combining mark joins the character before it.
  screen.write("e\xcc\x81");
  EXPECT_EQ(screen.cell(0, 4).chars[0], U'e');
  EXPECT_EQ(screen.cell(0, 4).chars[1], U'\u0301');

  // Erasing takes the pen's background; bold and reverse are kept per cell.
  screen.write("\r\n\x1b[44m\x1b[2K\x1b[0m\x1b[1;7mB");
  EXPECT_NE(screen.cell(1, 5).background, TerminalCell::defaultColour);
  EXPECT_TRUE(screen.cell(1, 0).has(TerminalCell::bold));
  EXPECT_TRUE(screen.cell(1, 0).has(TerminalCell::reverse));
  EXPECT_EQ(screen.cell(1, 0).background, TerminalCell::defaultColour);
}

}  // namespace
