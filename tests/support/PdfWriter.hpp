// A small writer of PDF files for tests: pages of any size and rotation with
// text in the standard Helvetica font (poppler draws it with a matching
// installed font), and pages that carry only a picture, as a scanner makes
// them. Header only: a suite that includes it links ZLIB::ZLIB.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

struct PdfPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
};

struct PdfPage {
  double width = 612;
  double height = 792;
  int rotate = 0;
  std::string content;                   // content stream operators
  std::vector<std::uint8_t> pictureRGB;  // when set, drawn over the whole page
  int pictureWidth = 0;
  int pictureHeight = 0;

  // A line of text at (x, y) points from the lower left.
  PdfPage& text(double x, double y, double size, std::string_view line) {
    std::string escaped;
    for (char c : line) {
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c;
    }
    char head[96];
    std::snprintf(head, sizeof head, "BT /F1 %.2f Tf %.2f %.2f Td (", size, x, y);
    content += head + escaped + ") Tj ET\n";
    return *this;
  }
  PdfPage& picture(const PdfPicture& p) {
    pictureRGB = p.rgb;
    pictureWidth = p.width;
    pictureHeight = p.height;
    return *this;
  }
};

// The PDF file of the pages, in order.
inline std::string pdfFile(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects;  // object i + 1
  objects.emplace_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.emplace_back();  // the page tree, written once the pages are numbered
  objects.emplace_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string kids;
  auto stream = [](const std::string& dictionary, const std::string& data) {
    return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  for (const auto& page : pages) {
    const int pageNumber = static_cast<int>(objects.size()) + 1;
    std::string content = page.content;
    std::string resources = "/Font << /F1 3 0 R >>";
    if (!page.pictureRGB.empty()) {
      uLongf size = compressBound(static_cast<uLong>(page.pictureRGB.size()));
      std::string packed(size, '\0');
      if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, page.pictureRGB.data(),
                    static_cast<uLong>(page.pictureRGB.size()), 6) != Z_OK)
        throw std::runtime_error("cannot compress the picture");
      packed.resize(size);
      const int pictureNumber = pageNumber + 2;
      resources += " /XObject << /Im1 " + std::to_string(pictureNumber) + " 0 R >>";
      char draw[128];
      std::snprintf(draw, sizeof draw, "q %.2f 0 0 %.2f 0 0 cm /Im1 Do Q\n", page.width, page.height);
      content = draw + content;
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) + " " +
                        std::to_string(page.height) + "] /Rotate " + std::to_string(page.rotate) + " /Resources << " +
                        resources + " >> /Contents " + std::to_string(pageNumber + 1) + " 0 R >>");
      objects.push_back(stream("", content));
      objects.push_back(stream("/Type /XObject /Subtype /Image /Width " + std::to_string(page.pictureWidth) +
                                   " /Height " + std::to_string(page.pictureHeight) +
                                   " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                               packed));
    } else {
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) + " " +
                        std::to_string(page.height) + "] /Rotate " + std::to_string(page.rotate) + " /Resources << " +
                        resources + " >> /Contents " + std::to_string(pageNumber + 1) + " 0 R >>");
      objects.push_back(stream("", content));
    }
    kids += std::to_string(pageNumber) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace TestSupport
