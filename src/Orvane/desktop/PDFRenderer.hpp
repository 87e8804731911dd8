// Turns a self-contained HTML page (pictures as "data:" URLs, no outside
// files) into the bytes of a PDF document, laid out in pages. The views
// supply the drawing one; the root state makes a new renderer per export.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Orvane {

class PDFRenderer {
 public:
  virtual ~PDFRenderer() = default;
  // Runs on the main executor. Throws when the page can't be laid out or the
  // PDF can't be made.
  virtual std::vector<std::uint8_t> render(const std::string& html) = 0;
};

}  // namespace Orvane
