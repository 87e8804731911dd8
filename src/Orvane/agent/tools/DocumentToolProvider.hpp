// The three tools that write new documents into a coding session's project:
// "create_pdf" and "create_docx" from Markdown the model writes, and
// "create_xlsx" from named tables. A file is never overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <DocKit/XlsxWriter.hpp>

namespace Orvane {

class DocumentToolProvider final : public AgentKit::ExternalToolProvider {
 public:
  // Prints a whole HTML page to PDF bytes: a new renderer on the main
  // executor. Throws AgentKit::ToolCallError and the renderer's errors.
  using RenderPDF = std::function<conc::Task<std::vector<std::uint8_t>>(std::string html)>;

  DocumentToolProvider(AgentKit::ProjectRoot root, RenderPDF renderPDF);

  const AgentKit::ProjectRoot& root() const { return root_; }

  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override;
  conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> descriptor(std::string name) override;
  conc::Task<std::string> call(std::string name, std::string arguments) override;

  // The Markdown as a whole HTML page: headings, bullet lists, pipe tables
  // and paragraphs, one line each, with bold and code spans.
  static std::string htmlDocument(std::string_view markdown, std::string_view title);
  // One text as inline HTML: escaped, "**x**" bold and "`y`" code.
  static std::string inlineHTML(std::string_view text);
  // One element of "sheets" as a sheet; `index` counts from 0. Throws
  // ToolCallError "Each sheet needs rows.".
  static DocKit::XlsxWriter::Sheet sheet(const EngineKit::JSONValue& element, std::size_t index);

 private:
  AgentKit::ProjectRoot root_;
  RenderPDF renderPDF_;
};

}  // namespace Orvane
