// The PDF renderer of chat exports: the page laid out by Qt's rich-text
// document and printed into a PDF by Qt's PDF writer, off screen (no web
// engine, no display). Pictures come as "data:" URLs, decoded here and
// scaled down to the page's width; nothing is fetched.
#pragma once

#include <Orvane/PDFRenderer.hpp>

namespace OrvaneViews {

class TextDocumentPDFRenderer final : public Orvane::PDFRenderer {
 public:
  std::vector<std::uint8_t> render(const std::string& html) override;
};

}  // namespace OrvaneViews
