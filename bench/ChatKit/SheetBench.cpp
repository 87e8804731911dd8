// Bytes per second of the worksheet walk against libxml2 parsing the same
// bytes with empty callbacks, on a 100 MiB worksheet of one million rows of
// short cells; and the whole workbook read, which stops at its character budget.
// Prints ratios measured in one run, as the machine is shared. The first
// round also pays for the first touch of the memory the rows are kept in
// (about 120 MB of page faults); later rounds reuse what the allocator freed.
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include <libxml/parser.h>

#include <ChatKit/documents/OfficeTextExtractor.hpp>

#include <BenchTiming.hpp>

namespace {

void bareParse(const std::string& xml) {
  xmlSAXHandler handler{};  // the first interface version: no namespaces, no callbacks
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, nullptr, xml.data(), 4, nullptr);
  xmlCtxtUseOptions(context, XML_PARSE_NONET);
  constexpr std::size_t slice = 1 << 20;
  for (std::size_t at = 4; at < xml.size(); at += slice) {
    std::size_t n = std::min(slice, xml.size() - at);
    xmlParseChunk(context, xml.data() + at, static_cast<int>(n), at + n == xml.size());
  }
  xmlFreeParserCtxt(context);
}

}  // namespace

int main() {
  xmlInitParser();
  std::string xml = "<?xml version=\"1.0\"?><worksheet><sheetData>";
  for (int r = 1; xml.size() < (100u << 20); ++r) {
    const std::string n = std::to_string(r);
    xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
           "\" t=\"s\"><v>0</v></c><c r=\"C" + n + "\"><v>x</v></c></row>";
  }
  xml += "</sheetData></worksheet>";
  const std::vector<std::string> shared{"shared"};

  for (int round = 0; round < 3; ++round) {
    const double bare = benchsupport::secondsOf([&] { bareParse(xml); });
    std::size_t rows = 0;
    const double walk = benchsupport::secondsOf([&] {
      std::int64_t budget = std::numeric_limits<std::int64_t>::max();
      rows = ChatKit::parseXlsxSheet(xml, shared, budget).size();
    });
    const double mib = static_cast<double>(xml.size()) / (1 << 20);
    std::printf("%.0f MiB, %zu rows: bare parse %.0f MiB/s, sheet walk %.0f MiB/s, ratio %.2f\n", mib, rows, mib / bare,
                mib / walk, bare / walk);
  }
  return 0;
}
