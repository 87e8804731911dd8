/*
 * Builds an Excel workbook, a zip archive of XML parts, from sheets whose cells are all plain
 * text. workbook settles the sheet names, renders each sheet with worksheet, then adds the parts
 * that tie them together and passes everything to ZipWriter. The text of a cell alone decides its
 * kind: a formula, a finite number or a string. The sheet's position counted from 1 links the
 * parts, so file name, relationship id and sheet id must be built from the same number.
 */
#include <DocKit/XlsxWriter.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <set>

#include <locale.h>

#include <DocKit/OfficeXML.hpp>
#include <DocKit/ZipWriter.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace DocKit::XlsxWriter {

namespace {

namespace TextUnits = OrvaneCore::TextUnits;

// Excel accepts no sheet name longer than this.
constexpr std::size_t maxNameCharacters = 31;
const char* const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
const char* const spreadsheetNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const relationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* const officeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The value of a number cell's text, read like strtod in the C locale:
// nothing for a text that is empty, begins with white space or has anything
// after the number.
std::optional<double> numberValue(const std::string& text) {
  // strtod_l would skip leading white space by itself, so such a text has to be turned away first
  // to remain a string.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // Created once and kept for the life of the process. A fixed locale keeps "1.5" a number even
  // where the program's locale writes a decimal comma.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  // The number must reach the end of the text: "12 kg" stops after 12 and stays a string, while
  // "1e3" is read whole and becomes 1000.0.
  if (end == text.c_str() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The shortest text that reads back as the same double, with ".0" after an
// integral value: 42 "42.0", 1e20 "1e+20", 0.25 "0.25".
std::string numberText(double value) {
  char buffer[64];
  // The shortest form of a double fits easily in 64 characters.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Needs a finite value: "inf" has neither a point nor an "e" and would become "inf.0". cell
  // filters such values out beforehand.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The formula test comes first, and the "=" is dropped because the file format stores formulas
// without it. No computed value is written beside the formula.
std::string cell(const std::string& reference, const std::string& text) {
  if (text.starts_with('=')) return "<c r=\"" + reference + "\"><f>" + xmlText(text.substr(1)) + "</f></c>";
  // Spreadsheet programs refuse infinity and not-a-number as values; those
  // texts stay strings.
  if (const auto value = numberValue(text); value && std::isfinite(*value))
    return "<c r=\"" + reference + "\"><v>" + numberText(*value) + "</v></c>";
  // An inline string keeps the text within the worksheet, so the archive needs no shared strings
  // part.
  return "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>" + xmlText(text) + "</t></is></c>";
}

std::string cutTo(std::string_view text, std::size_t characters) {
  return std::string(TextUnits::leadingCharacters(text, characters));
}

// Characters that Excel forbids in sheet names become underscores one for one, so the name does
// not grow again after the cut. Apostrophes are removed only at the ends: "'Q1/Q2'" becomes
// "Q1_Q2". If nothing is left, the second sheet is called "Sheet2".
std::string validName(std::string_view given, std::size_t number) {
  std::string name = xmlCharacters(cutTo(given, maxNameCharacters));
  for (char& c : name)
    if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos) c = '_';
  while (name.starts_with('\'')) name.erase(0, 1);
  while (name.ends_with('\'')) name.pop_back();
  if (name.empty()) name = "Sheet" + std::to_string(number);
  return name;
}

}  // namespace

// Column letters have no zero digit, hence the minus one at each step: 25 is Z and 26 is AA. For
// 701 the remainder 25 gives Z, then 701 / 26 - 1 = 25 gives another Z, so ZZ; 702 gives AAA.
std::string columnName(std::size_t index) {
  std::string letters(1, static_cast<char>('A' + index % 26));
  while (index >= 26) {
    index = index / 26 - 1;
    letters.insert(letters.begin(), static_cast<char>('A' + index % 26));
  }
  return letters;
}

// Returns one name per sheet in the same order, which workbook relies on when it pairs them by
// index. Names are compared in lower case because Excel treats "Data" and "data" as the same name;
// here the second becomes "data (2)".
std::vector<std::string> sheetNames(const std::vector<Sheet>& sheets) {
  std::vector<std::string> names;
  std::set<std::string> taken;  // lower-cased
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string base = validName(sheets[i].name, i + 1);
    std::string name = base;
    for (std::size_t n = 2; taken.contains(TextUnits::lowercased(name)); ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      // Each try starts again from the base name, so suffixes do not pile up. The base is
      // shortened to make room: " (2)" takes 4 characters and leaves 27 of the 31.
      name = cutTo(base, maxNameCharacters - suffix.size()) + suffix;
    }
    taken.insert(TextUnits::lowercased(name));
    names.push_back(std::move(name));
  }
  return names;
}

std::string worksheet(const std::vector<std::vector<std::string>>& rows) {
  std::string out = std::string(declaration) + "<worksheet xmlns=\"" + spreadsheetNamespace + "\"><sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string number = std::to_string(r + 1);
    // An empty row is still written. Rows and columns count from 0 here but rows from 1 in the
    // file, so the third cell of the second row is C2. Rows may differ in length.
    out += "<row r=\"" + number + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) out += cell(columnName(c) + number, rows[r][c]);
    out += "</row>";
  }
  return out + "</sheetData></worksheet>";
}

std::string workbook(const std::vector<Sheet>& given) {
  // Excel does not open a workbook without sheets, so an empty list gets one blank sheet.
  const std::vector<Sheet> sheets = given.empty() ? std::vector<Sheet>{Sheet{"Sheet1", {}}} : given;
  const auto names = sheetNames(sheets);
  std::string overrides, sheetList, relationships;
  std::vector<ZipWriter::Entry> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // Each worksheet needs its own content type, since the default for the xml extension declared
    // below is only application/xml.
    overrides += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    // The r:id must equal the Id of the relationship built next, which leads to the worksheet's
    // file. The name is escaped because it may contain characters such as an ampersand.
    sheetList += "<sheet name=\"" + xmlText(names[i]) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    relationships += "<Relationship Id=\"rId" + n + "\" Type=\"" + officeRelationships +
                     "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", worksheet(sheets[i].rows));
  }
  std::vector<ZipWriter::Entry> entries;
  entries.emplace_back(
      "[Content_Types].xml",
      std::string(declaration) +
          "\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
          "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
          "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
          "  <Override PartName=\"/xl/workbook.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>\n  " +
          overrides + "\n</Types>");
  // The way into the package: a reader follows this relationship to find xl/workbook.xml.
  entries.emplace_back("_rels/.rels", std::string(declaration) + "\n<Relationships xmlns=\"" + relationshipsNamespace +
                                          "\">\n  <Relationship Id=\"rId1\" Type=\"" + officeRelationships +
                                          "/officeDocument\" Target=\"xl/workbook.xml\"/>\n</Relationships>");
  entries.emplace_back("xl/workbook.xml", std::string(declaration) + "\n<workbook xmlns=\"" + spreadsheetNamespace +
                                              "\" xmlns:r=\"" + officeRelationships + "\">\n  <sheets>" + sheetList +
                                              "</sheets>\n</workbook>");
  // Targets here are relative to the xl folder, so "worksheets/sheet1.xml" means the entry
  // "xl/worksheets/sheet1.xml".
  entries.emplace_back("xl/_rels/workbook.xml.rels", std::string(declaration) + "\n<Relationships xmlns=\"" +
                                                         relationshipsNamespace + "\">\n  " + relationships +
                                                         "\n</Relationships>");
  // The sheets follow the fixed parts, and are moved because their text can be large.
  for (auto& part : parts) entries.push_back(std::move(part));
  return ZipWriter::archive(entries);
}

}  // namespace DocKit::XlsxWriter
