// The chart description parser on any text. Built by hand with clang's
// libFuzzer (see CMakeLists.txt next to this file): every input either
// parses into a chart that keeps the parser's promises or fails with a
// Failure, and nothing else.
#include <OrvaneCore/richtext/ChartSpec.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using OrvaneCore::ChartSpec;
  try {
    const auto chart = ChartSpec::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (chart.rows.empty() || chart.rows.size() > ChartSpec::maxRows || chart.x.field.empty() ||
        chart.y.type != ChartSpec::FieldType::quantitative || (chart.title && chart.title->empty()) ||
        (chart.mark == ChartSpec::Mark::arc && chart.color))
      std::abort();
    for (const auto& row : chart.rows) {
      if (!std::isfinite(row.y)) std::abort();
      (void)row.x.displayText();
    }
    (void)chart.summary();
  } catch (const ChartSpec::Failure&) {}
  return 0;
}
