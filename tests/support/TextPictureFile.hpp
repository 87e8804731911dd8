// A PNG of a line of text, drawn by poppler from a one-page PDF, for tests of
// text recognition. Header only: a suite that includes it links poppler-cpp,
// PNG::PNG and ZLIB::ZLIB (through ChatKit).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include <ChatKit/recognition/TextRecognizer.hpp>

#include "support/PdfWriter.hpp"
#include "support/PictureFiles.hpp"

namespace TestSupport {

// Writes the picture to `file`; "drawn.pdf" beside it holds the page.
inline void writeTextPicture(const std::filesystem::path& file, const std::string& line) {
  PdfPage page;
  page.width = 240;
  page.height = 60;
  page.text(12, 22, 20, line);
  std::filesystem::create_directories(file.parent_path());
  const auto pdf = file.parent_path() / "drawn.pdf";
  std::ofstream(pdf, std::ios::binary) << pdfFile({page});
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(pdf.string()));
  ASSERT_TRUE(document);
  std::unique_ptr<poppler::page> first(document->create_page(0));
  auto bitmap = ChatKit::TextRecognizer::pageImage(*first);
  ASSERT_TRUE(bitmap);
  auto png = pngFile(static_cast<int>(bitmap->width), static_cast<int>(bitmap->height), bitmap->rgba);
  std::ofstream(file, std::ios::binary) << std::string(png.begin(), png.end());
}

}  // namespace TestSupport
