/*
 * Reads workbooks and presentations straight from the numbered parts of their archives. Both find
 * parts by file name through numberedEntries, read them against one byte budget and one element
 * count, and join a titled section per sheet or slide. TextRuns collects the text of a container
 * element and serves shared strings, slides and notes. SheetWalk builds a sheet's table, looking
 * cells up in the shared strings, which must therefore be read before the first sheet. Characters
 * and table cells have budgets of their own, carried from sheet to sheet.
 */
#include <ChatKit/documents/OfficeTextExtractor.hpp>

#include <algorithm>
#include <charconv>

#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/TableText.hpp>
#include <ChatKit/documents/XmlEvents.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace {

// An optional sign then digits, fitting in 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed here; a second is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12a" parses as 12 but stops early and is refused, as
  // is a value too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return value;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gathers the text of each container element as one item, joining all its text elements, because
// formatting splits a sentence into several runs. Names are compared without their prefix.
class TextRuns : public XmlEvents {
 public:
  TextRuns(std::string_view container, std::string_view text, bool keepEmpty)
      : container_(container), text_(text), keepEmpty_(keepEmpty) {}
  std::vector<std::string> items;

  void startElement(std::string_view, std::string_view name, const Attributes&) override {
    std::string_view local = localName(name);
    if (local == container_)
      current_.clear();
    else if (local == text_)
      inText_ = true;
  }
  void endElement(std::string_view, std::string_view name) override {
    std::string_view local = localName(name);
    if (local == text_) {
      inText_ = false;
    } else if (local == container_) {
      std::string_view trimmed = OrvaneCore::TextUnits::trimmed(current_);
      // Shared strings are addressed by position, so for them an empty item has to keep its place;
      // dropping it would shift all later indexes.
      if (!trimmed.empty() || keepEmpty_) items.emplace_back(trimmed);
    }
  }
  void characters(std::string_view text) override {
    if (inText_) current_.append(text);
  }

 private:
  // Views, not copies: the names passed to the constructor must outlive the walk.
  std::string_view container_, text_;
  bool keepEmpty_;
  std::string current_;
  bool inText_ = false;
};

// The element names the walk acts on, told apart by length and letters
// rather than by string comparison: the walk sees millions of them.
enum class SheetTag { other, row, cell, value };

SheetTag sheetTag(std::string_view qualified) {
  const std::string_view name = localName(qualified);
  if (name.size() == 1) {
    if (name[0] == 'c') return SheetTag::cell;
    // Both count as values: "v" holds a number or an index, and "t" holds the text of an inline
    // string.
    if (name[0] == 'v' || name[0] == 't') return SheetTag::value;
  } else if (name.size() == 3 && name[0] == 'r' && name[1] == 'o' && name[2] == 'w') {
    return SheetTag::row;
  }
  return SheetTag::other;
}

// Builds the rows of one sheet while keeping within its two budgets. A cell's attributes are noted
// when it opens, its characters are collected while a value is open, and the cell is placed when
// it closes.
class SheetWalk : public XmlEvents {
 public:
  SheetWalk(const std::vector<std::string>& sharedStrings, std::int64_t budget, std::int64_t cells)
      : remaining(budget), sharedStrings_(sharedStrings), cells_(cells) {}
  std::int64_t remaining;  // characters left
  std::vector<std::vector<std::string>> rows;

  // Cells of the table as it will be laid out: every row as wide as the widest.
  std::int64_t laidOutCells() const { return static_cast<std::int64_t>(rows.size() * widest_); }
  // Tells the caller that the walk ended on the cell budget, which laidOutCells() alone would not
  // show, since the offending row is left out.
  bool outOfCells = false;

  void startElement(std::string_view, std::string_view qualified, const Attributes& attributes) override {
    switch (sheetTag(qualified)) {
      case SheetTag::row: currentRow_.clear(); break;
      case SheetTag::cell: {
        // Reset for each cell, as a cell without a type attribute must not inherit the type of the
        // one before.
        cellShared_ = false;
        std::optional<std::string_view> reference;
        for (auto& [key, value] : attributes) {
          if (key.size() != 1) continue;
          if (key[0] == 't')
            cellShared_ = value.size() == 1 && value[0] == 's';
          else if (key[0] == 'r')
            reference = value;
        }
        cellBuf_.clear();
        cellColumn_ = OfficeTextExtractor::columnIndex(reference);
        // Separates a cell with no reference, which goes after the previous one, from a cell whose
        // reference can't be read, which is dropped.
        cellInvalid_ = reference.has_value() && !cellColumn_;
        break;
      }
      case SheetTag::value: inValue_ = true; break;
      case SheetTag::other: break;
    }
  }

  void endElement(std::string_view, std::string_view qualified) override {
    switch (sheetTag(qualified)) {
      case SheetTag::value: inValue_ = false; break;
      case SheetTag::cell:
        if (!cellInvalid_) endCell();
        break;
      case SheetTag::row: finishRow(); break;
      case SheetTag::other: break;
    }
  }

  void characters(std::string_view text) override {
    if (inValue_) cellBuf_.append(text);
  }

 private:
  // Places the finished cell in the current row. Both budgets are checked before the row grows, so
  // a far-off column can't cause a large allocation first.
  void endCell() {
    const std::size_t column = cellColumn_ ? static_cast<std::size_t>(*cellColumn_) : currentRow_.size();
    // A column beyond the last permitted one is ignored without ending the walk.
    if (column > static_cast<std::size_t>(OfficeTextExtractor::lastColumn)) return;
    std::string_view text;
    std::optional<std::int64_t> index;
    if (cellShared_) index = decimalInteger(trimSpacesAndTabs(cellBuf_));
    // An index outside the shared strings, or one that is no number, falls back to the cell's own
    // characters.
    if (index && *index >= 0 && *index < static_cast<std::int64_t>(sharedStrings_.size())) {
      text = sharedStrings_[static_cast<std::size_t>(*index)];
    } else {
      text = OrvaneCore::TextUnits::trimmed(cellBuf_);
    }
    // A cell far to the right pads its row, and a wide row pads every other
    // one: the table as laid out must stay within the cell budget, which
    // ends the walk like the character budget does, keeping the rows
    // finished before this one.
    const std::size_t width = std::max({widest_, currentRow_.size(), column + 1});
    // The row being built counts as one more row. With two rows finished, the widest of 3 cells,
    // and a cell at column 5, the width is 6 and the table would take (2 + 1) * 6 = 18 cells.
    if (static_cast<std::int64_t>((rows.size() + 1) * width) > cells_) {
      currentRow_.clear();
      outOfCells = true;
      stop();
      return;
    }
    remaining -= static_cast<std::int64_t>(text.size());
    // The cell that overdraws the character budget is left out, but the cells before it in the row
    // are kept. The negative remainder goes back to the caller and ends the workbook.
    if (remaining < 0) {
      finishRow();
      stop();
      return;
    }
    // Cells the sheet leaves out are filled with empty ones, so that the new cell lands in its own
    // column. If a column is named twice, the later cell replaces the earlier.
    if (currentRow_.size() < column) currentRow_.resize(column);
    if (column >= currentRow_.size())
      currentRow_.emplace_back(text);
    else
      currentRow_[column] = text;
  }

  void finishRow() {
    // Rows without any text are dropped, so positions in the result need not match the row numbers
    // of the sheet.
    if (std::any_of(currentRow_.begin(), currentRow_.end(), [](const std::string& c) { return !c.empty(); })) {
      // Rows of a sheet tend to be alike: the next one starts with room for
      // as many cells as this one, so it is allocated once.
      const std::size_t width = currentRow_.size();
      widest_ = std::max(widest_, width);
      rows.push_back(std::move(currentRow_));
      // A moved-from vector has no specified content, so it is replaced before room is reserved.
      currentRow_ = {};
      currentRow_.reserve(width);
    }
    currentRow_.clear();
  }

  // Held by reference: the caller's strings must live as long as the walk.
  const std::vector<std::string>& sharedStrings_;
  const std::int64_t cells_;
  // The widest finished row; the current one is added when it is finished.
  std::size_t widest_ = 0;
  std::vector<std::string> currentRow_;
  std::optional<int> cellColumn_;
  bool cellInvalid_ = false;
  bool cellShared_ = false;  // t="s": the value is an index into the shared strings
  std::string cellBuf_;
  bool inValue_ = false;
};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> entryPaths(const ZipArchive& archive) {
  std::vector<std::string> paths;
  for (const auto& e : archive.entries()) paths.push_back(e.path);
  return paths;
}

// A numbered part, read against the document's byte budget.
std::string readPart(const ZipArchive& archive, const std::string& path, std::int64_t& budget) {
  const ZipArchive::Entry* entry = archive.entry(path);
  if (!entry) throw ZipArchive::ZipError::missingEntry(path);
  // The declared size is checked first, so that a part too large for the rest of the budget is
  // refused before it is inflated.
  if (budget < entry->uncompressedSize) throw ZipArchive::ZipError::entryTooLarge();
  std::string bytes = archive.data(*entry);
  budget -= static_cast<std::int64_t>(bytes.size());
  return bytes;
}

}  // namespace

std::vector<std::string> parseXMLTextRuns(std::string_view xml, std::string_view containerTag, std::string_view textTag,
                                          bool keepEmpty, std::int64_t* elements) {
  TextRuns walk(containerTag, textTag, keepEmpty);
  // A null pointer means that the caller shares no element count with this walk.
  if (elements) walk.spendElementsFrom(*elements);
  // The result is not checked, so a part with broken XML gives the items completed before the
  // fault.
  walk.parse(xml, false);
  return std::move(walk.items);
}

std::vector<std::vector<std::string>> parseXlsxSheet(std::string_view xml,
                                                     const std::vector<std::string>& sharedStrings,
                                                     std::int64_t& characters) {
  // Callers of this form get full cell and element limits for each sheet, whereas the longer form
  // carries them on between sheets.
  std::int64_t cells = DocumentLimits::maxTableCells;
  std::int64_t elements = DocumentLimits::maxElements;
  return parseXlsxSheet(xml, sharedStrings, characters, cells, elements);
}

std::vector<std::vector<std::string>> parseXlsxSheet(std::string_view xml,
                                                     const std::vector<std::string>& sharedStrings,
                                                     std::int64_t& characters, std::int64_t& cells,
                                                     std::int64_t& elements) {
  SheetWalk walk(sharedStrings, characters, cells);
  walk.spendElementsFrom(elements);
  walk.parse(xml, false);
  characters = walk.remaining;
  // Zero tells the caller to stop, even if the finished rows left some cells unused. Otherwise the
  // sheet is charged as a full rectangle: 10 rows with the widest of 4 cost 40.
  cells = walk.outOfCells ? 0 : cells - walk.laidOutCells();
  return std::move(walk.rows);
}

std::vector<std::pair<std::string, std::int64_t>> OfficeTextExtractor::numberedEntries(
    const std::vector<std::string>& paths, std::string_view prefix) {
  std::vector<std::pair<std::string, std::int64_t>> found;
  for (const auto& path : paths) {
    if (!path.starts_with(prefix) || !path.ends_with(".xml")) continue;
    // With a prefix whose end overlaps ".xml", a path could pass both tests above and still be too
    // short; the subtraction below would then wrap around.
    if (path.size() < prefix.size() + 4) continue;
    std::string_view middle = std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - 4);
    // Names with anything but a number between prefix and ending are left out, "sheet.xml" among
    // them.
    if (auto number = decimalInteger(middle)) found.emplace_back(path, *number);
  }
  // Sorts by value, because by name "sheet10" would come before "sheet2". Equal numbers, as in
  // "sheet1" and "sheet01", keep their archive order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return found;
}

// Reads the letters of a reference as a number in base 26 with digits from 1 to 26, then counts
// from zero. "A1" gives 0, and "AB12" gives 1 * 26 + 2 - 1 = 27. Lower-case letters are not
// accepted.
std::optional<int> OfficeTextExtractor::columnIndex(std::optional<std::string_view> reference) {
  if (!reference || reference->empty()) return std::nullopt;
  int value = 0;
  int letters = 0;
  for (char c : *reference) {
    if (c < 'A' || c > 'Z') break;
    // A fourth letter is refused, which also keeps the value small: the largest, "ZZZ", is 18277.
    // The caller still has to compare it with the last column.
    if (letters == 3) return std::nullopt;
    value = value * 26 + (c - 64);
    ++letters;
  }
  if (letters == 0) return std::nullopt;
  return value - 1;
}

std::string OfficeTextExtractor::xlsxText(std::string_view bytes) {
  ZipArchive archive(bytes);
  std::int64_t budget = byteBudget;
  std::int64_t elements = DocumentLimits::maxElements;
  std::vector<std::string> sharedStrings;
  try {
    // Empty strings are kept here, as cells refer to them by position.
    sharedStrings = parseXMLTextRuns(archive.data("xl/sharedStrings.xml", budget), "si", "t", true, &elements);
  } catch (const ZipArchive::ZipError&) {
    // A workbook may do without shared strings, so a missing or damaged part is no error. A
    // DocumentLimitError is not caught and ends the reading.
    sharedStrings.clear();
  }
  const auto sheets = numberedEntries(entryPaths(archive), "xl/worksheets/sheet");
  if (sheets.empty()) throw ZipArchive::ZipError::missingEntry("xl/worksheets/sheet1.xml");

  std::int64_t characters = characterBudget;
  std::int64_t cells = DocumentLimits::maxTableCells;
  std::vector<std::string> sections;
  // Used-up characters or cells end the loop quietly, and the sheets read so far are returned.
  // Running out of bytes in readPart throws instead.
  for (std::size_t i = 0; i < sheets.size() && characters > 0 && cells > 0; ++i) {
    const std::string xml = readPart(archive, sheets[i].first, budget);
    const auto rows = parseXlsxSheet(xml, sharedStrings, characters, cells, elements);
    // The heading counts positions in the sorted list, not the number in the file name. A sheet
    // without rows gets no section but still takes its number.
    if (!rows.empty()) sections.push_back("## Sheet " + std::to_string(i + 1) + "\n" + TableText::markdown(rows));
  }
  return joined(sections, "\n\n");
}

std::string OfficeTextExtractor::pptxText(std::string_view bytes) {
  ZipArchive archive(bytes);
  const auto slides = numberedEntries(entryPaths(archive), "ppt/slides/slide");
  if (slides.empty()) throw ZipArchive::ZipError::missingEntry("ppt/slides/slide1.xml");

  std::int64_t budget = byteBudget;
  std::int64_t elements = DocumentLimits::maxElements;
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const auto& [path, number] = slides[i];
    const auto paragraphs = parseXMLTextRuns(readPart(archive, path, budget), "p", "t", false, &elements);
    // A slide without text still gets its heading, unlike an empty sheet.
    std::string section = "## Slide " + std::to_string(i + 1) + "\n" + joined(paragraphs, "\n");

    // Uses the number from the slide's file name, not its position: if "slide3.xml" is second in
    // the list, its heading says 2 but its notes are sought under 3.
    const std::string notesPath = "ppt/notesSlides/notesSlide" + std::to_string(number) + ".xml";
    const ZipArchive::Entry* notes = archive.entry(notesPath);
    // Notes that don't fit the remaining budget are skipped, whereas a slide that doesn't fit ends
    // the reading with an error.
    if (notes && notes->uncompressedSize <= budget) {
      try {
        std::string xml = archive.data(*notes);
        budget -= static_cast<std::int64_t>(xml.size());
        // The lines of the notes count against the same elements as the slides, and exceeding that
        // limit is not caught below.
        const auto lines = parseXMLTextRuns(xml, "p", "t", false, &elements);
        if (!lines.empty()) section += "\nNotes: " + joined(lines, " ");
      } catch (const ZipArchive::ZipError&) {
        // Notes are optional: a damaged part leaves the slide without them.
      }
    }
    sections.push_back(std::move(section));
  }
  return joined(sections, "\n\n");
}

}  // namespace ChatKit
