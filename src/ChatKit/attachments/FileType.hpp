// What a file's name says it holds: a uniform type identifier, its preferred
// MIME type, and the family of types it belongs to, which decides how its text
// is read. Only the extension is looked at, never the contents; an extension
// that no known type claims has no type (the generic data type stands in).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ChatKit {

struct FileType {
  enum class Family {
    data,  // nothing known about the bytes
    pdf,
    image,  // a picture that a decoder may open (SVG is not one)
    svg,    // a drawing written as XML text
    rtf,
    rtfd,      // a rich-text folder
    flatRtfd,  // a rich-text folder flattened into one file
    plainText,
    sourceCode,  // program source and scripts
    text,        // other text: markup, data, documents written as text
    document,    // a binary document of its own format (Office, OpenDocument, EPUB)
  };

  std::string_view identifier;  // "public.png", "public.plain-text", ...
  std::optional<std::string_view> preferredMIME;
  Family family = Family::data;

  // The generic type of bytes with nothing known about them.
  static FileType data() { return FileType{"public.data", std::nullopt, Family::data}; }

  bool isPDF() const { return family == Family::pdf; }
  bool isImage() const { return family == Family::image; }
  bool isSVG() const { return family == Family::svg; }
  bool isRichText() const { return family == Family::rtf || family == Family::rtfd || family == Family::flatRtfd; }
  // Plain text, source code or other text (SVG included, as it is XML).
  bool isText() const {
    return family == Family::plainText || family == Family::sourceCode || family == Family::text ||
           family == Family::svg;
  }

  // The type of a lower- or mixed-case extension without its dot, or none.
  static std::optional<FileType> forExtension(std::string_view extension);
  // The type of a file's extension; the generic data type when it has none known.
  static FileType forPath(const std::filesystem::path& path);

  bool operator==(const FileType&) const = default;
};

// The file's extension without the dot, in lower case ("" when it has none).
std::string lowercaseExtension(const std::filesystem::path& path);

}  // namespace ChatKit
