/*
 * Builds a Markdown pipe table from rows of cell strings. markdown() first measures the widest
 * row, because each line must have that many cells, then has row() lay out the header, adds the
 * separator line and lays out the remaining rows.
 */
#include <ChatKit/documents/TableText.hpp>

#include <algorithm>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::TableText {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  // `at` moves past each hit, so zero here means no hit and the text stays as it is.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::string row(const std::vector<std::string>& cells, std::size_t columns) {
  std::string line = "| ";
  for (std::size_t c = 0; c < columns; ++c) {
    std::string cell = c < cells.size() ? std::string(OrvaneCore::TextUnits::trimmed(cells[c])) : std::string();
    // CRLF goes first; otherwise one such break would become two spaces.
    replaceAll(cell, "\r\n", " ");
    replaceAll(cell, "\n", " ");
    replaceAll(cell, "\r", " ");
    replaceAll(cell, "|", "\\|");
    if (c > 0) line += " | ";
    line += cell;
  }
  line += " |";
  return line;
}

std::string markdown(const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 0;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  if (columns == 0) return {};
  std::string out = row(rows.front(), columns);
  out += "\n|";
  for (std::size_t c = 0; c < columns; ++c) out += " --- |";
  for (std::size_t i = 1; i < rows.size(); ++i) {
    out += '\n';
    out += row(rows[i], columns);
  }
  return out;
}

}  // namespace ChatKit::TableText
