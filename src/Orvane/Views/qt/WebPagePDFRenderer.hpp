// The PDF renderer of the document tool and the chat export: the page laid
// out by the web engine in a page without a window, in an off-the-record
// profile that reaches nothing outside the page (every request but the
// page's own "data:" content is blocked), and printed on A4 pages with
// 48-point margins. Headings, paragraphs, list items and table rows are not
// cut by a page edge unless taller than a page, and a heading stays with
// what follows it. The web engine must be set up before the application
// object is made (prepareWebEngine).
#pragma once

#include <chrono>
#include <cstdint>

#include <Orvane/desktop/PDFRenderer.hpp>

class QWebEnginePage;

namespace OrvaneViews {

// Call before the QGuiApplication is made: the web engine shares the
// application's graphics contexts.
void prepareWebEngine();

class WebPagePDFRenderer final : public Orvane::PDFRenderer {
 public:
  // `loadLimit`: how long the page may take to load.
  explicit WebPagePDFRenderer(std::chrono::milliseconds loadLimit = std::chrono::seconds(30));

  // Runs a nested event loop on the main thread until the PDF is made.
  // Throws AgentKit::ToolCallError: "Rendering the PDF timed out.", "The PDF
  // renderer stopped unexpectedly.", "The PDF page couldn't be loaded." and
  // "Couldn't create the PDF.".
  std::vector<std::uint8_t> render(const std::string& html) override;

  // The engine process of the page being rendered; 0 when none. For tests
  // that end it.
  std::int64_t engineProcessID() const;

 private:
  std::chrono::milliseconds loadLimit_;
  QWebEnginePage* page_ = nullptr;  // while rendering
};

}  // namespace OrvaneViews
